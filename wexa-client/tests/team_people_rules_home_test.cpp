// The rules of team data on one device, fed as the dispatch and the round would: directory merges and
// their lines, the join queue and pending joins, the round's team events, and join-request bookkeeping.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/team/steps.hpp"
#include "wexa-client/tests/team_live_fixture.hpp"
#include "wexa-client/tests/team_log_fixture.hpp"

namespace wexa_client {
namespace {

constexpr std::string_view kAlice = "alice@wexa.test";
constexpr std::string_view kBob = "bob@wexa.test";

std::string id_of(int n) {
    return fmt::format("{:032x}", n);
}

class TeamRules : public testing::TeamLive {
  protected:
    // A team record of alice and bob (no group behind it) and a public channel of it.
    static void plant(Inner& g, const std::string& team, const std::string& channel) {
        ConversationInfo t;
        t.id = team;
        t.kind = workspace::ConvKind::team;
        t.active = true;
        t.title = "Crew";
        t.members = {std::string(kAlice), std::string(kBob)};
        g.conversations[team] = t;
        ConversationInfo c;
        c.id = channel;
        c.kind = workspace::ConvKind::channel;
        c.active = true;
        c.team = team;
        c.public_ = true;
        c.members = {std::string(kAlice)};
        g.conversations[channel] = c;
    }
    // System lines of a conversation, read under a lock the caller holds.
    static std::vector<std::string> said(const Inner& g, const std::string& id) {
        std::vector<std::string> out;
        if (auto it = g.messages.find(id); it != g.messages.end())
            for (const auto& m : it->second)
                if (m.system) out.push_back(*m.system);
        return out;
    }
    static json::Value entry(const std::string& id, std::uint64_t ts, std::string name = "chan") {
        team::DirEntry e;
        e.id = id;
        e.name = std::move(name);
        e.public_ = true;
        e.ts = ts;
        return json::to_value(e);
    }
};

TEST_F(TeamRules, DirectoryMergeAndItsLines) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    auto g = c[0].lock();
    const std::string team = id_of(1), chan = id_of(2);
    plant(*g, team, chan);
    const std::uint64_t now = clock_.now_ms();
    auto& dir = g->conversations.at(team).team_dir;

    std::vector<json::Value> many;
    for (int i = 0; i < 501; ++i) many.push_back(entry(id_of(100 + i), now));
    EXPECT_TRUE(g->on_team_dir(team, "", kBob, many, {std::string(kAlice)}, {}).empty());
    EXPECT_TRUE(dir.empty());
    EXPECT_TRUE(said(*g, team).empty());

    // The team's own id is ignored; a stamp a little ahead is lowered, one far ahead refused; a
    // non-member changes nothing.
    auto events = g->on_team_dir(
        team, "", kBob, {entry(team, now), entry(chan, now + 60'000), entry(id_of(6), now + 3'600'000)}, {},
        {});
    EXPECT_EQ(kinds(events), std::vector<std::string>{"team"});
    ASSERT_EQ(dir.size(), 1u);
    EXPECT_EQ(dir.at(chan).ts, now);
    EXPECT_TRUE(g->on_team_dir(team, "", "eve@wexa.test", {entry(id_of(3), now)}, {}, {}).empty());

    // Who was added or removed is the team group's commits' to say: a directory's lists, true or
    // forged, write no line.
    for (const char* a : {"carol@wexa.test", "erin@wexa.test", "x@wexa.test"})
        g->conversations.at(team).members.push_back(a);
    (void)g->on_team_dir(team, "", kBob, {}, {"zed@wexa.test"}, {"erin@wexa.test"});
    std::vector<std::string> crowd(101, "x@wexa.test");
    (void)g->on_team_dir(team, "", kBob, {}, {" ALICE@wexa.test", "carol@wexa.test"}, {"dan@wexa.test"});
    (void)g->on_team_dir(team, "", kBob, {}, {"erin@wexa.test", "carol@wexa.test", "bad"}, {});
    EXPECT_TRUE(g->on_team_dir(team, "", kBob, {}, crowd, {}).empty());
    (void)g->on_team_dir(team, "", kAlice, {entry(id_of(4), now)}, {"fay@wexa.test"}, {});
    EXPECT_TRUE(said(*g, team).empty());
    EXPECT_TRUE(dir.contains(id_of(4)));  // another own device: merged without a line

    // A full directory takes a newer copy of a listed channel, not a new one.
    for (int i = 0; dir.size() < 500; ++i) dir.emplace(id_of(1000 + i), team::DirEntry{});
    for (auto& [id, e] : dir) e = *team::DirEntry::received(entry(id, now - 10), now);
    (void)g->on_team_dir(team, "", kBob, {entry(chan, now, "renamed"), entry(id_of(5), now)}, {}, {});
    EXPECT_EQ(dir.at(chan).name, "renamed");
    EXPECT_FALSE(dir.contains(id_of(5)));
}

// With a log, an entry's name and topic are its channel's: a member's forged rename of alice's
// channel changes nothing; its creator's is taken, and the log's flags win over the sender's.
TEST_F(TeamRules, DirectoryEntriesAreTheirOwners) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    auto g = c[0].lock();
    const std::string team = id_of(1), chan = id_of(2), hidden = id_of(3);
    plant(*g, team, chan);
    team_log::LogState state;
    team_log::ChannelRules rules;
    rules.creator = std::string(kAlice);
    rules.admins = {std::string(kAlice)};
    rules.archived = true;
    state.channels[chan] = rules;
    rules.public_ = false;
    state.channels[hidden] = rules;
    testing::store_log(*g, team, state);
    const std::uint64_t now = clock_.now_ms();
    auto& dir = g->conversations.at(team).team_dir;
    dir[chan] = *team::DirEntry::received(entry(chan, now - 10, "plans"), now);

    (void)g->on_team_dir(team, "", kBob, {entry(chan, now, "hijacked"), entry(hidden, now)}, {}, {});
    EXPECT_EQ(dir.at(chan).name, "plans");
    EXPECT_TRUE(dir.at(chan).archived);  // as the log says, not as sent
    EXPECT_FALSE(dir.contains(hidden));
    EXPECT_TRUE(said(*g, team).empty());

    clock_.set_ms(now + 5);
    (void)g->on_team_dir(team, "", kAlice, {entry(chan, now + 5, "roadmap")}, {}, {});
    EXPECT_EQ(dir.at(chan).name, "roadmap");
    // Held or not: an entry this device lacks is not taken from a member who may not name it.
    dir.erase(chan);
    (void)g->on_team_dir(team, "", kBob, {entry(chan, now + 5, "hijacked"), entry(id_of(4), now + 5)}, {},
                         {});
    EXPECT_TRUE(dir.empty());
    (void)g->on_team_dir(team, "", kAlice, {entry(chan, now + 5, "roadmap")}, {}, {});
    EXPECT_EQ(dir.at(chan).name, "roadmap");
    // Once an admin took her seat, or once she is banned, the creator names it no more.
    for (const bool banned : {false, true}) {
        auto& log = g->teams.log.logs.at(team);
        auto& held = log.state.channels.at(chan);
        held.admins.clear();
        if (banned)
            log.state.bans.insert(std::string(kAlice));
        else
            held.taken.insert(std::string(kAlice));
        clock_.advance_ms(5);
        (void)g->on_team_dir(team, "", kAlice, {entry(chan, clock_.now_ms(), "mine")}, {}, {});
        EXPECT_EQ(dir.at(chan).name, "roadmap") << banned;
        held.taken.clear();
    }
}

// Before the log comes, a newcomer takes the directory as a team without one does, keeps it in the
// saved state, and judges it again by the log once that comes: the owner's name stays.
TEST_F(TeamRules, ADirectoryBeforeTheLogIsJudgedWhenItComes) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    auto g = c[0].lock();
    const std::string team = id_of(1), chan = id_of(2);
    plant(*g, team, chan);
    g->conversations.at(team).members.push_back("carol@wexa.test");
    const std::uint64_t now = clock_.now_ms();
    auto& dir = g->conversations.at(team).team_dir;
    (void)g->on_team_dir(team, "", "carol@wexa.test", {entry(chan, now - 10, "plans")}, {}, {});
    (void)g->on_team_dir(team, "", kBob, {entry(chan, now, "hijacked"), entry(id_of(4), now, "fake")}, {},
                         {});
    EXPECT_EQ(dir.at(chan).name, "hijacked");
    EXPECT_EQ(g->teams.early.at(team).dirs.size(), 2u);

    team_log::LogState state;
    team_log::ChannelRules rules;
    rules.creator = "carol@wexa.test";
    state.channels[chan] = rules;
    testing::store_log(*g, team, state);
    EXPECT_EQ(kinds(team::judge_early_dirs(*g, team)), std::vector<std::string>{"team"});
    EXPECT_EQ(dir.at(chan).name, "plans");
    EXPECT_FALSE(dir.contains(id_of(4)));
    EXPECT_FALSE(g->teams.early.contains(team));
}

TEST_F(TeamRules, JoinQueuePendingJoinsAndTeamEvents) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    auto g = c[0].lock();
    const std::string team = id_of(1), chan = id_of(2);
    plant(*g, team, chan);
    const std::uint64_t now = clock_.now_ms();

    auto job = [&](std::string channel, std::string account) {
        return team::JoinJob{team, std::move(channel), std::move(account), now + 5, 0};
    };
    g->queue_join(job("c1", "a"));
    g->queue_join(job("c2", "a"));
    g->queue_join(job("c1", "a"));
    ASSERT_EQ(g->teams.jobs.size(), 2u);
    EXPECT_EQ(g->teams.jobs.back().channel, "c1");
    while (g->teams.jobs.size() < 500) g->queue_join(job("c3", std::to_string(g->teams.jobs.size())));
    g->queue_join(job("new", "a"));
    EXPECT_EQ(g->teams.jobs.size(), 500u);
    EXPECT_EQ(g->teams.jobs.back().account, "499");
    g->queue_join(job("c2", "a"));
    EXPECT_EQ(g->teams.jobs.back().channel, "c2");
    g->teams.jobs.clear();

    // A request from the own other device records a pending join, once per channel.
    EXPECT_EQ(kinds(g->on_team_join(team, "", kAlice, id_of(7), now + 9)), std::vector<std::string>{"team"});
    EXPECT_EQ(g->teams.pending.at(id_of(7)).ts, now);
    EXPECT_TRUE(g->on_team_join(team, "", kAlice, chan, now).empty());  // already in it
    EXPECT_TRUE(g->on_team_join(team, "", kAlice, "ABCDEF" + id_of(7).substr(6), now).empty());

    // Pending joins: kept for a day less a millisecond, then retired with a team event.
    g->teams.pending[id_of(8)] = team::Pending{id_of(9), now};  // its team is gone
    clock_.set_ms(now + 86'399'999);
    EXPECT_EQ(kinds(g->team_step()), std::vector<std::string>{"team"});
    EXPECT_TRUE(g->teams.pending.contains(id_of(7)));
    clock_.set_ms(now + 86'400'000);
    EXPECT_EQ(kinds(g->team_step()), std::vector<std::string>{"team"});
    EXPECT_TRUE(g->teams.pending.empty());

    // One team event per touched team, in id order, none where the batch has one.
    const std::string other = id_of(0);
    plant(*g, other, id_of(3));
    std::vector<UiEvent> batch{UiEvent{UiEvent::Conversation{chan}}, UiEvent{UiEvent::Settings{id_of(3)}},
                               UiEvent{UiEvent::Removed{"gone"}}};
    auto added = g->team_events(batch);
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(std::get<UiEvent::Team>(added[0].value).team, other);
    EXPECT_EQ(std::get<UiEvent::Team>(added[1].value).team, team);
    batch.push_back(UiEvent{UiEvent::Team{team}});
    EXPECT_EQ(g->team_events(batch).size(), 1u);
}

TEST_F(TeamRules, JoinRequestBookkeeping) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    auto g = c[0].lock();
    const std::string team = id_of(1);
    plant(*g, team, id_of(2));
    const std::uint64_t now = clock_.now_ms();

    // Forwards: only clean outsiders from a member; at most 200 a team, a known one replaced.
    EXPECT_TRUE(g->on_team_ask_fwd(team, kBob, "Carol@wexa.test", "", now).empty());
    EXPECT_TRUE(g->on_team_ask_fwd(team, kBob, " carol@wexa.test", "", now).empty());
    EXPECT_TRUE(g->on_team_ask_fwd(team, "eve@wexa.test", "carol@wexa.test", "", now).empty());
    EXPECT_TRUE(g->on_team_ask_fwd(team, kBob, kAlice, "", now).empty());
    EXPECT_TRUE(g->on_team_ask_fwd(team, kBob, "carol@wexa.test", "a\nb", now).empty());
    EXPECT_EQ(g->on_team_ask_fwd(team, kBob, "carol@wexa.test", "hi", now + 50).size(), 1u);
    EXPECT_EQ(g->teams.asks.pending.at(team).at("carol@wexa.test").ts, now);
    for (int i = 0; g->teams.asks.pending.at(team).size() < 200; ++i)
        (void)g->on_team_ask_fwd(team, kBob, fmt::format("u{}@wexa.test", i), "", now);
    EXPECT_TRUE(g->on_team_ask_fwd(team, kBob, "late@wexa.test", "", now).empty());
    EXPECT_EQ(g->on_team_ask_fwd(team, kBob, "carol@wexa.test", "again", now).size(), 1u);
    EXPECT_EQ(g->teams.asks.pending.at(team).at("carol@wexa.test").note, "again");

    // A decision from a member the log does not let invite is reported, and the request stays.
    g->teams.log.logs[team].chain = {"genesis"};
    g->teams.log.logs[team].state.settings.invite = team_log::Allowed::admins;
    auto refused = g->on_team_ask_done(team, kBob, "carol@wexa.test", true);
    EXPECT_EQ(kinds(refused), (std::vector<std::string>{"alert", "settings"}));
    EXPECT_EQ(
        said(*g, team).back(),
        "bob@wexa.test tried an unauthorised change: deciding a join request (only those who may invite)");
    EXPECT_TRUE(g->teams.asks.pending.at(team).contains("carol@wexa.test"));
    g->teams.log.logs.erase(team);

    // Pruning: members' requests and teams gone; own requests settle once the team is joined.
    g->teams.asks.pending[team]["bob@wexa.test"] = {"bob@wexa.test", "", "x", 1};
    g->teams.asks.pending[id_of(9)]["z@wexa.test"] = {"z@wexa.test", "", "x", 1};
    g->teams.asks.mine = {{team, "", "v", team_asks::AskState::pending, 1},
                          {id_of(9), "", "v", team_asks::AskState::pending, 1},
                          {team, "", "w", team_asks::AskState::denied, 1}};
    g->asks_step();
    EXPECT_FALSE(g->teams.asks.pending.at(team).contains("bob@wexa.test"));
    EXPECT_FALSE(g->teams.asks.pending.contains(id_of(9)));
    EXPECT_EQ(g->teams.asks.mine[0].state, team_asks::AskState::approved);
    EXPECT_EQ(g->teams.asks.mine[1].state, team_asks::AskState::pending);
    EXPECT_EQ(g->teams.asks.mine[2].state, team_asks::AskState::denied);
    g->conversations.at(team).active = false;
    g->asks_step();
    EXPECT_TRUE(g->teams.asks.pending.empty());
}

}  // namespace
}  // namespace wexa_client
