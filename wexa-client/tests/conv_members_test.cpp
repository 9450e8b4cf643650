// Membership refusals that need no server, the first Welcome of a new group, and leaving without a
// group.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/conversations/conversations.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/tests/conv_test_util.hpp"
#include "wexa-client/tests/team_log_fixture.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {
namespace {

using testing::add_record;
using testing::conv_state;
using testing::ConvDir;
using workspace::ConvKind;

// Serves both as the id of the workspace's own conversation record and as the key its log is
// stored under.
const std::string kTeam = "0123456789abcdef0123456789abcdef";

// GoogleTest builds a new fixture for each test, so no state carries over. dir is declared before
// in because in is built from its path, and it is also destroyed after in.
class Members : public ::testing::Test {
  protected:
    ConvDir dir;
    std::unique_ptr<Inner> in = conv_state("alice@x.test/laptop", dir.path);
};

TEST_F(Members, FirstWelcomeMissingOrUnsentLeavesNoStagedCommit) {
    auto group = in->device.create_conversation().value();
    auto kp = wexa_core::Device::create("bob@x.test/pc").value().key_package().value();
    auto commit = group.add(in->device, {kp});
    ASSERT_TRUE(commit.ok());
    // The add is only staged at this point; the member list grows once the commit is merged, which
    // a failed send must prevent.
    ASSERT_TRUE(group.pending());
    // Nobody answers at the API address: the send fails and the commit is dropped.
    auto r = send_first_welcome(*in, group, *commit, {"bob@x.test/pc"});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().to_string().starts_with("network: ")) << r.error().to_string();
    EXPECT_FALSE(group.pending());
    // Only alice's own device is left, so bob was not added locally by a commit nobody received.
    EXPECT_EQ(group.members().size(), 1u);

    // A second add with a new key package has to work, which shows that the dropped commit does
    // not leave the group stuck.
    auto again =
        group.add(in->device, {wexa_core::Device::create("bob@x.test/pc").value().key_package().value()});
    ASSERT_TRUE(again.ok());
    auto without = *again;
    // The answer is a protocol error and not a network one, so the missing Welcome is noticed
    // before a send is tried. This path must drop the staged commit too.
    without.welcome.reset();
    EXPECT_EQ(send_first_welcome(*in, group, without, {"bob@x.test/pc"}).error().to_string(),
              "protocol: no welcome");
    EXPECT_FALSE(group.pending());
}

TEST_F(Members, RemoveRefusalsComeBeforeAnyChange) {
    const std::string id = testing::local_group(*in, {"bob@x.test/pc"});
    add_record(*in, id, {"alice@x.test", "bob@x.test"});
    struct Row {
        std::vector<std::string> accounts;
        std::string error;
    };
    // Every row fails as a whole. In the second, bob could be removed, but alice's own account,
    // matched despite its capital, refuses the request. In the third the malformed name is
    // reported ahead of the self removal, trimmed but with its case kept.
    const std::vector<Row> rows = {
        {{}, "choose someone to remove"},
        {{"bob@x.test", "Alice@x.test"}, "to remove yourself, leave the conversation"},
        {{" Bob ", "alice@x.test"}, "Bob is not user@home"},
        {{"carol@x.test"}, "none of them is in this conversation"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(in->remove_members(id, row.accounts).error().to_string(), row.error);
    // Neither id names a conversation: abc has an odd number of hex digits and zz has none. All
    // three calls must answer with an error instead of failing on the id.
    for (auto bad : {"abc", "zz"}) {
        EXPECT_EQ(in->remove_members(bad, {"bob@x.test"}).error().to_string(), "not found");
        EXPECT_EQ(in->add_members(bad, {"bob@x.test"}).error().to_string(), "not found");
        EXPECT_EQ(in->leave(bad).error().to_string(), "not found");
    }
    // bob is still a member and the request is well formed, so only the inactive record can cause
    // this refusal.
    in->conversations[id].active = false;
    EXPECT_EQ(in->remove_members(id, {"bob@x.test"}).error().to_string(),
              "you are no longer in this conversation");
    // A refused removal must not leave a system line in the conversation.
    EXPECT_TRUE(in->messages[id].empty());
}

TEST_F(Members, GovernedRemovals) {
    const std::string id = testing::local_group(*in, {"bob@x.test/pc"});
    auto& c = add_record(*in, id, {"alice@x.test", "bob@x.test"}, ConvKind::channel);
    // Ties the channel to the workspace, whose stored log holds the channel's rules.
    c.team = kTeam;
    team_log::LogState log;
    team_log::ChannelRules rules;
    // The log gives alice no role and the channel does not list her as admin, so she counts as a
    // plain member and may not remove bob.
    rules.creator = "bob@x.test";
    log.channels[id] = rules;
    testing::store_log(*in, kTeam, log);
    EXPECT_EQ(in->remove_members(id, {"bob@x.test"}).error().to_string(),
              "security: only channel or workspace admins remove people from this channel");

    // This workspace has a record but no local group, and still the refusal is about its kind, so
    // the kind is checked first.
    auto& t = add_record(*in, kTeam, {"alice@x.test", "bob@x.test"}, ConvKind::team);
    (void)t;
    EXPECT_EQ(in->remove_members(kTeam, {"bob@x.test"}).error().to_string(),
              "use remove_from_team for a workspace");
}

// What each role may do in a workspace, refused before anything is claimed or sent; a change that
// passes the rights fails later here, for want of a server or a group.
TEST_F(Members, RightsComeBeforeSendingForEveryRole) {
    using team_log::TeamRole;
    const std::string chan = testing::local_group(*in, {"bob@x.test/pc"});
    auto& c = add_record(*in, chan, {"alice@x.test", "bob@x.test"}, ConvKind::channel);
    c.team = kTeam;
    // ben is listed as a member, so his refusal can come only from the ban in the log. zed is
    // absent here and is refused as an outsider.
    add_record(*in, kTeam, {"alice@x.test", "bob@x.test", "carol@x.test", "gina@x.test", "ben@x.test"},
               ConvKind::team);
    // Workspace roles and channel admins are kept apart: role goes into the log's roles,
    // channel_admin into the admins of this one channel.
    struct Role {
        const char* name;
        std::optional<TeamRole> role;  // nothing: a member
        bool channel_admin = false;
    };
    const Role roles[] = {{"owner", TeamRole::owner},
                          {"admin", TeamRole::admin},
                          {"member", std::nullopt},
                          {"channel admin", std::nullopt, true},
                          {"guest", TeamRole::guest}};
    const std::string guest_add = "security: guests cannot add people to a channel";
    const std::string no_rename = "security: only admins may rename the workspace";
    const std::string no_topic = "security: only admins may change the workspace description";
    const std::string gina = "security: only channel or workspace admins add the guest gina@x.test";
    const std::string banned = "security: ben@x.test is banned from this workspace";
    const std::string outside = "security: zed@x.test is not in this workspace";
    // Per role: adding carol (a member), gina (a guest), ben (banned), zed (outside); renaming the
    // workspace, changing its description. "" passes the rights.
    const std::map<std::string, std::vector<std::string>> want = {
        {"owner", {"", "", banned, outside, "", ""}},
        {"admin", {"", "", banned, outside, "", ""}},
        {"member", {"", gina, banned, outside, no_rename, no_topic}},
        {"channel admin", {"", "", banned, outside, no_rename, no_topic}},
        {"guest", {guest_add, guest_add, guest_add, guest_add, no_rename, no_topic}},
    };
    for (const auto& r : roles) {
        SCOPED_TRACE(r.name);
        // Built anew and stored again for each role, so no right from the previous round remains.
        team_log::LogState log;
        if (r.role) log.roles["alice@x.test"] = *r.role;
        log.roles["gina@x.test"] = TeamRole::guest;
        log.bans.insert("ben@x.test");
        team_log::ChannelRules rules;
        // With bob as creator, alice's rights in the channel come only from her role or the admins
        // list.
        rules.creator = "bob@x.test";
        if (r.channel_admin) rules.admins.push_back("alice@x.test");
        log.channels[chan] = rules;
        testing::store_log(*in, kTeam, log);
        // Same order as the columns of want. The third call mixes carol, who may be added, with
        // the banned ben, and the ban refuses the whole request. A guest gets the guest refusal
        // for all four adds, so that right is checked before bans and membership.
        const std::vector<Status> got = {in->add_members(chan, {"carol@x.test"}),
                                         in->add_members(chan, {"Gina@x.test"}),
                                         in->add_members(chan, {"carol@x.test", "ben@x.test"}),
                                         in->add_members(chan, {"zed@x.test"}),
                                         in->rename(kTeam, "New"),
                                         in->set_topic(kTeam, "New topic")};
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_FALSE(got[i].ok()) << i;
            const std::string e = got[i].error().to_string();
            // An empty cell still expects a failure, just not one starting with "security:". The
            // owner adding carol must get past the rights and fail later, while a member adding
            // gina must get the exact refusal.
            if (want.at(r.name)[i].empty())
                EXPECT_FALSE(e.starts_with("security:")) << i << ": " << e;
            else
                EXPECT_EQ(e, want.at(r.name)[i]) << i;
        }
        // Checked for every role: a rename that passes the rights but then fails must leave the
        // old title in place.
        EXPECT_EQ(in->conversations[kTeam].title, "Old");
        EXPECT_TRUE(in->messages[chan].empty());
        EXPECT_TRUE(in->messages[kTeam].empty());
    }
}

TEST_F(Members, LeavingWithoutAGroupForgetsTheConversation) {
    add_record(*in, "abcd", {"alice@x.test", "bob@x.test"});
    // Gives the conversation a message, so the check below shows that leave removes the messages
    // as well as the record.
    in->push_system("abcd", "line", 1);
    ASSERT_TRUE(in->leave("abcd").ok());
    EXPECT_FALSE(in->conversations.contains("abcd"));
    EXPECT_FALSE(in->messages.contains("abcd"));
    EXPECT_TRUE(dir.saved());
}

TEST_F(Members, LostWelcomesRoundTripInTheRichState) {
    rich::RichState r;
    // Each field holds a value other than its empty default, so a field lost in writing or reading
    // would break the comparison.
    r.lost_welcomes.push_back({"abcd", {"bob@x.test/pc"}, "AAEC", 17, 2});
    auto text = wexa_base::json::write(r);
    auto back = wexa_base::json::read<rich::RichState>(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, r);
    // A damaged member costs only itself.
    auto damaged = wexa_base::json::read<rich::RichState>(R"({"lost_welcomes":7,"gaps":{"x":3}})");
    ASSERT_TRUE(damaged.ok());
    // A number where a list belongs gives an empty list, while the read succeeds and gaps keeps
    // its entry.
    EXPECT_TRUE(damaged->lost_welcomes.empty());
    EXPECT_EQ(damaged->gaps.at("x"), 3u);
}

TEST_F(Members, WelcomeStepDropsWhatCanNoLongerJoin) {
    // The group holds bob's device, so of the three entries below only the first can still join.
    const std::string id = testing::local_group(*in, {"bob@x.test/pc"});
    add_record(*in, id, {"alice@x.test", "bob@x.test"});
    in->rich.lost_welcomes.push_back({id, {"bob@x.test/pc"}, "AAEC", 1, 1});
    in->rich.lost_welcomes.push_back({id, {"carol@x.test/pc"}, "AAEC", 1, 1});    // not a member
    in->rich.lost_welcomes.push_back({"abcd", {"bob@x.test/pc"}, "AAEC", 1, 1});  // no such conversation
    // Has to exist before welcome_step runs, to catch the lines it logs.
    testing::LogLines logs("wexa_client::workspace");
    EXPECT_TRUE(in->welcome_step().empty());
    ASSERT_EQ(in->rich.lost_welcomes.size(), 1u);  // the send failed: kept for the next round
    // Raised from 1 to 2 by the failed send, so the count of attempts survives in the kept entry.
    EXPECT_EQ(in->rich.lost_welcomes[0].tries, 2u);
    // One line for three entries: the two dropped ones are not retried.
    EXPECT_EQ(logs.count("welcome retry: "), 1u);
}

}  // namespace
}  // namespace wexa_client
