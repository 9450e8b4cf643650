// The governance queries on real stored logs: who governs what, policing of posts through the
// incoming path, audit rows from the chain, the recovering device and the copy into conversations.
#include <gtest/gtest.h>

#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/tests/state_fixture.hpp"
#include "wexa-client/tests/team_log_fixture.hpp"

namespace wexa_client::testing {
namespace {

using team_log::Gov;
using team_log::Op;
using team_log::TeamRole;
using workspace::ConvKind;

// The ids differ in their first two digits, which add() copies into the titles: this one starts as
// "old 01" and kNews as "old 11".
const std::string kTeam = "0123456789abcdef0123456789abcdef";
const std::string kNews = "11111111111111111111111111111111";
const std::string kGroup = "22222222222222222222222222222222";
const std::string kLoose = "33333333333333333333333333333333";
const std::string kOther = "44444444444444444444444444444444";

// Each test starts with five conversations and a prepared `state`, but no stored log. A test calls
// store_log itself, so it can also look at the time before a log exists.
class Gove : public ::testing::Test {
  protected:
    void SetUp() override {
        add(kTeam, ConvKind::team, std::nullopt);
        add(kNews, ConvKind::channel, kTeam);
        add(kGroup, ConvKind::group, kTeam);
        add(kLoose, ConvKind::channel, kTeam);
        // This gives a 32-digit id that differs from kTeam only in its first digit. The log of
        // kTeam registers kOther below, while the conversation itself claims another team.
        add(kOther, ConvKind::channel, "f" + kTeam.substr(1));
        state.name = "Crew";
        state.roles = {{"own@x.org", TeamRole::owner}, {"adm@x.org", TeamRole::admin}};
        team_log::ChannelRules news;
        news.posting = team_log::Allowed::admins;
        // add() makes every conversation public, so a copy of these rules shows up as a changed
        // flag.
        news.public_ = false;
        news.archived = true;
        news.admins = {"cha@x.org"};
        news.creator = "cha@x.org";
        // kLoose gets no entry here: its conversation names the team, but the log doesn't know it.
        state.channels[kNews] = news;
        state.channels[kGroup] = news;
        state.channels[kOther] = news;
    }
    void add(const std::string& id, ConvKind kind, std::optional<std::string> team) {
        ConversationInfo c;
        c.id = id;
        c.kind = kind;
        c.team = std::move(team);
        c.active = true;
        c.title = "old " + id.substr(0, 2);
        c.public_ = true;
        inner.conversations[id] = c;
    }
    // Hands a text to on_app as if `device` had sent it to kNews, with a new random id for each
    // post.
    Result<std::vector<UiEvent>> text_from(std::string_view device, std::string body) {
        payload::Text t;
        t.id = rand_hex(8);
        t.ts = now_ms();
        t.body = std::move(body);
        return inner.on_app(kNews, group, device, write_payload(Payload{std::move(t)}));
    }
    // System lines are left out of the count, because a refused post leaves one behind.
    std::size_t stored(const std::string& conversation) {
        std::size_t n = 0;
        for (const auto& m : inner.messages[conversation]) n += !m.system.has_value();
        return n;
    }

    // The order of these members matters: `inner` is built from dir.path and `group` from
    // inner.device. Destruction runs in reverse, so the directory outlives both.
    TempDir dir;
    Inner inner = make_inner(dir.path);
    wexa_core::Conversation group = inner.device.create_conversation().value();
    team_log::LogState state;
};

TEST_F(Gove, WhatALogGoverns) {
    inner.teams.log.logs[kTeam] = team_log::TeamLog{};  // an empty chain governs nothing
    for (const auto& c : {kTeam, kNews, kGroup}) EXPECT_FALSE(inner.governing(c)) << c;
    EXPECT_FALSE(inner.log_state(kTeam));

    // store_log takes the state by value, so the fixture's `state` stays intact for the
    // comparisons below.
    store_log(inner, kTeam, state);
    EXPECT_EQ(inner.governing(kTeam), (Gov{Gov::Team{kTeam}}));
    EXPECT_EQ(inner.governing(kNews), (Gov{Gov::Channel{kTeam, kNews}}));
    EXPECT_EQ(inner.governing(kGroup), (Gov{Gov::Channel{kTeam, kGroup}}));
    EXPECT_FALSE(inner.governing(kLoose));
    EXPECT_FALSE(inner.governing(kOther));  // names another team
    // The team conversation is governed, but as a team, so there are no channel rules to return
    // for it.
    EXPECT_FALSE(inner.channel_gov(kTeam));
    ASSERT_TRUE(inner.channel_gov(kGroup));
    EXPECT_EQ(inner.channel_gov(kGroup)->second, state);
    // Comparing addresses shows that log_state points at the stored state itself, not at a copy.
    EXPECT_EQ(inner.log_state(kTeam), &inner.teams.log.logs[kTeam].state);
}

TEST_F(Gove, PostsInAnAnnouncementChannel) {
    store_log(inner, kTeam, state);
    // Carol signed the genesis that store_log chains, but the state is stored as given and not
    // derived from that record, so she has no role here and the admins-only rule applies to her.
    auto refused = text_from("carol@example.org/pc", "hello");
    // A refused post is not an error to the caller: the result is ok and carries the alert and
    // settings events instead.
    ASSERT_TRUE(refused.ok());
    const std::string line =
        "carol@example.org tried an unauthorised change: posting in an announcement channel";
    ASSERT_EQ(refused->size(), 2u);
    EXPECT_EQ((*refused)[0], (UiEvent{UiEvent::Alert{kNews, "carol@example.org", line}}));
    EXPECT_EQ((*refused)[1], (UiEvent{UiEvent::Settings{kNews}}));
    EXPECT_EQ(inner.messages[kNews].back().system, line);
    EXPECT_EQ(stored(kNews), 0u);
    const auto& rows = inner.teams.log.audit.at(kTeam);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].by, "carol@example.org");
    EXPECT_EQ(rows[0].action, "unauthorised");
    EXPECT_EQ(rows[0].detail, "posting in an announcement channel");
    EXPECT_EQ(rows[0].conversation, kNews);

    // The first sender passes through the team role, the second through the channel seat alone.
    ASSERT_TRUE(text_from("adm@x.org/pc", "from an admin").ok());
    ASSERT_TRUE(text_from("cha@x.org/pc", "from the channel admin").ok());
    EXPECT_EQ(stored(kNews), 2u);
    EXPECT_EQ(inner.teams.log.audit.at(kTeam).size(), 1u);

    auto no = inner.permit(false, "a ban (admins only)");
    ASSERT_FALSE(no.ok());
    EXPECT_EQ(no.error().to_string(), "security: a ban (admins only)");
}

TEST_F(Gove, AuditRowsFromTheChainAndTheStore) {
    auto g = log_record(kTeam, "", "own@x.org/pc", Op{Op::Genesis{"n", "Crew", ""}}, 10);
    // Each record names the hash of the body before it, so the three must be built in this order.
    // The last two share stamp 20, which makes their order in the result depend on the chain.
    auto ch = log_record(kTeam, team_log::rec_hash(g.body), "own@x.org/pc",
                         Op{Op::Channel{.id = kNews, .created = true}}, 20);
    auto ca = log_record(kTeam, team_log::rec_hash(ch.body), "own@x.org/pc",
                         Op{Op::ChannelAdmin{kNews, "cha@x.org", true}}, 20);
    auto& log = inner.teams.log.logs[kTeam];
    for (const auto* r : {&g, &ch, &ca}) log.insert(team_log::rec_hash(r->body), *r);
    // The second id has no record behind it, and audit_of passes over it: three chained records
    // and two stored rows give five.
    log.chain = {team_log::rec_hash(g.body), "not stored", team_log::rec_hash(ch.body),
                 team_log::rec_hash(ca.body)};
    // The later row is stored first, so the result has to be sorted by stamp. At the tie on 20,
    // the chain's rows come before the stored one.
    inner.teams.log.audit[kTeam] = {
        team_log::AuditEntry{20, "x@x.org", "recovered", "r", kTeam},
        team_log::AuditEntry{5, "y@x.org", "member_added", "added z@x.org", kTeam}};
    auto rows = inner.audit_of(kTeam);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].by, "y@x.org");
    EXPECT_EQ(rows[1],
              (team_log::AuditEntry{10, "own@x.org", "created", "created the workspace Crew", kTeam}));
    EXPECT_EQ(rows[2], (team_log::AuditEntry{20, "own@x.org", "channel", "created a public channel", kNews}));
    EXPECT_EQ(rows[3].action, "channel_admin");
    EXPECT_EQ(rows[3].conversation, kNews);
    EXPECT_EQ(rows[4].action, "recovered");
    // Rebuilt on this device, the rows come from what the rebuild read: the same.
    log.rebuild();
    // The rebuild works from the records, so the id without one is gone and four entries become
    // three.
    EXPECT_EQ(log.chain.size(), 3u);
    EXPECT_EQ(inner.audit_of(kTeam), rows);

    EXPECT_EQ(inner.audit_of("nobody").size(), 0u);
    inner.teams.log.logs.erase(kTeam);
    // The stored rows don't depend on the log: once it is erased they remain, still sorted by
    // stamp.
    EXPECT_EQ(inner.audit_of(kTeam).size(), 2u);
    EXPECT_EQ(inner.audit_of(kTeam)[0].ts, 5u);

    // Two stored rows plus 2001 new ones make 2003. With "1" in front, the two old rows and "0"
    // have been dropped, so the cap removes the oldest insertions first.
    for (int i = 0; i < 2001; ++i) inner.audit(kTeam, kTeam, "x@x.org", "recovered", std::to_string(i));
    EXPECT_EQ(inner.teams.log.audit[kTeam].size(), team_log::kMaxAudit);
    EXPECT_EQ(inner.teams.log.audit[kTeam].front().detail, "1");
}

TEST_F(Gove, TheRecoveringDevice) {
    // This device is alice@example.org/laptop.
    const std::string me(kDeviceId);
    auto with = [&](std::initializer_list<std::pair<const std::string, TeamRole>> roles) {
        team_log::LogState s;
        s.roles = roles;
        return s;
    };
    auto s = with({{"alice@example.org", TeamRole::owner}, {"aaa@x.org", TeamRole::admin}});
    EXPECT_TRUE(inner.is_recoverer("bad@x.org", {"aaa@x.org/a", me, "bad@x.org/a"}, s));
    s = with({{"alice@example.org", TeamRole::admin}, {"zzz@x.org", TeamRole::owner}});
    EXPECT_FALSE(inner.is_recoverer("bad@x.org", {"zzz@x.org/z", me}, s));
    s = with({});
    // Without roles the account that sorts first is chosen: alice comes before bob and zed, but
    // after aaa. An entry that is no device id does no harm.
    EXPECT_TRUE(inner.is_recoverer("bad@x.org", {"bob@x.org/pc", me, "not a device"}, s));
    EXPECT_FALSE(inner.is_recoverer("bad@x.org", {"aaa@x.org/pc", me}, s));
    EXPECT_TRUE(inner.is_recoverer("bad@x.org", {"zed@x.org/pc", me}, s));
    // The account being removed can't be its own recoverer, even when no other account is in the
    // list.
    EXPECT_FALSE(inner.is_recoverer("alice@example.org", {me, "alice@example.org/phone"}, s));
    EXPECT_FALSE(inner.is_recoverer("bad@x.org", {"bad@x.org/a", "bad@x.org/b"}, s));
}

TEST_F(Gove, LeaversAndTheCopyIntoConversations) {
    auto& left = inner.teams.log.left[kNews];
    for (std::size_t i = 0; i < team_log::kMaxLeft; ++i) left.insert("u" + std::to_string(i) + "@x.org");
    const auto before = left;
    // A full set turns the newcomer away and evicts nobody. `before` is a copy, while `left`
    // refers to the live set.
    inner.note_left(kNews, "late@x.org");
    EXPECT_EQ(inner.teams.log.left[kNews], before);
    inner.note_left(kGroup, "b@x.org");
    EXPECT_EQ(inner.teams.log.left[kGroup], std::set<std::string>{"b@x.org"});

    inner.sync_team_from_log(kTeam);  // no log: nothing
    EXPECT_EQ(inner.conversations[kTeam].title, "old 01");
    // The wrong kind is set by hand so that the sync has something to put right.
    inner.conversations[kTeam].kind = ConvKind::group;
    store_log(inner, kTeam, state);
    inner.sync_team_from_log(kTeam);
    const auto& team = inner.conversations[kTeam];
    EXPECT_EQ(team.kind, ConvKind::team);
    EXPECT_EQ(team.title, "Crew");
    const auto& news = inner.conversations[kNews];
    // The rules for this channel set no name, so the old title stays while the flags are copied.
    EXPECT_EQ(news.title, "old 11");
    EXPECT_FALSE(news.public_);
    EXPECT_TRUE(news.archived);
    // It was added as a group, but being registered in the log makes it a channel.
    EXPECT_EQ(inner.conversations[kGroup].kind, ConvKind::channel);
    EXPECT_TRUE(inner.conversations[kOther].public_);  // its record names another team
    EXPECT_FALSE(inner.conversations[kOther].archived);
    EXPECT_TRUE(inner.conversations[kLoose].public_);  // not registered
}

}  // namespace
}  // namespace wexa_client::testing
