// Inviting with roles, removing, banning, roles, transfer and leaving, against the test home.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/tests/conv_test_util.hpp"
#include "wexa-client/tests/team_home.hpp"
#include "wexa-crypto/src/hash.hpp"

namespace wexa_client {
namespace {

using team_log::Op;
using team_log::TeamRole;

const std::string kAlice = "alice@wexa.test", kBob = "bob@wexa.test", kCarol = "carol@wexa.test";

class TeamMembers : public testing::TeamHome {
  protected:
    wexa_home::Config home_config() override {
        auto c = TeamHome::home_config();
        auto digest = wexa_base::hex(wexa_crypto::sha256(wexa_base::as_bytes(kUserPassword)));
        c.accounts.push_back({"dave", 103, digest, std::nullopt});  // never signs in
        return c;
    }
    static std::size_t chain_of(const Client& c, const std::string& team) {
        auto g = c.lock();
        auto it = g->teams.log.logs.find(team);
        return it == g->teams.log.logs.end() ? 0 : it->second.chain.size();
    }
    static TeamRole role_of(const Client& c, const std::string& team, const std::string& account) {
        auto g = c.lock();
        return g->log_state(team)->role(account);
    }
    static bool in_team(const Client& c, const std::string& team, const std::string& account) {
        auto r = record(c, team);
        return r && std::find(r->members.begin(), r->members.end(), account) != r->members.end();
    }
};

TEST_F(TeamMembers, InviteRemoveBan) {
    auto c = sign_in({"alice", "bob", "carol"});
    ASSERT_EQ(c.size(), 3u);
    Client &a = c[0], &b = c[1];
    auto made = a.create_team("Design", "", {kBob});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    const std::string team = made->id, general = made->channels[0].id;
    settle(c);

    // Refusals that change nothing, the membership test first.
    EXPECT_EQ(b.invite_to_team_as(team, {kAlice, kBob}, TeamRole::admin).error().to_string(),
              "they are all in this workspace already");
    EXPECT_EQ(a.invite_to_team_as(team, {kCarol}, TeamRole::owner).error().to_string(),
              "invite as admin, then transfer ownership");
    EXPECT_EQ(b.invite_to_team_as(team, {kCarol}, TeamRole::admin).error().to_string(),
              "security: you may not give that role");
    EXPECT_EQ(a.invite_to_team_as(team, {"nobody"}, TeamRole::member).error().to_string(),
              "nobody is not user@home");

    // No device: refused, but a guest's role operation stays.
    const auto before = chain_of(a, team);
    EXPECT_EQ(a.invite_to_team_as(team, {"dave@wexa.test"}, TeamRole::guest).error().to_string(),
              "nobody new to add (not on WEXA yet, or out of keys)");
    EXPECT_EQ(chain_of(a, team), before + 1);
    EXPECT_EQ(role_of(a, team, "dave@wexa.test"), TeamRole::guest);

    // A guest joins no channel.
    ASSERT_TRUE(a.invite_to_team_as(team, {kCarol}, TeamRole::guest).ok());
    EXPECT_TRUE(in_team(a, team, kCarol));
    EXPECT_EQ(role_of(a, team, kCarol), TeamRole::guest);
    auto gen = record(a, general);
    EXPECT_EQ(std::find(gen->members.begin(), gen->members.end(), kCarol), gen->members.end());
    ASSERT_TRUE(a.remove_from_team(team, {kCarol}).ok());

    // Typed twice, invited once; lands in the default channel.
    ASSERT_TRUE(a.invite_to_team_as(team, {" Carol@wexa.test", kCarol}, TeamRole::member).ok());
    EXPECT_EQ(lines(a, team).back(), "You added carol@wexa.test");
    EXPECT_TRUE(in_team(a, team, kCarol));
    EXPECT_EQ(role_of(a, team, kCarol), TeamRole::member);
    gen = record(a, general);
    EXPECT_NE(std::find(gen->members.begin(), gen->members.end(), kCarol), gen->members.end());

    // Removing oneself is a rule refusal with roles.
    EXPECT_EQ(a.remove_from_team(team, {kAlice}).error().to_string(),
              "security: you may not remove alice@wexa.test (admins remove people below their own role)");
    ASSERT_TRUE(a.remove_from_team(team, {kCarol}).ok());
    EXPECT_FALSE(in_team(a, team, kCarol));
    gen = record(a, general);
    EXPECT_EQ(std::find(gen->members.begin(), gen->members.end(), kCarol), gen->members.end());
    EXPECT_EQ(lines(a, general).back(), "You removed carol@wexa.test");

    // A ban of a non-member only appends; the banned account cannot be invited by a member.
    ASSERT_TRUE(a.ban_from_team(team, kCarol, true).ok());
    settle(c);
    const auto banned_at = chain_of(b, team);
    EXPECT_EQ(b.invite_to_team_as(team, {kCarol}, TeamRole::member).error().to_string(),
              "security: carol@wexa.test is banned from this workspace");
    EXPECT_EQ(chain_of(b, team), banned_at);
    // An admin's invitation lifts the ban, then adds.
    ASSERT_TRUE(a.invite_to_team_as(team, {kCarol}, TeamRole::member).ok());
    {
        auto g = a.lock();
        EXPECT_FALSE(g->log_state(team)->bans.contains(kCarol));
    }
    EXPECT_TRUE(in_team(a, team, kCarol));
    // Banning a member removes all of its devices in one commit, and from every channel: bob's
    // channel, which alice is not in, is cleaned by bob's device, its only channel admin.
    settle(c);
    ASSERT_TRUE(record(c[2], general));
    // Lines from the team group's commits: who committed the addition.
    const auto has_line = [&](const Client& x, const std::string& line) {
        const auto l = lines(x, team);
        return std::find(l.begin(), l.end(), line) != l.end();
    };
    EXPECT_TRUE(has_line(c[2], "Invited by alice@wexa.test"));
    EXPECT_TRUE(has_line(b, "alice@wexa.test added carol@wexa.test"));
    auto side = b.channel_in(team, "side", "", {kCarol}, false, false);
    ASSERT_TRUE(side.ok()) << side.error().to_string();
    settle(c);
    ASSERT_TRUE(record(c[2], *side));
    EXPECT_FALSE(record(a, *side));
    ASSERT_TRUE(a.ban_from_team(team, kCarol, true).ok());
    EXPECT_FALSE(in_team(a, team, kCarol));
    {
        auto g = a.lock();
        EXPECT_TRUE(g->log_state(team)->bans.contains(kCarol));
        auto group = g->device.conversation(*group_id_of(general));
        ASSERT_TRUE(group.ok());
        for (const auto& d : group->members()) EXPECT_FALSE(d.starts_with("carol@")) << d;
    }
    settle(c);
    EXPECT_TRUE(has_line(b, "alice@wexa.test removed carol@wexa.test"));
    {
        auto g = b.lock();
        for (const auto& channel : {general, *side}) {
            auto group = g->device.conversation(*group_id_of(channel));
            ASSERT_TRUE(group.ok());
            for (const auto& d : group->members())
                EXPECT_FALSE(d.starts_with("carol@")) << channel << " " << d;
        }
    }
    const auto side_lines = lines(b, *side);
    ASSERT_FALSE(side_lines.empty());
    EXPECT_EQ(side_lines.back(), "You removed carol@wexa.test");
    ASSERT_TRUE(b.send_text(general, "after the ban").ok());
    ASSERT_TRUE(b.send_text(*side, "after the ban").ok());
    settle(c);
    {
        auto g = c[2].lock();
        for (const auto& channel : {general, *side})
            for (const auto& m : g->messages[channel]) EXPECT_NE(m.body, "after the ban") << channel;
    }
    for (const auto& channel : {general, *side})
        for (const auto& l : lines(b, channel)) EXPECT_EQ(l.find("unauthorised"), std::string::npos) << l;
    EXPECT_EQ(b.ban_from_team(team, "bob", true).error().to_string(), "bob is not user@home");
}

TEST_F(TeamMembers, ReinvitingAFormerAdminAppendsNoRoleItCannotGive) {
    auto c = sign_in({"alice", "bob", "carol"});
    ASSERT_EQ(c.size(), 3u);
    Client &a = c[0], &b = c[1];
    auto made = a.create_team("Design", "", {kBob, kCarol});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    const std::string team = made->id;
    ASSERT_TRUE(a.log_op(team, Op{Op::Role{kCarol, TeamRole::admin}}).ok());
    ASSERT_TRUE(a.remove_from_team(team, {kCarol}).ok());
    settle(c);
    const auto before = chain_of(b, team);
    ASSERT_TRUE(b.invite_to_team_as(team, {kCarol}, TeamRole::member).ok());
    EXPECT_EQ(chain_of(b, team), before);
    settle(c);
    EXPECT_EQ(role_of(a, team, kCarol), TeamRole::admin);
    for (const auto& l : lines(a, team)) EXPECT_EQ(l.find("unauthorised"), std::string::npos) << l;
}

// A ban of an admin takes her role and her channel seats in the same payload, so devices that do not
// read a ban as the end of every right refuse her records too.
TEST_F(TeamMembers, BanningAnAdminTakesHerRoleAndSeats) {
    auto c = sign_in({"alice", "bob", "carol"});
    ASSERT_EQ(c.size(), 3u);
    Client &a = c[0], &b = c[1], &carol = c[2];
    auto made = a.create_team("Design", "", {kBob, kCarol});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    const std::string team = made->id;
    ASSERT_TRUE(a.log_op(team, Op{Op::Role{kCarol, TeamRole::admin}}).ok());
    settle(c);
    auto side = carol.channel_in(team, "side", "", {kBob}, false, false);
    ASSERT_TRUE(side.ok()) << side.error().to_string();
    settle(c);
    const auto before = chain_of(a, team);
    ASSERT_TRUE(a.ban_from_team(team, kCarol, true).ok());
    EXPECT_EQ(chain_of(a, team), before + 3);
    settle(c);
    for (const Client* x : {&a, &b}) {
        auto g = x->lock();
        const auto* s = g->log_state(team);
        EXPECT_TRUE(s->bans.contains(kCarol));
        EXPECT_EQ(s->role(kCarol), TeamRole::member);
        EXPECT_FALSE(s->channel_admin(*side, kCarol));
    }
}

TEST_F(TeamMembers, AWelcomeThatFailsOnceStillArrives) {
    auto c = sign_in({"alice", "carol"});
    ASSERT_EQ(c.size(), 2u);
    Client &a = c[0], &carol = c[1];
    auto made = a.create_team("Design", "", {});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    const std::string team = made->id;
    // The commit goes out; its Welcome does not.
    server().set_fault("POST /v1/send", wexa_home::Fault{.status = 503, .times = 1, .skip = 1});
    EXPECT_FALSE(a.invite_to_team_as(team, {kCarol}, TeamRole::member).ok());
    server().clear_faults();
    EXPECT_EQ(a.lock()->rich.lost_welcomes.size(), 1u);
    settle(c);
    EXPECT_TRUE(a.lock()->rich.lost_welcomes.empty());
    EXPECT_TRUE(record(carol, team));
}

// The add to the default channel that an invitation owes fails: a later round of the inviting device
// adds her there.
TEST_F(TeamMembers, AnOwedAddToADefaultChannelIsMadeLater) {
    auto c = sign_in({"alice", "bob", "carol"});
    ASSERT_EQ(c.size(), 3u);
    Client& a = c[0];
    auto made = a.create_team("Design", "", {kBob});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    const std::string team = made->id, general = made->channels[0].id;
    settle(c);
    // The channel's commit, after the workspace's, its Welcome and the settings for the newcomer.
    server().set_fault("POST /v1/send", wexa_home::Fault{.status = 503, .times = 1, .skip = 3});
    ASSERT_TRUE(a.invite_to_team_as(team, {kCarol}, TeamRole::member).ok());
    server().clear_faults();
    ASSERT_TRUE(in_team(a, team, kCarol));
    auto gen = record(a, general);
    ASSERT_TRUE(gen);
    EXPECT_EQ(std::find(gen->members.begin(), gen->members.end(), kCarol), gen->members.end());
    EXPECT_TRUE(a.lock()->teams.removals[team].owed.at(general).contains(kCarol));
    settle(c);
    gen = record(a, general);
    ASSERT_TRUE(gen);
    EXPECT_NE(std::find(gen->members.begin(), gen->members.end(), kCarol), gen->members.end());
    EXPECT_TRUE(record(c[2], general));
    EXPECT_FALSE(a.lock()->teams.removals.contains(team));
}

TEST_F(TeamMembers, RolesTransferAndLeaving) {
    auto c = sign_in({"alice", "bob", "carol"});
    ASSERT_EQ(c.size(), 3u);
    Client &a = c[0], &b = c[1];
    auto made = a.create_team("Design", "", {kBob, kCarol});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    const std::string team = made->id, general = made->channels[0].id;
    settle(c);
    EXPECT_EQ(b.log_op(team, Op{Op::Role{kCarol, TeamRole::admin}}).error().to_string(),
              "security: not allowed: a role change (admins only)");
    // A non-member gets a role when the rules allow it; member removes the entry.
    ASSERT_TRUE(a.log_op(team, Op{Op::Role{"dave@wexa.test", TeamRole::admin}}).ok());
    EXPECT_EQ(role_of(a, team, "dave@wexa.test"), TeamRole::admin);
    ASSERT_TRUE(a.log_op(team, Op{Op::Role{"dave@wexa.test", TeamRole::member}}).ok());
    EXPECT_FALSE(a.lock()->log_state(team)->roles.contains("dave@wexa.test"));

    EXPECT_EQ(a.transfer_team_ownership(team, "dave@wexa.test").error().to_string(),
              "dave@wexa.test is not in this workspace");
    EXPECT_EQ(a.leave_team(team, true).error().to_string(),
              "you are the only owner: transfer ownership before leaving");
    ASSERT_TRUE(a.transfer_team_ownership(team, kBob).ok());
    EXPECT_EQ(role_of(a, team, kAlice), TeamRole::admin);
    EXPECT_EQ(role_of(a, team, kBob), TeamRole::owner);
    // bob's device signs below the transfer as soon as it sees it, so no late sibling of alice's
    // undoes it; once, and without a line.
    settle(c);
    settle(c);
    {
        auto g = a.lock();
        const auto& log = g->teams.log.logs.at(team);
        const auto top = team_log::body_of(log.recs.at(log.chain.back()));
        ASSERT_TRUE(top);
        EXPECT_EQ(team_log::signer_account(*top), kBob);
        EXPECT_EQ(top->op, Op{Op::Set{}});
        const auto transfer = team_log::body_of(log.recs.at(log.chain[log.chain.size() - 2]));
        EXPECT_TRUE(std::holds_alternative<Op::Transfer>(transfer->op.value));
    }
    for (const auto& l : lines(a, team)) EXPECT_NE(l, "bob@wexa.test ") << l;

    // Leaving keeps the channels when asked, and forgets the team's data.
    {
        auto g = a.lock();
        g->teams.pending["0000000000000000000000000000000a"] = {team, 1};
        g->teams.sent_own[team] = "x";
    }
    ASSERT_TRUE(a.leave_team(team, false).ok());
    {
        auto g = a.lock();
        EXPECT_FALSE(g->conversations.contains(team));
        EXPECT_TRUE(g->conversations.contains(general));
        EXPECT_FALSE(g->teams.log.logs.contains(team));
        EXPECT_TRUE(g->teams.pending.empty());
        EXPECT_FALSE(g->teams.sent_own.contains(team));
    }
    EXPECT_EQ(a.leave_team(team, false).error().to_string(), "not found");
    // The owner alone may leave.
    auto solo = b.create_team("Solo", "", {});
    ASSERT_TRUE(solo.ok());
    ASSERT_TRUE(b.leave_team(solo->id, true).ok());
    EXPECT_FALSE(record(b, solo->channels[0].id));

    // A leave that fails keeps the team's data; a channel that cannot be left is logged and skipped.
    auto kept = b.create_team("Kept", "", {});
    ASSERT_TRUE(kept.ok());
    b.lock()->teams.pending["0000000000000000000000000000000b"] = {kept->id, 1};
    testing::LogLines warnings("wexa_client::team");
    b.lock()->closed = true;  // every save refuses from here on
    EXPECT_FALSE(b.leave_team(kept->id, true).ok());
    EXPECT_EQ(warnings.count("team: leaving a channel: "), 1u);
    auto g = b.lock();
    EXPECT_TRUE(g->teams.log.logs.contains(kept->id));
    EXPECT_EQ(g->teams.pending.size(), 1u);
}

}  // namespace
}  // namespace wexa_client
