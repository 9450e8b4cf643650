// The rights a team's log grants and the governance queries the send and receive paths ask.
#include <gtest/gtest.h>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/tests/state_fixture.hpp"
#include "wexa-client/tests/team_log_fixture.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client::testing {
namespace {

using team_log::Allowed;
using team_log::ChannelRules;
using team_log::LogState;
using team_log::TeamRole;

constexpr std::string_view kTeam = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kChannel = "fedcba9876543210fedcba9876543210";

LogState sample() {
    LogState s;
    s.name = "Crew";
    s.roles = {
        {"own@x.org", TeamRole::owner}, {"adm@x.org", TeamRole::admin}, {"gst@x.org", TeamRole::guest}};
    ChannelRules news;
    news.posting = Allowed::admins;
    news.admins = {"chan@x.org"};
    news.creator = "chan@x.org";
    s.channels[std::string(kChannel)] = news;
    s.groups["ops"] = {"a@x.org", "b@x.org"};
    return s;
}

TEST(LogState, RolesAndRights) {
    LogState s = sample();
    EXPECT_EQ(s.role("own@x.org"), TeamRole::owner);
    // An account without an entry counts as a member, which is more than a guest, so a guest has
    // to be listed.
    EXPECT_EQ(s.role("nobody@x.org"), TeamRole::member);
    EXPECT_TRUE(s.is_admin("adm@x.org"));
    // Being admin of one channel gives no rights over the team.
    EXPECT_FALSE(s.is_admin("chan@x.org"));

    struct Rank {
        const char* a;
        const char* b;
        bool outranks;
    };
    // Rank is not a plain comparison: an owner outranks even an owner, an admin does not outrank
    // an admin, and a member outranks nobody, not even a guest.
    for (const Rank& r : {Rank{"own@x.org", "own@x.org", true}, Rank{"own@x.org", "adm@x.org", true},
                          Rank{"adm@x.org", "adm@x.org", false}, Rank{"adm@x.org", "m@x.org", true},
                          Rank{"adm@x.org", "gst@x.org", true}, Rank{"m@x.org", "gst@x.org", false},
                          Rank{"gst@x.org", "m@x.org", false}})
        EXPECT_EQ(s.outranks(r.a, r.b), r.outranks) << r.a << " over " << r.b;

    EXPECT_TRUE(s.can_invite("m@x.org"));
    EXPECT_FALSE(s.can_invite("gst@x.org"));
    // Under the default setting members may invite and guests may not; this setting narrows it to
    // admins.
    s.settings.invite = Allowed::admins;
    EXPECT_FALSE(s.can_invite("m@x.org"));
    EXPECT_TRUE(s.can_invite("adm@x.org"));

    EXPECT_TRUE(s.channel_admin(kChannel, "chan@x.org"));
    // A team admin is an admin of the channel without being named in its rules.
    EXPECT_TRUE(s.channel_admin(kChannel, "adm@x.org"));
    EXPECT_FALSE(s.channel_admin(kChannel, "m@x.org"));
    EXPECT_FALSE(s.can_post(kChannel, "m@x.org"));
    EXPECT_TRUE(s.can_post(kChannel, "chan@x.org"));
    EXPECT_TRUE(s.can_post(kChannel, "own@x.org"));
    // A channel the log does not know has no posting rule, so anyone may post there.
    EXPECT_TRUE(s.can_post("unregistered", "m@x.org"));
    s.channels[std::string(kChannel)].posting = Allowed::everyone;
    EXPECT_TRUE(s.can_post(kChannel, "gst@x.org"));
}

TEST(LogRecords, RecoverAndStateReadBack) {
    // The tries field is missing here and reads as 0, while due is required, as the last refusal
    // below shows.
    auto r = wexa_base::json::read<team_log::Recover>(
        R"({"re_add":["a@x.org"],"drop":["b@x.org/x"],"offender":"o@x.org","due":5})");
    ASSERT_TRUE(r.ok()) << fmt::format("{}", r.error());
    EXPECT_EQ(r->tries, 0);
    EXPECT_EQ(wexa_base::json::write(*r),
              R"({"re_add":["a@x.org"],"drop":["b@x.org/x"],"offender":"o@x.org","due":5,"tries":0})");
    // 256 lies outside the range of tries, and the whole record is refused rather than the number
    // cut down.
    EXPECT_FALSE(wexa_base::json::read<team_log::Recover>(
        R"({"re_add":[],"drop":[],"offender":"o","due":1,"tries":256})"));
    EXPECT_FALSE(wexa_base::json::read<team_log::Recover>(R"({"re_add":[],"drop":[],"offender":"o"})"));

    // The store stays lenient: one bad undo costs the map, not the team state.
    auto store = wexa_base::json::read<team_log::LogStore>(
        R"({"recover":{"c":{"due":"soon"}},"left":{"c":["x@x.org"]}})");
    ASSERT_TRUE(store.ok());
    EXPECT_TRUE(store->recover.empty());
    EXPECT_EQ(store->left.at("c").size(), 1u);

    LogState s = sample();
    auto back = wexa_base::json::read<LogState>(wexa_base::json::write(s));
    ASSERT_TRUE(back.ok()) << fmt::format("{}", back.error());
    EXPECT_EQ(*back, s);
}

class Governance : public ::testing::Test {
  protected:
    // The channel points to its team through its team field, and the plain conversation has
    // neither a team nor a kind set. All three are active, so a refusal to send comes from the
    // rule under test.
    void SetUp() override {
        inner_ = std::make_unique<Inner>(make_inner(dir_.path, "m@x.org/laptop"));
        ConversationInfo team;
        team.id = std::string(kTeam);
        team.kind = workspace::ConvKind::team;
        team.active = true;
        inner_->conversations[team.id] = team;
        ConversationInfo chan;
        chan.id = std::string(kChannel);
        chan.kind = workspace::ConvKind::channel;
        chan.team = std::string(kTeam);
        chan.active = true;
        inner_->conversations[chan.id] = chan;
        ConversationInfo plain;
        plain.id = "aa";
        plain.active = true;
        inner_->conversations["aa"] = plain;
    }
    TempDir dir_;
    std::unique_ptr<Inner> inner_;
};

TEST_F(Governance, NoLogGovernsNothing) {
    // The team, its channel, a plain conversation and an unknown id all give no result, and none
    // of them is an error.
    for (std::string_view c : {kTeam, kChannel, std::string_view("aa"), std::string_view("missing")}) {
        EXPECT_FALSE(inner_->governing(c)) << c;
        EXPECT_FALSE(inner_->channel_gov(c)) << c;
        EXPECT_FALSE(inner_->user_group(c, "ops")) << c;
        EXPECT_FALSE(inner_->police_post(c, "m@x.org")) << c;
    }
    // Until a log is there, the channel has no posting rule and the member may send.
    EXPECT_TRUE(inner_->check_can_send(kChannel).ok());
}

TEST_F(Governance, ALogGovernsItsGroupAndRegisteredChannels) {
    testing::store_log(*inner_, std::string(kTeam), sample());
    EXPECT_EQ(inner_->governing(kTeam), (team_log::Gov{team_log::Gov::Team{std::string(kTeam)}}));
    EXPECT_EQ(inner_->governing(kChannel),
              (team_log::Gov{team_log::Gov::Channel{std::string(kTeam), std::string(kChannel)}}));
    // The team's own conversation is governed but is not a channel, so this query gives nothing
    // for it.
    EXPECT_FALSE(inner_->channel_gov(kTeam));
    ASSERT_TRUE(inner_->channel_gov(kChannel));
    EXPECT_EQ(inner_->channel_gov(kChannel)->first, kTeam);
    // User groups belong to the team, so its channel and its own conversation give the same list.
    EXPECT_EQ(*inner_->user_group(kChannel, "ops"), (std::vector<std::string>{"a@x.org", "b@x.org"}));
    EXPECT_EQ(*inner_->user_group(kTeam, "ops"), (std::vector<std::string>{"a@x.org", "b@x.org"}));
    EXPECT_FALSE(inner_->user_group(kTeam, "nope"));

    // An unregistered channel of the team is not governed.
    inner_->teams.log.logs[std::string(kTeam)].state.channels.clear();
    // The conversation still names its team; the missing entry in the log is enough to end the
    // governing.
    EXPECT_FALSE(inner_->governing(kChannel));
}

TEST_F(Governance, PostingRightsInOrder) {
    testing::store_log(*inner_, std::string(kTeam), sample());
    auto text = [&](std::string_view c) {
        auto r = inner_->check_can_send(c);
        return r.ok() ? std::string("ok") : r.error().to_string();
    };
    EXPECT_EQ(text("missing"), "not found");
    EXPECT_EQ(text(kChannel), "security: only admins post in this announcement channel");
    // The override lifts the posting rule for the local send check, and it is taken back before
    // the following steps.
    inner_->permit_override = true;
    EXPECT_EQ(text(kChannel), "ok");
    inner_->permit_override = false;
    // From here each state is added on top of the earlier ones, so the text that comes back shows
    // which check runs first: membership, then the archive flag, then a running undo.
    inner_->teams.log.recover["aa"] = team_log::Recover{};
    EXPECT_EQ(text("aa"), "this conversation is undoing an unauthorised change; try again in a moment");
    inner_->conversations["aa"].archived = true;
    EXPECT_EQ(text("aa"), "this conversation is archived (read-only); unarchive it to post");
    inner_->conversations["aa"].active = false;
    EXPECT_EQ(text("aa"), "you are no longer in this conversation");
}

TEST_F(Governance, PermitRefusalAndPolicing) {
    testing::store_log(*inner_, std::string(kTeam), sample());
    // The text matters only on a refusal, where it becomes the message of a security error.
    EXPECT_TRUE(inner_->permit(true, "x").ok());
    auto no = inner_->permit(false, "a ban (admins only)");
    ASSERT_FALSE(no.ok());
    EXPECT_EQ(no.error().to_string(), "security: a ban (admins only)");

    // A permitted post gives no events, which is how the caller tells it from a violation.
    EXPECT_FALSE(inner_->police_post(kChannel, "chan@x.org"));
    // One refused post leaves three traces: the returned events, a system line in the channel and
    // a row in the audit.
    auto events = inner_->police_post(kChannel, "m@x.org");
    ASSERT_TRUE(events);
    std::string line = "m@x.org tried an unauthorised change: posting in an announcement channel";
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ((*events)[0], (UiEvent{UiEvent::Alert{std::string(kChannel), "m@x.org", line}}));
    EXPECT_EQ((*events)[1], (UiEvent{UiEvent::Settings{std::string(kChannel)}}));
    EXPECT_EQ(inner_->messages[std::string(kChannel)].back().system, line);
    // The row is filed under the team, and its conversation field says which channel it happened
    // in.
    const auto& rows = inner_->teams.log.audit.at(std::string(kTeam));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, "unauthorised");
    EXPECT_EQ(rows[0].detail, "posting in an announcement channel");
    EXPECT_EQ(rows[0].conversation, kChannel);
}

TEST_F(Governance, AuditRowsNotesAndTheRecoverer) {
    testing::store_log(*inner_, std::string(kTeam), sample());
    // Each account gets a row of its own, so two added and one removed make three. The call for
    // the plain conversation adds none, as no team governs it.
    inner_->audit_own_membership(kChannel, {"x@x.org", "y@x.org"}, {"z@x.org"});
    inner_->audit_own_membership("aa", {"x@x.org"}, {});
    auto& rows = inner_->teams.log.audit.at(std::string(kTeam));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].by, "m@x.org");
    EXPECT_EQ(rows[1].detail, "added y@x.org");
    EXPECT_EQ(rows[2].action, "member_removed");
    EXPECT_EQ(rows[2].detail, "removed z@x.org");
    // With the three rows above this makes 2103, more than the limit. The newest row is still at
    // the end, so the excess came off the front.
    for (int i = 0; i < 2100; ++i) inner_->audit(kTeam, kTeam, "m@x.org", "recovered", std::to_string(i));
    EXPECT_EQ(rows.size(), team_log::kMaxAudit);
    EXPECT_EQ(rows.back().detail, "2099");

    for (std::size_t i = 0; i < team_log::kMaxLeft + 5; ++i)
        inner_->note_left("aa", std::to_string(i) + "@x.org");
    EXPECT_EQ(inner_->teams.log.left.at("aa").size(), team_log::kMaxLeft);

    // Lower rank first, then device id; the offender's devices never act.
    LogState s = sample();
    std::vector<std::string> members{"adm@x.org/z", "m@x.org/laptop", "own@x.org/a", "gst@x.org/b"};
    EXPECT_FALSE(inner_->is_recoverer("x@x.org", members, s));
    EXPECT_FALSE(inner_->is_recoverer("own@x.org", members, s));
    // The offender has no device here. The member goes before the guest, and of the member's two
    // devices "laptop" sorts before "zz", so this one acts.
    EXPECT_TRUE(inner_->is_recoverer("adm@x.org", {"m@x.org/laptop", "gst@x.org/b", "m@x.org/zz"}, s));
    // The only device present belongs to the offender, so nobody acts, not even for want of
    // another.
    EXPECT_FALSE(inner_->is_recoverer("m@x.org", {"m@x.org/laptop"}, s));
}

}  // namespace
}  // namespace wexa_client::testing
