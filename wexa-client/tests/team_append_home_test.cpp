// Appending this device's records to a team's log: the first record, stamps, the size limit, refused
// operations and failed sends, and the payload that carries a record.
#include <gtest/gtest.h>

#include <string>

#include "wexa-base/src/json.hpp"
#include "wexa-client/tests/team_live_fixture.hpp"

namespace wexa_client {
namespace {

using team_log::Op;
using team_log::TeamRole;

class Append : public testing::TeamLive {};

TEST_F(Append, FirstRecordIsTheChainAndTravelsAlone) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    const std::string team = make_team(c[0], {"bob@wexa.test"});
    ASSERT_FALSE(team.empty());

    auto log = log_of(c[0], team);
    ASSERT_EQ(log.recs.size(), 1u);
    ASSERT_EQ(log.chain.size(), 1u);
    auto genesis = team_log::body_of(log.recs.at(log.chain[0]));
    ASSERT_TRUE(genesis);
    EXPECT_EQ(genesis->prev, "");
    EXPECT_EQ(genesis->ts, clock_.now_ms());
    EXPECT_EQ(genesis->by, c[0].device_id());
    EXPECT_EQ(log.state.role("alice@wexa.test"), TeamRole::owner);
    settle({&c[0], &c[1]});  // bob joins the group

    // A head stamped ahead of this clock: the next record follows it by one millisecond.
    clock_.set_ms(genesis->ts - 5'000);
    {
        auto g = c[0].lock();
        ASSERT_TRUE(g->append(team, Op{Op::Role{"bob@wexa.test", TeamRole::admin}}).ok());
    }
    auto next = head_body(c[0], team);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->ts, genesis->ts + 1);
    EXPECT_EQ(next->prev, log.chain[0]);
    const auto now = log_of(c[0], team);
    EXPECT_EQ(now.state.role("bob@wexa.test"), TeamRole::admin);

    // The record alone, as {"body","sig"}, in a payload that asks for nothing.
    auto sent = last_sent(c[1], team);
    ASSERT_TRUE(sent);
    const auto& rec = now.recs.at(now.chain.back());
    EXPECT_EQ(*sent, R"({"t":"team_log","v":1,"recs":[{"body":)" + json::write(json::Value(rec.body)) +
                         R"(,"sig":)" + json::write(json::Value(rec.sig)) + R"(}],"want":false})");
}

TEST_F(Append, BodiesUpToTheLimitAndRefusedOperationsAreKept) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    const std::string team = make_team(c[0], {"bob@wexa.test"});
    settle({&c[0], &c[1]});
    const auto before = log_of(c[0], team);
    const std::string head = before.chain.back();

    // A name long enough to fill the body to exactly the limit; the rules refuse it, so it stays
    // outside the chain.
    team_log::TeamLog after;
    {
        auto g = c[0].lock();
        team_log::Body probe;
        probe.team = team;
        probe.prev = head;
        probe.by = g->api.device_id();
        probe.att = g->attestation;
        probe.ts = team_log::body_of(before.recs.at(head))->ts + 1;
        probe.op = Op{Op::Set{std::string(), std::nullopt, std::nullopt}};
        const std::size_t n = team_log::kMaxBody - team_log::write_body(probe).size();
        ASSERT_TRUE(g->append(team, Op{Op::Set{std::string(n, 'a'), std::nullopt, std::nullopt}}).ok());
        EXPECT_EQ(g->append(team, Op{Op::Set{std::string(n + 1, 'a'), std::nullopt, std::nullopt}})
                      .error()
                      .to_string(),
                  "that change is too big");
        after = g->teams.log.logs.at(team);
    }
    ASSERT_EQ(after.recs.size(), 2u);
    EXPECT_EQ(after.chain, before.chain);
    EXPECT_EQ(after.state, before.state);
    std::string big;
    for (const auto& [id, rec] : after.recs)
        if (id != head) big = rec.body;
    EXPECT_EQ(big.size(), team_log::kMaxBody);
    auto sent = last_sent(c[1], team);
    ASSERT_TRUE(sent);
    auto read = json::parse(*sent);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->find("recs")->as_array().at(0).find("body")->as_string(), big);

    // A member's ban is refused by the rules: kept and sent on the member's device, nothing chained.
    {
        auto b = c[1].lock();
        b->teams.log.logs[team] = before;
        ASSERT_TRUE(b->append(team, Op{Op::Ban{"alice@wexa.test", true}}).ok());
        const auto& mine = b->teams.log.logs.at(team);
        EXPECT_EQ(mine.recs.size(), 2u);
        EXPECT_EQ(mine.chain, before.chain);
        EXPECT_EQ(mine.state, before.state);
    }
}

TEST_F(Append, FailuresAfterStoringKeepTheRecord) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    const std::string team = make_team(c[0], {"bob@wexa.test"});

    wexa_home::Fault down;
    down.status = 500;
    server().set_fault(std::string(kSend), down);
    server().set_fault(std::string(kSealed), down);
    {
        auto g = c[0].lock();
        EXPECT_FALSE(g->append(team, Op{Op::Role{"bob@wexa.test", TeamRole::admin}}).ok());
        EXPECT_EQ(g->teams.log.logs.at(team).chain.size(), 2u);
        EXPECT_EQ(g->teams.log.logs.at(team).state.role("bob@wexa.test"), TeamRole::admin);
    }
    server().clear_faults();

    const std::string odd(31, 'a');
    auto g = c[0].lock();
    EXPECT_EQ(g->append(odd, Op{Op::Genesis{"n", "Odd", ""}}).error().to_string(), "not found");
    ASSERT_TRUE(g->teams.log.logs.contains(odd));
    EXPECT_EQ(g->teams.log.logs.at(odd).chain.size(), 1u);
}

}  // namespace
}  // namespace wexa_client
