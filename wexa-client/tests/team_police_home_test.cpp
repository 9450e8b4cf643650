// Policing and undo between real devices on the test home: the elected device at once, the others
// after 15 s, a leaver added again, a lost Welcome, an undo that overtakes a newcomer's Welcome, the
// bounded keep of messages ahead of a Welcome, the team log's re-send on a roster change, and a whole
// scenario of forks, catch-up and an undone removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/messaging/announce.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/messaging/early.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/tests/conv_test_util.hpp"
#include "wexa-client/tests/team_live_fixture.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-mls/src/codec.hpp"
#include "wexa-mls/src/framing.hpp"
#include "wexa-proto/src/accounts.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client {
namespace {

using team_log::Op;
using team_log::TeamRole;

const std::string kAlice = "alice@wexa.test";
const std::string kBob = "bob@wexa.test";
const std::string kCarol = "carol@wexa.test";

class PoliceHome : public testing::TeamLive {
  protected:
    void TearDown() override {
        c.clear();
        TeamLive::TearDown();
    }

    // alice on her laptop and a second device sorting after it, bob and carol.
    void devices() {
        c = sign_in({"alice", "bob", "carol"});
        ASSERT_EQ(c.size(), 3u);
        c.push_back(*try_sign_in("alice", "work"));
        ASSERT_LT(c[0].device_id(), c[3].device_id());
    }
    const Client& a1() { return c[0]; }
    const Client& b() { return c[1]; }
    const Client& carol() { return c[2]; }
    const Client& a2() { return c[3]; }
    std::vector<const Client*> all() { return {&c[0], &c[3], &c[1], &c[2]}; }

    // alice's team with both her devices and the accounts given.
    void team_of(const std::vector<std::string>& accounts) {
        team = make_team(a1(), accounts);
        ASSERT_FALSE(team.empty());
        settle(all());
        // The creator's other devices come in with the group.
        ASSERT_EQ(members(a1(), team), members(a2(), team));
        ASSERT_TRUE(has_account(members(a1(), team), kAlice));
    }

    static std::vector<std::string> members(const Client& d, const std::string& id) {
        auto g = d.lock();
        auto group = g->device.conversation(wexa_base::unhex(id).value());
        return group ? group->members() : std::vector<std::string>{};
    }
    static bool has_account(const std::vector<std::string>& devices, const std::string& account) {
        return std::any_of(devices.begin(), devices.end(),
                           [&](const auto& d) { return wexa_proto::account_or_empty(d) == account; });
    }
    static std::optional<team_log::Recover> entry(const Client& d, const std::string& id) {
        auto g = d.lock();
        auto r = g->teams.log.recover.find(id);
        if (r == g->teams.log.recover.end()) return std::nullopt;
        return r->second;
    }
    static std::vector<std::string> actions(const Client& d, const std::string& team) {
        std::vector<std::string> out;
        auto g = d.lock();
        for (const auto& row : g->teams.log.audit[team]) out.push_back(row.action);
        return out;
    }
    static std::vector<UiEvent> round(const Client& d) {
        auto r = d.sync(0);
        EXPECT_TRUE(r.ok()) << r.error().to_string();
        return r ? *r : std::vector<UiEvent>{};
    }
    static bool has_kinds_in_order(const std::vector<std::string>& kinds,
                                   const std::vector<std::string>& want) {
        auto at = kinds.begin();
        for (const auto& w : want) {
            at = std::find(at, kinds.end(), w);
            if (at == kinds.end()) return false;
            ++at;
        }
        return true;
    }

    void invite_by_admins() {
        team_log::TeamSettings s;
        s.invite = team_log::Allowed::admins;
        auto g = a1().lock();
        ASSERT_TRUE(g->append(team, Op{Op::Set{std::nullopt, std::nullopt, s}}).ok());
    }

    // With invites for admins only, bob, a member, adds carol.
    void bob_adds_carol() {
        devices();
        team_of({kBob});
        invite_by_admins();
        settle(all());
        auto g = b().lock();
        ASSERT_TRUE(g->add_members(team, {kCarol}).ok());
    }

    // `by` commits the removal of one device from the team's group, as a client of its own would.
    void remove_device(const Client& by, const std::string& device) {
        auto g = by.lock();
        auto group = g->device.conversation(wexa_base::unhex(team).value());
        ASSERT_TRUE(group.ok());
        auto to = g->recipients(*group);
        auto commit = group->remove(g->device, {device});
        ASSERT_TRUE(commit.ok());
        ASSERT_TRUE(g->sequenced_commit(*group, team, *commit, std::move(to)).ok());
        g->update_members(team, *group);
    }
    static bool has_device(const std::vector<std::string>& devices, const std::string& device) {
        return std::find(devices.begin(), devices.end(), device) != devices.end();
    }

    std::vector<Client> c;
    std::string team;
};

// carol takes one of alice's two devices out: alice still has a device in, but the change is undone
// only when that one is back.
TEST_F(PoliceHome, OneOfTwoDevicesRemovedIsAddedBack) {
    devices();
    team_of({kBob, kCarol});
    const std::string second = a2().device_id();
    remove_device(carol(), second);
    if (HasFatalFailure()) return;
    const std::string refused = "carol@wexa.test tried an unauthorised change: removing alice@wexa.test";
    const std::string restored = "Restored after an unauthorised change";

    // bob's device is not elected: it reports and waits for the device.
    (void)round(b());
    auto waiting = entry(b(), team);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->removed, (std::set<std::string>{second}));
    EXPECT_EQ(lines(b(), team).back(), refused);

    // The laptop is: it adds the device back in the same round, and only then is it restored.
    (void)round(a1());
    EXPECT_TRUE(has_device(members(a1(), team), second));
    EXPECT_FALSE(entry(a1(), team));
    auto said = lines(a1(), team);
    ASSERT_GE(said.size(), 2u);
    EXPECT_EQ(said[said.size() - 2], refused);
    EXPECT_EQ(said.back(), restored);

    // The re-add reaches bob as the undo; the second device reads the group again.
    (void)round(b());
    EXPECT_FALSE(entry(b(), team));
    said = lines(b(), team);
    EXPECT_EQ(std::count(said.begin(), said.end(), restored), 1);
    EXPECT_EQ(said.back(), restored);
    settle(all());
    {
        auto g = a2().lock();
        ASSERT_TRUE(g->conversations.contains(team));
        EXPECT_TRUE(g->conversations.at(team).active);
    }
    EXPECT_EQ(members(a2(), team), members(a1(), team));
}

// bob, a member, takes carol out; before the undo is due alice bans her: the undo brings her back
// nowhere, and ends.
TEST_F(PoliceHome, AnUndoNeverBringsBackSomeoneBannedSince) {
    devices();
    team_of({kBob, kCarol});
    const auto carols = carol().device_id();
    remove_device(b(), carols);
    if (HasFatalFailure()) return;
    (void)round(a2());
    auto waiting = entry(a2(), team);
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(waiting->re_add.contains(kCarol));
    auto banned = a2().ban_from_team(team, kCarol, true);
    ASSERT_TRUE(banned.ok()) << banned.error().to_string();
    const auto epoch = [&] {
        return a2().lock()->device.conversation(wexa_base::unhex(team).value())->epoch();
    };
    const auto before = epoch();
    clock_.advance_ms(15'000);
    (void)round(a2());
    EXPECT_FALSE(has_account(members(a2(), team), kCarol));
    EXPECT_EQ(epoch(), before);
    EXPECT_FALSE(entry(a2(), team));
}

// While bob's change waits to be undone, carol, a guest, removes bob: not the undo, but a change of
// her own, judged and undone with bob's.
TEST_F(PoliceHome, AGuestRemovingAnOffendersDeviceIsJudged) {
    devices();
    team_of({kBob, kCarol});
    {
        auto g = a1().lock();
        ASSERT_TRUE(g->append(team, Op{Op::Role{kCarol, TeamRole::guest}}).ok());
    }
    settle(all());
    const std::string second = a2().device_id(), bob = b().device_id();
    remove_device(b(), second);
    if (HasFatalFailure()) return;
    (void)round(carol());
    auto waiting = entry(carol(), team);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->offender, kBob);
    remove_device(carol(), bob);
    if (HasFatalFailure()) return;

    (void)round(a1());
    const auto said = lines(a1(), team);
    EXPECT_EQ(std::count(said.begin(), said.end(),
                         "carol@wexa.test tried an unauthorised change: removing bob@wexa.test"),
              1);
    settle(all());
    clock_.advance_ms(1'000);  // past a retry of the undo that lost its epoch to carol's commit
    settle(all());
    const auto now = members(a1(), team);
    EXPECT_TRUE(has_device(now, bob));
    EXPECT_TRUE(has_device(now, second));
    EXPECT_FALSE(entry(a1(), team));
}

TEST_F(PoliceHome, TheElectedDeviceUndoesAtOnceAndTheOthersSeeItDone) {
    bob_adds_carol();
    if (HasFatalFailure()) return;

    // alice's second device is not the elected one: it reports and waits.
    auto seen = kinds(round(a2()));
    EXPECT_TRUE(has_kinds_in_order(seen, {"alert", "settings"}));
    EXPECT_EQ(lines(a2(), team).back(),
              "bob@wexa.test tried an unauthorised change: adding carol@wexa.test (only admins may invite)");
    auto waiting = entry(a2(), team);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->due, clock_.now_ms() + 15'000);
    auto rows = actions(a2(), team);
    EXPECT_TRUE(has_kinds_in_order(rows, {"member_added", "unauthorised"}));
    clock_.advance_ms(14'999);
    (void)round(a2());
    EXPECT_TRUE(has_account(members(a2(), team), kCarol));

    // The laptop is: carol's devices go in the same round.
    (void)round(a1());
    EXPECT_FALSE(has_account(members(a1(), team), kCarol));
    EXPECT_FALSE(entry(a1(), team));

    // Its commit reaches the second device as the undo, which ends the waiting entry.
    seen = kinds(round(a2()));
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), "alert") == seen.end());
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), "settings") != seen.end());
    EXPECT_FALSE(entry(a2(), team));
    EXPECT_EQ(lines(a2(), team).back(), "Restored after an unauthorised change");
    auto g = a2().lock();
    const auto& last = g->teams.log.audit[team].back();
    EXPECT_EQ(last.action, "recovered");
    EXPECT_EQ(last.detail, "undid bob@wexa.test's change");
}

TEST_F(PoliceHome, OthersTakeOverAfterFifteenSeconds) {
    bob_adds_carol();
    if (HasFatalFailure()) return;
    (void)round(a2());
    ASSERT_TRUE(entry(a2(), team));
    clock_.advance_ms(15'000);
    (void)round(a2());
    EXPECT_FALSE(has_account(members(a2(), team), kCarol));
    EXPECT_FALSE(entry(a2(), team));

    // The elected device, late, loses the race to the commit already made and then sees it done.
    testing::LogLines warned("wexa_client::team_log");
    settle({&c[0]});
    EXPECT_EQ(warned.count("recovery in " + team + ": conflict"), 1u);
    EXPECT_FALSE(entry(a1(), team));
    EXPECT_FALSE(has_account(members(a1(), team), kCarol));
}

TEST_F(PoliceHome, AConflictRetriesAfterOneSecond) {
    bob_adds_carol();
    if (HasFatalFailure()) return;
    server().set_fault(std::string(kSend), wexa_home::Fault{.status = 409, .body = "{}", .times = 1});
    (void)round(a1());
    auto waiting = entry(a1(), team);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->tries, 1);
    EXPECT_EQ(waiting->due, clock_.now_ms() + 1'000);
    clock_.advance_ms(999);
    (void)round(a1());
    EXPECT_TRUE(has_account(members(a1(), team), kCarol));
    clock_.advance_ms(1);
    (void)round(a1());
    EXPECT_FALSE(has_account(members(a1(), team), kCarol));
    EXPECT_FALSE(entry(a1(), team));
}

TEST_F(PoliceHome, ALeaverAddedAgainIsProtectedAndALostWelcomeIsRetried) {
    devices();
    team_of({kBob, kCarol});
    ASSERT_TRUE(carol().leave(team).ok());
    settle(all());
    EXPECT_FALSE(has_account(members(a1(), team), kCarol));
    {
        auto g = a1().lock();
        ASSERT_TRUE(g->add_members(team, {kCarol}).ok());
    }
    settle(all());
    {
        auto g = a2().lock();
        EXPECT_FALSE(g->teams.log.left.contains(team));
    }
    {
        auto g = b().lock();
        ASSERT_TRUE(g->remove_members_once(team, {kCarol}).ok());
    }
    // The undo's commit goes through; the Welcome after it does not.
    server().set_fault(std::string(kSend), wexa_home::Fault{.status = 500, .times = 1, .skip = 1});
    (void)round(a1());
    server().clear_faults();
    const auto said = lines(a1(), team);
    EXPECT_EQ(std::count(said.begin(), said.end(),
                         "bob@wexa.test tried an unauthorised change: removing carol@wexa.test"),
              1);
    EXPECT_TRUE(has_account(members(a1(), team), kCarol));
    {
        auto g = a1().lock();
        EXPECT_EQ(g->rich.lost_welcomes.size(), 1u);
        ASSERT_TRUE(g->teams.log.recover.contains(team));
        EXPECT_EQ(g->teams.log.recover.at(team).tries, 1);
    }
    settle(all());
    {
        auto g = carol().lock();
        ASSERT_TRUE(g->conversations.contains(team));
        EXPECT_TRUE(g->conversations.at(team).active);
    }
    clock_.advance_ms(15'000);
    (void)round(a1());
    EXPECT_FALSE(entry(a1(), team));
}

// bob's add reaches the home before its Welcome, and alice's undo between them: carol's inbox holds
// the undo, then the Welcome and bob's greeting, with a restart of carol after the undo. She reads
// the undo once she has joined and is out, the workspace gone from her list.
TEST_F(PoliceHome, AnUndoThatOvertakesTheWelcomeIsReadAfterIt) {
    devices();
    team_of({kBob});
    invite_by_admins();
    settle(all());
    server().set_fault(std::string(kSend), wexa_home::Fault{.status = 500, .times = 1, .skip = 1});
    {
        auto g = b().lock();
        EXPECT_FALSE(g->add_members(team, {kCarol}).ok());
        ASSERT_EQ(g->rich.lost_welcomes.size(), 1u);
    }
    server().clear_faults();
    (void)round(a1());
    ASSERT_FALSE(has_account(members(a1(), team), kCarol));
    (void)round(carol());
    EXPECT_TRUE(carol().conversations().empty());
    c.erase(c.begin() + 2);
    c.insert(c.begin() + 2, restart(2));
    {
        // The Welcome goes again and the greeting after it, before bob reads the undo.
        auto g = b().lock();
        (void)g->welcome_step();
        ASSERT_TRUE(g->rich.lost_welcomes.empty());
        auto group = g->device.conversation(wexa_base::unhex(team).value());
        ASSERT_TRUE(group.ok());
        ASSERT_TRUE(announce::greet_newcomers(*g, team, *group).ok());
    }

    (void)round(carol());
    EXPECT_TRUE(carol().teams().empty());
    EXPECT_TRUE(members(carol(), team).empty());
    {
        auto g = carol().lock();
        auto conv = g->conversations.find(team);
        EXPECT_TRUE(conv == g->conversations.end() || !conv->second.active);
    }
    settle(all());
    EXPECT_TRUE(carol().teams().empty());
    EXPECT_FALSE(has_account(members(b(), team), kCarol));
}

// bob, a member turned hostile, fills carol's keep for the group alice is adding her to, and for
// another: it is bounded, and once the Welcome comes what was kept is read like a live message, and
// refused.
TEST_F(PoliceHome, KeptMessagesAreBoundedAndReadThroughTheLiveChecks) {
    devices();
    team_of({kBob});
    server().set_fault(std::string(kSend), wexa_home::Fault{.status = 500, .times = 1, .skip = 1});
    {
        auto g = a1().lock();
        EXPECT_FALSE(g->add_members(team, {kCarol}).ok());
    }
    server().clear_faults();
    const wexa_base::Bytes gid = wexa_base::unhex(team).value(), other(32, 0xee);
    const std::uint64_t epoch = [&] {
        auto g = a1().lock();
        return g->device.conversation(gid)->epoch();
    }();
    // A commit of carol's coming epoch in the group's name, from nobody's keys.
    const auto forged = [&](const wexa_base::Bytes& group, std::uint8_t n) {
        return wexa_mls::encode(
            wexa_mls::MlsMessage{wexa_mls::kMls10, wexa_mls::PrivateMessage{group,
                                                                            epoch,
                                                                            wexa_mls::ContentType::Commit,
                                                                            {},
                                                                            wexa_base::Bytes(16, n),
                                                                            wexa_base::Bytes(64, n)}});
    };
    {
        auto g = b().lock();
        for (std::size_t i = 0; i <= early::kPerGroup; ++i)
            ASSERT_TRUE(g->api.send({carol().device_id()}, forged(gid, static_cast<std::uint8_t>(i))).ok());
        ASSERT_TRUE(g->api.send({carol().device_id()}, forged(other, 0)).ok());
    }
    testing::LogLines said("wexa_client::sync");
    (void)round(carol());
    {
        // The flood cost bob alone: his share is full, so his last two went.
        auto g = carol().lock();
        ASSERT_EQ(g->rich.early.count(team), 1u);
        const auto& kept = g->rich.early.at(team);
        ASSERT_EQ(kept.size(), early::kPerGroup);
        EXPECT_EQ(kept.front().message, wexa_base::b64(forged(gid, 0)));
        EXPECT_EQ(kept.front().from, b().device_id());
        EXPECT_FALSE(g->rich.early.contains(wexa_base::hex(other)));
        EXPECT_EQ(g->early_dropped, 2u);
        EXPECT_TRUE(g->conversations.empty());
    }

    // alice's round sends the workspace's settings to the new roster, then the Welcome again: that
    // real message pushes out bob's newest forged one and is read after the Welcome.
    (void)round(a1());
    (void)round(carol());
    EXPECT_EQ(said.count("early messages: 2 dropped over their sender's or group's bounds"), 1u);
    EXPECT_EQ(said.count("conversation " + team + ": 1 early message(s) read after its Welcome, " +
                         std::to_string(early::kPerGroup - 1) + " refused, 0 left"),
              1u);
    const auto teams = carol().teams();
    ASSERT_EQ(teams.size(), 1u);
    EXPECT_EQ(teams[0].id, team);
    settle(all());
    EXPECT_EQ(members(carol(), team), members(a1(), team));
    EXPECT_TRUE(has_account(members(a1(), team), kCarol));
    auto g = carol().lock();
    EXPECT_TRUE(g->conversations.at(team).active);
    EXPECT_FALSE(g->rich.early.contains(team));
    // bob's message for the other group came when his share was full.
    EXPECT_FALSE(g->rich.early.contains(wexa_base::hex(other)));
}

TEST_F(PoliceHome, TheLogGoesOutOncePerRoster) {
    c = sign_in({"alice", "bob", "carol"});
    ASSERT_EQ(c.size(), 3u);
    team = make_team(c[0], {kBob});
    settle({&c[0], &c[1]});
    auto sent_roster = [&](const Client& d) {
        auto g = d.lock();
        auto it = g->teams.log.log_sent_roster.find(team);
        return it == g->teams.log.log_sent_roster.end() ? std::string() : it->second;
    };
    const std::string digest = [&] {
        auto g = c[0].lock();
        return workspace::devices_digest(*g->device.conversation(wexa_base::unhex(team).value()));
    }();
    EXPECT_EQ(sent_roster(c[0]), digest);
    EXPECT_EQ(sent_roster(c[1]), digest);
    const std::size_t idle = sends();
    settle({&c[0], &c[1]});
    EXPECT_EQ(sends(), idle);

    {
        auto g = c[0].lock();
        ASSERT_TRUE(g->add_members(team, {kCarol}).ok());
    }
    settle({&c[1], &c[2]});
    wexa_home::Fault down;
    down.status = 500;
    server().set_fault(std::string(kSend), down);
    server().set_fault(std::string(kSealed), down);
    (void)c[0].sync(0);
    (void)c[0].sync(0);
    EXPECT_EQ(sent_roster(c[0]), digest);
    server().clear_faults();
    (void)round(c[0]);
    EXPECT_NE(sent_roster(c[0]), digest);
    settle({&c[1], &c[2]});
    EXPECT_EQ(sent_roster(c[1]), sent_roster(c[0]));
    EXPECT_EQ(log_of(c[2], team).chain, log_of(c[0], team).chain);

    // A team whose chain is empty is never sent.
    std::string bare;
    {
        auto g = c[0].lock();
        auto made = g->start_with_id({kBob}, "Bare", std::nullopt,
                                     workspace::MetaChange{.kind = workspace::ConvKind::team});
        ASSERT_TRUE(made.ok());
        bare = *made;
        g->teams.log.logs[bare];
    }
    (void)round(c[0]);
    auto g = c[0].lock();
    EXPECT_FALSE(g->teams.log.log_sent_roster.contains(bare));
}

TEST_F(PoliceHome, Scenario) {
    devices();
    team_of({kBob, kCarol});
    {
        auto g = a1().lock();
        ASSERT_TRUE(g->append(team, Op{Op::Role{kBob, TeamRole::admin}}).ok());
    }
    settle(all());

    // Two admins change carol's role at once; every device ends on one chain.
    {
        auto g = a1().lock();
        ASSERT_TRUE(g->append(team, Op{Op::Role{kCarol, TeamRole::admin}}).ok());
    }
    {
        auto g = b().lock();
        ASSERT_TRUE(g->append(team, Op{Op::Role{kCarol, TeamRole::guest}}).ok());
    }
    settle(all(), 4);
    const auto chain = log_of(a1(), team).chain;
    for (const auto* d : all()) EXPECT_EQ(log_of(*d, team).chain, chain) << d->device_id();

    // carol's device lost the log but its genesis; the next record makes it ask, once, and catch up.
    clock_.advance_ms(60'000);  // past any request of the rounds above
    {
        auto g = carol().lock();
        auto& log = g->teams.log.logs[team];
        team_log::TeamLog kept;
        kept.recs.emplace(log.chain[0], log.recs.at(log.chain[0]));
        kept.rebuild();
        log = kept;
    }
    {
        auto g = a1().lock();
        ASSERT_TRUE(g->append(team, Op{Op::Ban{"eve@wexa.test", true}}).ok());
    }
    settle(all(), 4);
    EXPECT_EQ(log_of(carol(), team).chain, log_of(a1(), team).chain);
    {
        auto g = carol().lock();
        EXPECT_EQ(g->teams.log.wanted.at(team), clock_.now_ms());
    }

    // carol, demoted or not, may not remove bob, an admin: undone by the laptop, seen done on the other.
    const TeamRole carol_role = log_of(a1(), team).state.role(kCarol);
    ASSERT_NE(carol_role, TeamRole::owner);
    {
        auto g = carol().lock();
        ASSERT_TRUE(g->remove_members_once(team, {kBob}).ok());
    }
    (void)round(a2());
    ASSERT_TRUE(entry(a2(), team));
    settle(all(), 4);
    EXPECT_TRUE(has_account(members(a1(), team), kBob));
    for (const Client* d : {&c[0], &c[3]}) {
        EXPECT_FALSE(entry(*d, team)) << d->device_id();
        auto rows = actions(*d, team);
        EXPECT_EQ(std::count(rows.begin(), rows.end(), "recovered"), 1) << d->device_id();
    }
}

}  // namespace
}  // namespace wexa_client
