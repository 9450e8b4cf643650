// A workspace's whole life through the team commands against the test home.
#include <gtest/gtest.h>

#include "app/src/teams/teams.hpp"
#include "app/tests/commands_home.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_app_lib {
namespace {

namespace json = wexa_base::json;

// Takes one workspace from its creation to its owner's leaving, with alice's client in the state's
// slot and the steps sent as commands with JSON arguments. ok and err call a command and expect
// success or refusal; log_of then reads the client's own log state, so a step is judged by its
// effect and not only by its reply. The test is one chain: later steps start from the roles, icon
// and settings that earlier ones left, so their order matters.
struct TeamsHome : testing::CommandsHome {
    // A refused command is reported but does not stop the test: null is parsed in place of the
    // error text, so value() has a result and the caller's own type check decides whether to go
    // on.
    json::Value ok(std::string name, std::string args) {
        auto r = call(name, args);
        EXPECT_TRUE(r.ok) << name << ": " << r.text;
        return json::parse(r.ok ? r.text : "null").value();
    }
    std::string err(std::string name, std::string args) {
        auto r = call(name, args);
        EXPECT_FALSE(r.ok) << name;
        return r.text;
    }
    // The state is copied out under the client's lock, which is free again when the next command
    // runs. The log is dereferenced unchecked, so the team must be one this client has a log for.
    wexa_client::team_log::LogState log_of(const std::string& team) {
        auto g = state.slot->lock();
        return *g->log_state(team);
    }
};

// Only the eight signature bytes make this a PNG. The rest is filler up to size, which counts the
// bytes before base64 and must be at least 8 to keep the signature whole.
std::string png(std::size_t size) {
    std::string bytes = "\x89PNG\r\n\x1a\n";
    bytes.resize(size, 'x');
    return wexa_proto::b64(wexa_base::as_bytes(bytes));
}

TEST_F(TeamsHome, AWorkspaceThroughTheCommands) {
    auto c = sign_in({"alice", "bob", "carol"});
    ASSERT_EQ(c.size(), 3u);
    state.slot = c[0];
    teams::attach_commands(d, state);

    auto info = ok("team_create", R"({"name":"  # Design  ","topic":"","accounts":["BOB@wexa.test "]})");
    ASSERT_TRUE(info.is_object());
    EXPECT_EQ(info.find("name")->as_string(), "Design");
    const std::string team = info.find("id")->as_string();
    const std::string T = R"("team":")" + team + R"(")";

    auto channel = ok("team_channel_create",
                      "{" + T + R"(,"name":"## plans","topic":" x ","public":true,"accounts":[]})");
    ASSERT_TRUE(channel.is_string());
    const std::string C = R"("channel":")" + channel.as_string() + R"(")";
    ok("channel_set_posting", "{" + C + R"(,"posting":"admins"})");
    EXPECT_EQ(log_of(team).channels.at(channel.as_string()).posting, wexa_client::team_log::Allowed::admins);
    EXPECT_NE(err("channel_set_posting", "{" + C + R"(,"posting":"nobody"})"), "");
    ok("channel_set_public", "{" + C + R"(,"public":false})");
    EXPECT_FALSE(log_of(team).channels.at(channel.as_string()).public_);

    ok("team_invite_as", "{" + T + R"(,"accounts":["carol@wexa.test"],"role":"admin"})");
    EXPECT_EQ(log_of(team).role("carol@wexa.test"), wexa_client::team_log::TeamRole::admin);
    ok("team_set_role", "{" + T + R"(,"account":" Bob@wexa.test ","role":"admin"})");
    ok("team_set_role", "{" + T + R"(,"account":"bob@wexa.test","role":"member"})");
    // A plain member has no entry in roles, so going back to member removes the one that admin
    // made.
    EXPECT_FALSE(log_of(team).roles.contains("bob@wexa.test"));
    EXPECT_EQ(err("team_transfer", "{" + T + R"(,"account":"dave@wexa.test"})"),
              "dave@wexa.test is not in this workspace");

    // Name and description.
    ok("team_rename", "{" + T + R"(,"name":"  ##Plans  ","topic":"about"})");
    // A null topic keeps the old one, while the blank topic in the next command clears it.
    ok("team_rename", "{" + T + R"(,"name":"Plans","topic":null})");
    EXPECT_EQ(log_of(team).name, "Plans");
    EXPECT_EQ(log_of(team).topic, "about");
    ok("team_rename", "{" + T + R"(,"name":"Plans","topic":"   "})");
    EXPECT_EQ(log_of(team).topic, "");

    // Icon and settings: the settings command never touches the icon.
    EXPECT_EQ(err("team_set_icon", "{" + T + R"(,"data":""})"),
              "the icon must be a JPEG, PNG or WebP of at most 48 KiB");
    // 48 KiB is 49,152 bytes, so this picture is one byte too large.
    EXPECT_EQ(err("team_set_icon", "{" + T + R"(,"data":")" + png(49'153) + R"("})"),
              "the icon must be a JPEG, PNG or WebP of at most 48 KiB");
    EXPECT_EQ(err("team_set_icon", R"({"team":"ab","data":null})"),
              "this workspace was made before roles were enforced");
    ok("team_set_icon", "{" + T + R"(,"data":")" + png(100) + R"("})");
    const std::string general = log_of(team).settings.default_channels.at(0);
    // The null icon must not erase the picture set above, and the general channel, sent twice,
    // must be kept once.
    ok("team_set_settings", "{" + T + R"(,"settings":{"invite":"admins","icon":null,"default_channels":[")" +
                                general + R"(",")" + general + R"("]}})");
    auto s = log_of(team).settings;
    EXPECT_EQ(s.icon, png(100));
    EXPECT_EQ(s.invite, wexa_client::team_log::Allowed::admins);
    EXPECT_EQ(s.default_channels, std::vector<std::string>{general});
    EXPECT_EQ(err("team_set_settings", R"({"team":"ab","settings":{}})"), "not found");
    ok("team_set_icon", "{" + T + R"(,"data":null})");
    EXPECT_FALSE(log_of(team).settings.icon);
    EXPECT_EQ(log_of(team).settings.invite, wexa_client::team_log::Allowed::admins);

    // User groups.
    ok("team_set_group",
       "{" + T +
           R"(,"handle":"  @@Design ","members":["Bob@wexa.test"," bob@wexa.test","carol@wexa.test"]})");
    // The handle loses its marks and capitals, and the two spellings of bob become one, so three
    // names leave two.
    EXPECT_EQ(log_of(team).groups.at("design"),
              (std::vector<std::string>{"bob@wexa.test", "carol@wexa.test"}));
    EXPECT_EQ(err("team_set_group", "{" + T + R"(,"handle":"x","members":["bob"]})"), "bob is not user@home");
    EXPECT_EQ(err("team_set_group", R"({"team":"ab","handle":"x","members":[]})"), "not found");
    // An empty member list deletes the group.
    ok("team_set_group", "{" + T + R"(,"handle":"design","members":[]})");
    EXPECT_TRUE(log_of(team).groups.empty());

    // Members and the audit.
    ok("team_remove", "{" + T + R"(,"accounts":["carol@wexa.test"]})");
    ok("team_ban", "{" + T + R"(,"account":"carol@wexa.test","on":true})");
    EXPECT_TRUE(log_of(team).bans.contains("carol@wexa.test"));
    auto audit = ok("team_audit", "{" + T + "}");
    ASSERT_TRUE(audit.is_array());
    EXPECT_GE(audit.as_array().size(), 10u);
    auto listed = ok("teams", "{}");
    ASSERT_TRUE(listed.is_array());
    ASSERT_EQ(listed.as_array().size(), 1u);
    // An unknown workspace is a null answer here, not an error as in the changing commands above.
    EXPECT_EQ(ok("team", R"({"team":"ab"})").is_null(), true);
    EXPECT_EQ(err("team_leave", "{" + T + R"(,"leaveChannels":true})"),
              "you are the only owner: transfer ownership before leaving");
    ok("team_transfer", "{" + T + R"(,"account":"bob@wexa.test"})");
    ok("team_leave", "{" + T + R"(,"leaveChannels":true})");
    EXPECT_TRUE(ok("teams", "{}").as_array().empty());
}

}  // namespace
}  // namespace wexa_app_lib
