// Alice, bob and carol run a workspace on real devices; a change made without the right is undone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/tests/team_home.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"

namespace wexa_client {
namespace {

using team_log::Op;
using team_log::TeamRole;

const std::string kAlice = "alice@wexa.test", kBob = "bob@wexa.test", kCarol = "carol@wexa.test";

class TeamScenario : public testing::TeamHome {
  protected:
    // False covers three situations: the device has no record of the conversation, the record is
    // no longer active, or the account is not among its members.
    static bool member(const Client& c, const std::string& id, const std::string& account) {
        auto r = record(c, id);
        return r && r->active && std::find(r->members.begin(), r->members.end(), account) != r->members.end();
    }
    // Returns a copy because the lock ends with the function. The lookup uses find, so asking
    // about a team without a log gives an empty list and adds no entry.
    static std::vector<std::string> chain(const Client& c, const std::string& team) {
        auto g = c.lock();
        auto it = g->teams.log.logs.find(team);
        return it == g->teams.log.logs.end() ? std::vector<std::string>{} : it->second.chain;
    }
};

TEST_F(TeamScenario, AWorkspaceAndAnUnauthorisedRemoval) {
    auto c = sign_in({"alice", "bob", "carol"});
    ASSERT_EQ(c.size(), 3u);
    Client &a = c[0], &b = c[1], &carol = c[2];
    auto made = a.create_team("Design", "", {kBob});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    const std::string team = made->id, general = made->channels[0].id;
    settle(c);
    EXPECT_EQ(chain(b, team), chain(a, team));
    EXPECT_TRUE(member(b, general, kBob));

    // The fifth argument makes the first channel public and the second private. Carol is in
    // neither, which the checks after her invitation rely on.
    auto open = a.channel_in(team, "open", "", {kBob}, true, false);
    auto closed = a.channel_in(team, "closed", "", {kBob}, false, false);
    ASSERT_TRUE(open.ok() && closed.ok());
    ASSERT_TRUE(a.invite_to_team_as(team, {kCarol}, TeamRole::member).ok());
    // Bob needs this role for what follows: he removes carol and later invites her back after her
    // ban.
    ASSERT_TRUE(a.log_op(team, Op{Op::Role{kBob, TeamRole::admin}}).ok());
    settle(c);
    EXPECT_TRUE(member(carol, general, kCarol));
    // Joining the workspace brought carol into the general channel only; even the public channel
    // leaves no record on her device until she is added.
    EXPECT_FALSE(record(carol, *open));
    EXPECT_FALSE(record(carol, *closed));

    ASSERT_TRUE(b.remove_from_team(team, {kCarol}).ok());
    settle(c);
    EXPECT_FALSE(member(a, team, kCarol));
    ASSERT_TRUE(a.invite_to_team_as(team, {kCarol}, TeamRole::member).ok());
    ASSERT_TRUE(a.ban_from_team(team, kCarol, true).ok());
    settle(c);
    EXPECT_FALSE(member(a, team, kCarol));
    EXPECT_FALSE(member(a, general, kCarol));  // out of the workspace, out of its channels
    // An admin's invitation also lifts the ban, as the next checks show on alice's device.
    ASSERT_TRUE(b.invite_to_team_as(team, {kCarol}, TeamRole::member).ok());
    settle(c);
    EXPECT_FALSE(a.lock()->log_state(team)->bans.contains(kCarol));
    EXPECT_TRUE(member(a, team, kCarol));

    // Carol removes bob's devices through the MLS layer alone, as a client that skips the checks would.
    {
        auto g = carol.lock();
        auto group = g->device.conversation(*group_id_of(team)).value();
        std::vector<std::string> bobs;
        // Members are named account/device. Matching at position 0 with the slash included takes
        // all of bob's devices and no account whose name merely begins with his.
        for (const auto& d : group.members())
            if (d.rfind(kBob + "/", 0) == 0) bobs.push_back(d);
        auto commit = group.remove(g->device, bobs).value();
        // Carol is a plain member here, yet the home accepts the commit: it is the other devices
        // that judge it once they receive it.
        ASSERT_TRUE(g->sequenced_commit(group, team, commit, g->recipients(group)).ok());
    }
    settle(c, 4);
    const auto lines_a = lines(a, team);
    EXPECT_NE(std::find(lines_a.begin(), lines_a.end(),
                        "carol@wexa.test tried an unauthorised change: removing bob@wexa.test"),
              lines_a.end());
    EXPECT_TRUE(member(a, team, kBob));
    {
        // Bob's return must be finished, not just begun: no recovery is left waiting for the team,
        // and the audit shows exactly one, so the devices did not repeat it.
        auto g = a.lock();
        EXPECT_FALSE(g->teams.log.recover.contains(team));
        const auto rows = g->audit_of(team);
        EXPECT_EQ(
            std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.action == "recovered"; }),
            1);
    }
    // Alice's record listing bob is not enough; his own device must hold the workspace again too.
    EXPECT_TRUE(b.team_info(team));
}

}  // namespace
}  // namespace wexa_client
