// Receiving team-log records: admission, the checks of each record, lines and events, refusals,
// forks, requests for the whole log and their answers, and the limits.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "home/src/store.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/team/log_bound.hpp"
#include "wexa-client/tests/conv_test_util.hpp"
#include "wexa-client/tests/team_live_fixture.hpp"

namespace wexa_client {
namespace {

using team_log::Op;
using team_log::SignedRecord;
using team_log::TeamRole;

constexpr std::string_view kAlice = "alice@wexa.test";
constexpr std::string_view kBob = "bob@wexa.test";
constexpr std::string_view kCarol = "carol@wexa.test";

class Receive : public testing::TeamLive {
  protected:
    // alice's team with bob and carol, every device holding the genesis.
    void SetUp() override {
        TeamLive::SetUp();
        c = sign_in({"alice", "bob", "carol"});
        ASSERT_EQ(c.size(), 3u);
        team = make_team(c[0], {std::string(kBob), std::string(kCarol)});
        ASSERT_FALSE(team.empty());
        settle({&c[0], &c[1], &c[2]});
        ASSERT_EQ(log_of(c[1], team).chain.size(), 1u);
    }
    void TearDown() override {
        c.clear();
        TeamLive::TearDown();
    }

    std::string head(const Client& d) { return log_of(d, team).chain.back(); }
    // alice's stored chain grown to `length` records by topic changes signed in her name, built in the
    // store a few hundred at a time (one rebuild over thousands of new records walks each one's
    // ancestors).
    // `length` records on device 0's log, each signed by `by` (device 0 unless given) with the
    // operation `op` makes of its index.
    void grow_log(int length, const Client* by = nullptr, std::function<Op(int)> op = {}) {
        wexa_base::Bytes seed;
        std::string device;
        wexa_proto::SignedAttestation att;
        {
            auto signer = (by ? *by : c[0]).lock();
            seed.assign(signer->api.key().secret().begin(), signer->api.key().secret().end());
            device = signer->api.device_id();
            att = signer->attestation;
        }
        auto g = c[0].lock();
        auto& log = g->teams.log.logs[team];
        std::string prev = log.head();
        std::uint64_t ts = clock_.now_ms();
        for (int i = static_cast<int>(log.chain.size()); i < length; ++i) {
            team_log::Body b;
            b.team = team;
            b.prev = prev;
            b.by = device;
            b.att = att;
            b.ts = ++ts;
            b.op = op ? op(i) : Op{Op::Set{std::nullopt, fmt::format("Topic {}", i), std::nullopt}};
            auto rec = *team_log::sign_record(team_log::write_body(b), seed);
            prev = team_log::rec_hash(rec.body);
            log.insert(prev, std::move(rec));
            if (i % 250 == 0) log.rebuild();
        }
        log.rebuild();
        ASSERT_EQ(log.chain.size(), static_cast<std::size_t>(length));
    }
    std::uint64_t head_ts(const Client& d) { return head_body(d, team)->ts; }
    SignedRecord next_by(const Client& d, const Client& on, Op op) {
        return signed_by(d, team, head(on), std::move(op), head_ts(on) + 1);
    }

    std::vector<Client> c;
    std::string team;
};

TEST_F(Receive, AdmissionAndDuplicates) {
    const auto rec = next_by(c[0], c[1], Op{Op::Role{std::string(kBob), TeamRole::admin}});
    std::vector<SignedRecord> many(400, rec);
    many.push_back(rec);
    const std::size_t stored = log_of(c[1], team).recs.size();

    auto none = [&](Result<std::vector<UiEvent>> r) {
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_TRUE(r->empty());
        EXPECT_EQ(log_of(c[1], team).recs.size(), stored);
    };
    none(feed(c[1], team, "dave@wexa.test", {rec}));
    none(feed(c[1], std::string(32, 'e'), kAlice, {rec}));
    none(feed(c[1], team, kAlice, many));
    {
        auto g = c[1].lock();
        g->conversations[team].active = false;
    }
    none(feed(c[1], team, kAlice, {rec}));
    {
        auto g = c[1].lock();
        g->conversations[team].active = true;
    }

    many.pop_back();
    auto taken = feed(c[1], team, kAlice, many);
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(kinds(*taken), (std::vector<std::string>{"team", "settings"}));
    EXPECT_EQ(log_of(c[1], team).recs.size(), stored + 1);
    EXPECT_EQ(lines(c[1], team).back(), "alice@wexa.test made bob@wexa.test an admin");
    auto again = feed(c[1], team, kAlice, {rec});
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->empty());
}

TEST_F(Receive, RecordChecks) {
    const auto base = log_of(c[1], team);
    const auto genesis = team_log::body_of(base.recs.at(base.chain[0]));
    const auto& gen = std::get<Op::Genesis>(genesis->op.value);
    const std::uint64_t ts = head_ts(c[1]) + 1;
    const Op role{Op::Role{std::string(kBob), TeamRole::admin}};

    struct Case {
        const char* what;
        SignedRecord rec;
        bool empty_chain;  // judged on a device that holds no chain yet
    };
    auto genesis_with = [&](const std::function<void(team_log::Body&)>& tweak) {
        return signed_by(c[0], team, "", Op{gen}, genesis->ts, tweak);
    };
    auto too_big = next_by(c[0], c[1], Op{Op::Set{std::string(70'000, 'a'), std::nullopt, std::nullopt}});
    {
        team_log::Body b = *team_log::body_of(too_big);
        auto& name = *std::get<Op::Set>(b.op.value).name;
        name.append(team_log::kMaxBody + 1 - team_log::write_body(b).size(), 'a');
        too_big = signed_by(c[0], team, b.prev, b.op, b.ts);
        ASSERT_EQ(too_big.body.size(), team_log::kMaxBody + 1);
    }
    auto long_sig = next_by(c[0], c[1], role);
    long_sig.sig.append(team_log::kMaxSig + 1 - long_sig.sig.size(), ' ');
    std::vector<Case> cases{
        {"another device's name",
         signed_by(c[0], team, head(c[1]), role, ts,
                   [](team_log::Body& b) { b.by = "alice@wexa.test/other"; }),
         false},
        {"another team's genesis",
         genesis_with([](team_log::Body& b) { std::get<Op::Genesis>(b.op.value).nonce = "other"; }), true},
        {"a blank name",
         genesis_with([](team_log::Body& b) { std::get<Op::Genesis>(b.op.value).name = " \t "; }), true},
        {"a genesis after something", genesis_with([&](team_log::Body& b) { b.prev = base.chain[0]; }), true},
        {"a short prev", signed_by(c[0], team, base.chain[0].substr(1), role, ts), false},
        {"a body over the limit", too_big, false},
        {"a long signature", long_sig, false},
        {"a second genesis", genesis_with([](team_log::Body& b) { b.ts += 7; }), false},
        {"a back-dated record", signed_by(c[0], team, head(c[1]), role, genesis->ts), false},
    };
    for (const auto& k : cases) {
        if (k.empty_chain) {
            auto g = c[1].lock();
            g->teams.log.logs.erase(team);
        }
        auto r = feed(c[1], team, kAlice, {k.rec});
        ASSERT_TRUE(r.ok()) << k.what;
        auto now = log_of(c[1], team);
        EXPECT_FALSE(now.recs.contains(team_log::rec_hash(k.rec.body))) << k.what;
        auto g = c[1].lock();
        g->teams.log.logs[team] = base;
    }

    // Signed while the attestation held; received after it expired.
    const auto late = next_by(c[0], c[1], role);
    std::uint64_t expires = 0;
    {
        auto g = c[0].lock();
        expires = json::parse(g->attestation.body)->find("expires")->as_number().u;
    }
    clock_.set_ms((expires + 10) * 1000);
    ASSERT_TRUE(feed(c[1], team, kAlice, {late}).ok());
    EXPECT_EQ(log_of(c[1], team).chain.back(), team_log::rec_hash(late.body));
}

TEST_F(Receive, WholeLogsLinesAndOwnDevices) {
    // Named to sort after the laptop, which then re-sends the log to it.
    Client a2 = *try_sign_in("alice", "work");
    {
        auto g = c[0].lock();
        ASSERT_TRUE(g->add_members(team, {std::string(kAlice)}).ok());
    }
    settle({&c[0], &a2, &c[1], &c[2]});
    {
        auto g = c[0].lock();
        ASSERT_TRUE(g->append(team, Op{Op::Role{std::string(kBob), TeamRole::admin}}).ok());
        ASSERT_TRUE(g->append(team, Op{Op::Role{std::string(kCarol), TeamRole::admin}}).ok());
    }
    settle({&c[0], &a2, &c[1], &c[2]});
    const std::string laptop = c[0].device_id().substr(c[0].device_id().rfind('/') + 1);
    EXPECT_EQ(lines(a2, team).back(), "You (on " + laptop + ") made carol@wexa.test an admin");
    EXPECT_EQ(lines(c[1], team).back(), "alice@wexa.test made carol@wexa.test an admin");

    // A whole log onto an empty chain: no lines, one pair of events; later parts write their lines.
    const auto whole = log_of(c[0], team);
    std::vector<SignedRecord> recs;
    for (const auto& id : whole.chain) recs.push_back(whole.recs.at(id));
    {
        auto g = c[2].lock();
        g->teams.log.logs.erase(team);
    }
    const std::size_t before = lines(c[2], team).size();
    auto first = feed(c[2], team, kAlice, {recs[0]});
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(kinds(*first), (std::vector<std::string>{"team", "settings"}));
    EXPECT_EQ(lines(c[2], team).size(), before);
    auto rest = feed(c[2], team, kAlice, {recs[1], recs[2]});
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(kinds(*rest), (std::vector<std::string>{"team", "settings"}));
    EXPECT_EQ(lines(c[2], team).size(), before + 2);
    {
        auto g = c[2].lock();
        g->teams.log.logs.erase(team);
    }
    auto at_once = feed(c[2], team, kAlice, recs);
    ASSERT_TRUE(at_once.ok());
    EXPECT_EQ(kinds(*at_once), (std::vector<std::string>{"team", "settings"}));
    EXPECT_EQ(lines(c[2], team).size(), before + 2);
    EXPECT_EQ(log_of(c[2], team).chain, whole.chain);

    // Requests: not answered for the own account, answered by the first device of another account.
    std::vector<const Client*> devices{&c[0], &a2, &c[1], &c[2]};
    std::string first_device;
    {
        auto g = c[0].lock();
        first_device = g->device.conversation(wexa_base::unhex(team).value())->members().front();
    }
    for (const auto* d : devices) {
        const std::size_t sent = sends();
        ASSERT_TRUE(feed(*d, team, kAlice, {}, true).ok());
        EXPECT_EQ(sends(), sent + (d->account() != kAlice && d->device_id() == c[1].device_id() ? 1 : 0))
            << d->device_id();
    }
    for (const auto* d : devices) {
        const std::size_t sent = sends();
        ASSERT_TRUE(feed(*d, team, kBob, {}, true).ok());
        EXPECT_EQ(sends(), sent + (d->device_id() == first_device ? 1 : 0)) << d->device_id();
    }

    // The answer is addressed to the device that asked, not to the other devices of its account.
    const std::size_t from = server().requests().size();
    ASSERT_TRUE(feed(c[1], team, a2.device_id(), {}, true).ok());
    const auto requests = server().requests();
    std::size_t answers = 0;
    for (std::size_t i = from; i < requests.size(); ++i) {
        const auto& r = requests[i];
        if (r.route != kSend && r.route != kSealed) continue;
        ++answers;
        EXPECT_NE(r.body.find(a2.device_id()), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find(c[0].device_id()), std::string::npos) << r.body;
    }
    EXPECT_GE(answers, 1u);
}

TEST_F(Receive, RefusalsGapsAndRequests) {
    // bob, a member, bans alice: the rules refuse it where its predecessor is chained.
    const auto ban = next_by(c[1], c[2], Op{Op::Ban{std::string(kAlice), true}});
    auto refused = feed(c[2], team, kBob, {ban});
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(kinds(*refused), (std::vector<std::string>{"alert", "settings"}));
    EXPECT_FALSE(log_of(c[2], team).recs.contains(team_log::rec_hash(ban.body)));
    EXPECT_EQ(lines(c[2], team).back(), "bob@wexa.test tried an unauthorised change: a ban (admins only)");

    // A record after one this device does not have stays, and asks for the whole log once a minute.
    testing::LogLines warned("wexa_client::team_log");
    auto dangling = [&](int n) {
        return signed_by(c[0], team, std::string(64, static_cast<char>('a' + n)),
                         Op{Op::Role{std::string(kBob), TeamRole::admin}}, head_ts(c[2]) + 1);
    };
    std::size_t sent = sends();
    ASSERT_TRUE(feed(c[2], team, kAlice, {dangling(0)}).ok());
    EXPECT_TRUE(log_of(c[2], team).recs.contains(team_log::rec_hash(dangling(0).body)));
    EXPECT_EQ(sends(), sent + 1);
    ASSERT_TRUE(feed(c[2], team, kAlice, {dangling(1)}).ok());
    EXPECT_EQ(sends(), sent + 1);

    clock_.advance_ms(60'000);
    wexa_home::Fault down;
    down.status = 500;
    server().set_fault(std::string(kSend), down);
    server().set_fault(std::string(kSealed), down);
    ASSERT_TRUE(feed(c[2], team, kAlice, {dangling(2)}).ok());
    EXPECT_EQ(warned.count("team log request: "), 1u);
    // The answer to a request fails the same way.
    ASSERT_TRUE(feed(c[0], team, kBob, {}, true).ok());
    EXPECT_EQ(warned.count("team log: "), 1u);
    server().clear_faults();
    sent = sends();
    clock_.advance_ms(59'999);
    ASSERT_TRUE(feed(c[2], team, kAlice, {dangling(3)}).ok());
    EXPECT_EQ(sends(), sent);
    clock_.advance_ms(1);
    ASSERT_TRUE(feed(c[2], team, kAlice, {dangling(4)}).ok());
    EXPECT_EQ(sends(), sent + 1);
}

TEST_F(Receive, ForksSettleAndOwnLosersComeBack) {
    {
        auto g = c[0].lock();
        ASSERT_TRUE(g->append(team, Op{Op::Role{std::string(kBob), TeamRole::admin}}).ok());
    }
    settle({&c[0], &c[1], &c[2]});
    const std::string h = head(c[2]);
    const std::uint64_t ts = head_ts(c[2]);

    // Two records after the same head; on carol the one of lower id wins without a line or event.
    SignedRecord by_alice, by_bob;
    for (std::uint64_t i = 1;; ++i) {
        by_alice = signed_by(c[0], team, h, Op{Op::Ban{"x@wexa.test", true}}, ts + i);
        by_bob = signed_by(c[1], team, h, Op{Op::Ban{"y@wexa.test", true}}, ts + 1);
        if (team_log::rec_hash(by_alice.body) < team_log::rec_hash(by_bob.body)) break;
    }
    ASSERT_TRUE(feed(c[2], team, kBob, {by_bob}).ok());
    const std::size_t seen = lines(c[2], team).size();
    auto won = feed(c[2], team, kAlice, {by_alice});
    ASSERT_TRUE(won.ok());
    EXPECT_TRUE(won->empty());
    EXPECT_EQ(lines(c[2], team).size(), seen);
    EXPECT_EQ(head(c[2]), team_log::rec_hash(by_alice.body));
    EXPECT_TRUE(log_of(c[2], team).recs.contains(team_log::rec_hash(by_bob.body)));

    // On bob his own loser is signed again after the winner.
    {
        auto g = c[1].lock();
        g->teams.log.logs[team].insert(team_log::rec_hash(by_bob.body), by_bob);
        g->teams.log.logs[team].rebuild();
    }
    auto again = feed(c[1], team, kAlice, {by_alice});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(kinds(*again), (std::vector<std::string>{"team"}));
    auto top = head_body(c[1], team);
    ASSERT_TRUE(top);
    EXPECT_EQ(top->prev, team_log::rec_hash(by_alice.body));
    EXPECT_EQ(top->op, (Op{Op::Ban{"y@wexa.test", true}}));
    // Kept, as every other device keeps it, so all of them chain alike.
    EXPECT_TRUE(log_of(c[1], team).recs.contains(team_log::rec_hash(by_bob.body)));

    // Demoted by the winner, bob's loser is reported instead; a failing re-append is logged.
    const std::string h2 = head(c[1]);
    SignedRecord demote, mine;
    for (std::uint64_t i = 1;; ++i) {
        demote =
            signed_by(c[0], team, h2, Op{Op::Role{std::string(kBob), TeamRole::member}}, head_ts(c[1]) + i);
        mine = signed_by(c[1], team, h2, Op{Op::Ban{"z@wexa.test", true}}, head_ts(c[1]) + 1);
        if (team_log::rec_hash(demote.body) < team_log::rec_hash(mine.body)) break;
    }
    {
        auto g = c[1].lock();
        g->teams.log.logs[team].insert(team_log::rec_hash(mine.body), mine);
        g->teams.log.logs[team].rebuild();
    }
    auto lost = feed(c[1], team, kAlice, {demote});
    ASSERT_TRUE(lost.ok());
    EXPECT_EQ(kinds(*lost), (std::vector<std::string>{"team"}));
    EXPECT_EQ(lines(c[1], team).back(), "You are no longer an admin of Crew");

    testing::LogLines warned("wexa_client::team_log");
    wexa_home::Fault down;
    down.status = 500;
    server().set_fault(std::string(kSend), down);
    server().set_fault(std::string(kSealed), down);
    const std::string h3 = head(c[0]);
    SignedRecord other, own;
    for (std::uint64_t i = 1;; ++i) {
        Op::Channel made;
        made.id = std::string(32, 'c');
        made.created = true;
        made.public_ = true;
        other = signed_by(c[0], team, h3, Op{made}, head_ts(c[0]) + i);
        own = signed_by(c[0], team, h3, Op{Op::Ban{"w@wexa.test", true}}, head_ts(c[0]) + 1);
        if (team_log::rec_hash(other.body) < team_log::rec_hash(own.body)) break;
    }
    {
        auto g = c[0].lock();
        g->teams.log.logs[team].insert(team_log::rec_hash(own.body), own);
        g->teams.log.logs[team].rebuild();
    }
    ASSERT_TRUE(feed(c[0], team, kCarol, {other}).ok());
    server().clear_faults();
    EXPECT_EQ(warned.count("team log: re-append: "), 1u);
}

// Two owners change carol's role at once and alice's wins; bob's is kept, but signed again after it
// only where it means what it meant: a demotion overtaken by a lower one would make carol a member
// again, and a no-op (carol a member already) would demote the admin alice made of her.
TEST_F(Receive, ALostRoleChangeIsSignedAgainOnlyWithItsMeaning) {
    struct Case {
        const char* name;
        bool carol_admin;  // before either
        TeamRole alices, bobs;
    };
    const Case cases[] = {
        {"an overtaken demotion", true, TeamRole::guest, TeamRole::member},
        {"a no-op", false, TeamRole::admin, TeamRole::member},
    };
    {
        auto g = c[0].lock();
        ASSERT_TRUE(g->append(team, Op{Op::Role{std::string(kBob), TeamRole::owner}}).ok());
    }
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        {
            auto g = c[0].lock();
            const TeamRole start = k.carol_admin ? TeamRole::admin : TeamRole::member;
            if (g->log_state(team)->role(kCarol) != start) {
                ASSERT_TRUE(g->append(team, Op{Op::Role{std::string(kCarol), start}}).ok());
            }
        }
        settle({&c[0], &c[1], &c[2]});
        const std::string h = head(c[1]);
        const std::uint64_t ts = head_ts(c[1]);
        SignedRecord won, lost;
        for (std::uint64_t i = 1;; ++i) {
            won = signed_by(c[0], team, h, Op{Op::Role{std::string(kCarol), k.alices}}, ts + i);
            lost = signed_by(c[1], team, h, Op{Op::Role{std::string(kCarol), k.bobs}}, ts + 1);
            if (team_log::rec_hash(won.body) < team_log::rec_hash(lost.body)) break;
        }
        {
            auto g = c[1].lock();
            g->teams.log.logs[team].insert(team_log::rec_hash(lost.body), lost);
            g->teams.log.logs[team].rebuild();
        }
        ASSERT_TRUE(feed(c[1], team, kAlice, {won}).ok());
        const auto log = log_of(c[1], team);
        EXPECT_EQ(log.chain.back(), team_log::rec_hash(won.body));
        EXPECT_EQ(log.state.role(kCarol), k.alices);
        EXPECT_TRUE(log.recs.contains(team_log::rec_hash(lost.body)));
        // alice's device holds the winner as well, for the next case.
        auto g = c[0].lock();
        g->teams.log.logs[team].insert(team_log::rec_hash(won.body), won);
        g->teams.log.logs[team].rebuild();
    }
}

// bob, demoted, signs after the record before his demotion and grinds the stamp until his record's id
// sorts first: on every other device the demotion stays and his ban never takes effect.
TEST_F(Receive, ADemotedAdminCannotForkPastTheDemotion) {
    {
        auto g = c[0].lock();
        ASSERT_TRUE(g->append(team, Op{Op::Role{std::string(kBob), TeamRole::admin}}).ok());
    }
    settle({&c[0], &c[1], &c[2]});
    const std::string before = head(c[2]);
    const std::uint64_t ts = head_ts(c[2]);
    {
        auto g = c[0].lock();
        ASSERT_TRUE(g->append(team, Op{Op::Role{std::string(kBob), TeamRole::member}}).ok());
    }
    settle({&c[0], &c[1], &c[2]});
    const std::string demotion = head(c[2]);
    ASSERT_EQ(log_of(c[2], team).chain.size(), 3u);
    SignedRecord forged;
    for (std::uint64_t i = 1;; ++i) {
        forged = signed_by(c[1], team, before, Op{Op::Ban{std::string(kCarol), true}}, ts + i);
        if (team_log::rec_hash(forged.body) < demotion) break;
    }
    for (const Client* d : {&c[0], &c[2]}) {
        ASSERT_TRUE(feed(*d, team, kBob, {forged}).ok());
        const auto log = log_of(*d, team);
        EXPECT_EQ(log.chain.back(), demotion);
        EXPECT_EQ(log.state.role(kBob), TeamRole::member);
        EXPECT_FALSE(log.state.bans.contains(std::string(kCarol)));
    }
    for (const auto& l : lines(c[2], team)) EXPECT_EQ(l.find("banned"), std::string::npos) << l;
}

// bob, demoted, takes alice's channel admin seat on the record before his demotion, ground to sort
// first, and bans carol under it: on alice's and carol's devices the demotion and alice's rename after
// it stay, and carol is not banned.
TEST_F(Receive, ADemotedAdminCannotTakeTheDemotersSeat) {
    const std::string chan(32, 'c');
    {
        auto g = c[0].lock();
        Op::Channel made;
        made.id = chan;
        made.created = true;
        ASSERT_TRUE(g->append(team, Op{made}).ok());
        ASSERT_TRUE(g->append(team, Op{Op::Role{std::string(kBob), TeamRole::admin}}).ok());
    }
    settle({&c[0], &c[1], &c[2]});
    const std::string before = head(c[2]);
    const std::uint64_t ts = head_ts(c[2]);
    {
        auto g = c[0].lock();
        ASSERT_TRUE(g->append(team, Op{Op::Role{std::string(kBob), TeamRole::member}}).ok());
        Op::Set rename;
        rename.name = "Later";
        ASSERT_TRUE(g->append(team, Op{rename}).ok());
    }
    settle({&c[0], &c[1], &c[2]});
    const auto honest = log_of(c[2], team).chain;
    ASSERT_EQ(honest.size(), 5u);
    SignedRecord seat;
    for (std::uint64_t i = 1;; ++i) {
        seat = signed_by(c[1], team, before, Op{Op::ChannelAdmin{chan, std::string(kAlice), false}}, ts + i);
        if (team_log::rec_hash(seat.body) < honest[3]) break;
    }
    const SignedRecord ban = signed_by(c[1], team, team_log::rec_hash(seat.body),
                                       Op{Op::Ban{std::string(kCarol), true}}, ts + 5000);
    for (const Client* d : {&c[0], &c[2]}) {
        ASSERT_TRUE(feed(*d, team, kBob, {seat, ban}).ok());
        const auto log = log_of(*d, team);
        EXPECT_EQ(log.chain, honest);
        EXPECT_EQ(log.state.role(kBob), TeamRole::member);
        EXPECT_FALSE(log.state.bans.contains(std::string(kCarol)));
        EXPECT_EQ(log.state.name, "Later");
    }
}

// Past her share of the chain carol, a member, adds no more: her command is refused with the bound's
// phrase (a new channel before its group exists), her record signed anyway is refused on alice's
// device, and bob's and alice's own still chain.
TEST_F(Receive, PastHerShareAMemberAddsNoMore) {
    const std::string mine(32, 'd');
    const std::size_t start = log_of(c[0], team).chain.size();
    grow_log(static_cast<int>(start + team_log::kMemberShare), &c[2], [&](int i) {
        Op::Channel ch;
        ch.id = mine;
        if (static_cast<std::size_t>(i) == start)
            ch.created = true;
        else
            ch.archived = i % 2 == 0;
        return Op{ch};
    });
    const auto whole = log_of(c[0], team);
    for (const Client* d : {&c[1], &c[2]}) {
        auto g = d->lock();
        g->teams.log.logs[team] = whole;
    }
    const std::string phrase =
        "security: not allowed: a change past a member's 500 records in the log (admins only)";
    Op::Channel made;
    made.id = std::string(32, 'e');
    made.created = true;
    auto refused = c[2].log_op(team, Op{made});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), phrase);
    // Nor does a new channel get its group first and its refusal after.
    const auto held = c[2].lock()->conversations.size();
    auto side = c[2].channel_in(team, "side", "", {}, true, false);
    ASSERT_FALSE(side.ok());
    EXPECT_EQ(side.error().to_string(), phrase);
    EXPECT_EQ(c[2].lock()->conversations.size(), held);
    const auto forged = next_by(c[2], c[0], Op{made});
    ASSERT_TRUE(feed(c[0], team, kCarol, {forged}).ok());
    EXPECT_FALSE(log_of(c[0], team).recs.contains(team_log::rec_hash(forged.body)));
    ASSERT_TRUE(c[1].log_op(team, Op{made}).ok());
    settle({&c[0], &c[1]});
    EXPECT_EQ(log_of(c[0], team).chain.size(), whole.chain.size() + 1);
    {
        auto g = c[0].lock();
        ASSERT_TRUE(g->append(team, Op{Op::Channel{.id = std::string(32, 'f'), .created = true}}).ok());
    }
    EXPECT_EQ(log_of(c[0], team).chain.size(), whole.chain.size() + 2);
}

// One account's records outside the chain fill its own part of the store only: past 500 of carol's,
// hers are dropped and bob's still taken.
TEST_F(Receive, RecordsOutsideTheChainAreCappedPerAccount) {
    auto dangling = [&](const Client& by, int n) {
        return signed_by(by, team, fmt::format("{:064x}", n + 1), Op{Op::Ban{"x@wexa.test", true}},
                         head_ts(c[0]) + 1);
    };
    std::vector<SignedRecord> hers;
    for (int i = 0; i < 501; ++i) hers.push_back(dangling(c[2], i));
    ASSERT_TRUE(feed(c[0], team, kCarol, std::vector<SignedRecord>(hers.begin(), hers.begin() + 400)).ok());
    ASSERT_TRUE(feed(c[0], team, kCarol, std::vector<SignedRecord>(hers.begin() + 400, hers.end())).ok());
    const auto his = dangling(c[1], 0);
    ASSERT_TRUE(feed(c[0], team, kBob, {his}).ok());
    const auto log = log_of(c[0], team);
    EXPECT_TRUE(log.recs.contains(team_log::rec_hash(hers[499].body)));
    EXPECT_FALSE(log.recs.contains(team_log::rec_hash(hers[500].body)));
    EXPECT_TRUE(log.recs.contains(team_log::rec_hash(his.body)));
}

TEST_F(Receive, StoreLimitAndUnreachableHomes) {
    // 4,999 records outside the chain: one more is taken, then only records that extend the chain.
    {
        auto g = c[1].lock();
        auto& log = g->teams.log.logs[team];
        for (int i = 0; i < 4'999; ++i) log.recs.emplace(fmt::format("{:064x}", i), SignedRecord{"{}", ""});
        log.rebuild();
    }
    auto dangling = [&](int n) {
        return signed_by(c[0], team, std::string(64, static_cast<char>('a' + n)),
                         Op{Op::Ban{"x@wexa.test", true}}, head_ts(c[1]) + 1);
    };
    const auto step1 = next_by(c[0], c[1], Op{Op::Role{std::string(kBob), TeamRole::admin}});
    ASSERT_TRUE(feed(c[1], team, kAlice, {dangling(0), dangling(1), step1}).ok());
    auto log = log_of(c[1], team);
    EXPECT_TRUE(log.recs.contains(team_log::rec_hash(dangling(0).body)));
    EXPECT_FALSE(log.recs.contains(team_log::rec_hash(dangling(1).body)));
    EXPECT_FALSE(log.recs.contains(team_log::rec_hash(step1.body)));
    const auto step2 = signed_by(c[0], team, team_log::rec_hash(step1.body),
                                 Op{Op::Role{std::string(kCarol), TeamRole::admin}}, head_ts(c[1]) + 2);
    ASSERT_TRUE(feed(c[1], team, kAlice, {step1, step2}).ok());
    EXPECT_EQ(head(c[1]), team_log::rec_hash(step2.body));

    // A home whose keys cannot be had is asked once for the whole payload.
    std::vector<SignedRecord> many;
    for (int i = 0; i < 400; ++i)
        many.push_back(signed_by(c[0], team, std::string(64, 'f'),
                                 Op{Op::Ban{fmt::format("u{}@wexa.test", i), true}}, head_ts(c[2]) + 1));
    {
        auto g = c[2].lock();
        g->home_keys.clear();
    }
    server().set_fault("GET /.well-known/wexa-home.json", wexa_home::Fault{.status = 500});
    const std::size_t asked = requests_to("GET /.well-known/wexa-home.json");
    ASSERT_TRUE(feed(c[2], team, kAlice, many).ok());
    EXPECT_EQ(requests_to("GET /.well-known/wexa-home.json"), asked + 1);
    server().clear_faults();
}

TEST_F(Receive, ChainsGoOutInChunks) {
    grow_log(950);
    const std::size_t sent = sends();
    {
        auto g = c[0].lock();
        ASSERT_TRUE(g->send_whole_log(team).ok());
    }
    EXPECT_EQ(sends(), sent + 3);
    auto last = last_sent(c[1], team);
    ASSERT_TRUE(last);
    EXPECT_EQ(json::parse(*last)->find("recs")->as_array().size(), 150u);
}

// A device away while a team with a 5 000-record log goes through twelve roster changes: the log goes
// only to the device that joined each time, so nothing big waits for bob; he syncs again, and no
// answer of his inbox is larger than a page.
TEST_F(Receive, ReSendsGoOnlyToTheDevicesThatJoined) {
    grow_log(5000);
    {
        const auto log = log_of(c[0], team);
        ASSERT_EQ(log.chain.size(), 5000u);
        for (Client* other : {&c[1], &c[2]}) other->lock()->teams.log.logs[team] = log;
    }
    const std::string bob_device = c[1].lock()->api.device_id();
    const std::size_t from = server().requests().size();
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(c[0].remove_from_team(team, {std::string(kCarol)}).ok());
        settle({&c[0], &c[2]});
        ASSERT_TRUE(c[0].invite_to_team_as(team, {std::string(kCarol)}, TeamRole::member).ok());
        settle({&c[0], &c[2]});
    }
    std::size_t big = 0;
    auto requests = server().requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
        const auto& r = requests[i];
        if ((r.route != kSend && r.route != kSealed) || r.body_size < 100'000) continue;
        ++big;
        EXPECT_EQ(r.body.find(bob_device), std::string::npos) << "a whole log for bob";
    }
    EXPECT_GE(big, 6u * 13u);  // each return served carol the whole log, 400 records a payload
    EXPECT_EQ(log_of(c[2], team).chain, log_of(c[0], team).chain);

    settle({&c[1]});
    EXPECT_EQ(log_of(c[1], team).chain, log_of(c[0], team).chain);
    requests = server().requests();
    std::size_t polls = 0;
    for (std::size_t i = from; i < requests.size(); ++i) {
        const auto& r = requests[i];
        if (r.route != "GET /v1/inbox") continue;
        ++polls;
        // A page: at most 8 MiB of payloads, with a little framing per item.
        EXPECT_LE(r.answer_size, wexa_home::kInboxPageBytes + wexa_home::kInboxPageItems * 64);
    }
    EXPECT_GE(polls, 1u);
}

}  // namespace
}  // namespace wexa_client
