// Creating workspaces and their channels against the test home.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/tests/team_home.hpp"

namespace wexa_client {
namespace {

using team_log::Allowed;
using team_log::TeamRole;

class TeamCreate : public testing::TeamHome {};

TEST_F(TeamCreate, ANewWorkspaceWithItsGeneral) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    Client &a = c[0], &b = c[1];
    auto made = a.create_team("  # Design  ", "   ", {"bob@wexa.test", "Alice@wexa.test"});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    const auto& info = *made;
    EXPECT_EQ(info.name, "Design");
    EXPECT_EQ(info.topic, "");
    EXPECT_EQ(info.role, TeamRole::owner);
    EXPECT_TRUE(info.enforced);
    EXPECT_EQ(info.members, (std::vector<std::string>{"alice@wexa.test", "bob@wexa.test"}));
    ASSERT_EQ(info.channels.size(), 1u);
    const auto& general = info.channels[0];
    EXPECT_EQ(general.name, "general");
    EXPECT_TRUE(general.public_ && general.default_ && general.joined);
    EXPECT_FALSE(general.archived);
    // The settings name general by its id, matching the default flag on the channel itself.
    EXPECT_EQ(info.settings.default_channels, std::vector<std::string>{general.id});
    EXPECT_EQ(info.settings.invite, Allowed::everyone);
    EXPECT_EQ(info.settings.create_public, Allowed::everyone);
    EXPECT_EQ(info.settings.create_private, Allowed::everyone);
    EXPECT_FALSE(info.settings.default_ttl || info.settings.icon);
    {
        // The guard lives only in this block, so the client is unlocked again before the next call
        // on it.
        auto g = a.lock();
        // The workspace is itself a conversation, stored under the team's id, and its channel
        // directory hangs off that entry.
        const auto& t = g->conversations.at(info.id);
        ASSERT_EQ(t.team_dir.size(), 1u);
        const auto& e = t.team_dir.begin()->second;
        EXPECT_EQ(e.id, general.id);
        EXPECT_TRUE(e.public_ && e.default_);
        EXPECT_FALSE(e.archived);
        // An empty topic is not stamped as a change, so the entry shows no topic was ever set.
        EXPECT_FALSE(t.meta_ts.contains("topic"));
        EXPECT_EQ(g->conversations.at(general.id).members, info.members);
        // The id: the creating device, its request key and the genesis nonce.
        const auto& log = g->teams.log.logs.at(info.id);
        // Creation leaves three records on the chain, with the genesis first.
        ASSERT_EQ(log.chain.size(), 3u);
        auto genesis = team_log::body_of(log.recs.at(log.chain[0])).value();
        const auto& op = std::get<team_log::Op::Genesis>(genesis.op.value);
        EXPECT_EQ(op.topic, "");
        EXPECT_EQ(op.nonce.size(), 32u);
        // The id can be recomputed from the genesis nonce and the creator's device and key. A
        // change to any of these inputs, or to how they are combined, gives a different id.
        EXPECT_EQ(wexa_base::hex(team_log::team_id_for(a.device_id(), g->api.key().public_b64(), op.nonce)),
                  info.id);
    }
    auto again = a.create_team("Design", "", {});
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    // Device, key and name are the same as before, so only a fresh nonce can set the two ids
    // apart.
    EXPECT_NE(again->id, info.id);
    // The creator is a member even when the list of invited people is empty.
    EXPECT_EQ(again->members, std::vector<std::string>{"alice@wexa.test"});
    ASSERT_EQ(again->channels.size(), 1u);
    EXPECT_TRUE(again->channels[0].joined);

    // Bob's device reads the whole team: the same chain and general.
    settle(c);
    auto bob_view = b.team_info(info.id);
    ASSERT_TRUE(bob_view);
    EXPECT_EQ(bob_view->role, TeamRole::member);
    EXPECT_TRUE(bob_view->enforced);
    {
        // Both clients are locked together so that the two logs are compared at one moment. The
        // chains must match record for record, in the same order.
        auto ga = a.lock();
        auto gb = b.lock();
        EXPECT_EQ(gb->teams.log.logs.at(info.id).chain, ga->teams.log.logs.at(info.id).chain);
        EXPECT_TRUE(gb->conversations.contains(general.id));
    }
}

TEST_F(TeamCreate, RefusalsCreateNothing) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    Client& a = c[0];
    // One malformed address refuses the whole request, even though the address before it is valid.
    EXPECT_EQ(a.create_team("Design", "", {"bob@wexa.test", "nobody"}).error().to_string(),
              "nobody is not user@home");
    // One character past the limit of 80; the topic below is likewise one past 250.
    EXPECT_EQ(a.create_team(std::string(81, 'x'), "", {}).error().to_string(), "names are 1..80 characters");
    EXPECT_EQ(a.create_team("x", std::string(251, 'y'), {}).error().to_string(),
              "topics are at most 250 characters");
    // None of the three refusals left a conversation behind, so a refused request leaves nothing
    // to undo.
    EXPECT_TRUE(a.conversations().empty());
}

TEST_F(TeamCreate, Channels) {
    auto c = sign_in({"alice", "bob", "carol"});
    ASSERT_EQ(c.size(), 3u);
    Client& a = c[0];
    auto made = a.create_team("Design", "", {"bob@wexa.test"});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    const std::string team = made->id;
    const std::vector<std::string> bob = {"bob@wexa.test"};
    EXPECT_EQ(a.channel_in(team, std::string(81, 'x'), "", bob, true, false).error().to_string(),
              "names are 1..80 characters");
    EXPECT_EQ(a.channel_in(team, "x", std::string(251, 'y'), bob, true, false).error().to_string(),
              "topics are at most 250 characters");
    EXPECT_EQ(a.channel_in(team, "x", "", {"bob"}, true, false).error().to_string(), "bob is not user@home");
    // An id of the same length as a real one, but matching no workspace.
    EXPECT_EQ(a.channel_in(std::string(32, 'f'), "x", "", bob, true, false).error().to_string(), "not found");
    // Carol has signed in but was never invited to the workspace, and a channel can only take
    // people who already belong to it.
    EXPECT_EQ(a.channel_in(team, "x", "", {"carol@wexa.test"}, true, false).error().to_string(),
              "carol@wexa.test is not in this workspace; invite them first");

    // A team timer reaches new channels; a private channel is registered, not listed.
    auto s = a.team_settings(team).value();
    // The current settings are read, changed in one field and written back, so the others keep
    // their values.
    s.default_ttl = 3600;
    ASSERT_TRUE(a.set_team_settings(team, s).ok());
    // The last two arguments are the public and default flags: this channel is neither, and the
    // later one is public but not default.
    auto priv = a.channel_in(team, "Secret", "", bob, false, false);
    ASSERT_TRUE(priv.ok()) << priv.error().to_string();
    {
        auto g = a.lock();
        EXPECT_EQ(g->conversations.at(*priv).ttl, 3600u);
        const auto& rules = g->log_state(team)->channels.at(*priv);
        EXPECT_FALSE(rules.public_);
        // A private channel's rules are in the team log, while the directory members read must not
        // reveal it.
        EXPECT_FALSE(g->conversations.at(team).team_dir.contains(*priv));
    }
    auto pub = a.channel_in(team, "Open", "about", {}, true, false);
    ASSERT_TRUE(pub.ok()) << pub.error().to_string();
    {
        auto g = a.lock();
        const auto& dir = g->conversations.at(team).team_dir;
        ASSERT_TRUE(dir.contains(*pub));
        EXPECT_FALSE(dir.at(*pub).default_);
    }
    EXPECT_EQ(a.channel_team(*pub).value(), team);
    // The workspace's own id is a known conversation but not a channel, so it gets a different
    // answer from the unknown id below.
    EXPECT_EQ(a.channel_team(team).error().to_string(), "that is not a channel of a workspace with roles");
    EXPECT_EQ(a.channel_team("ab").error().to_string(), "not found");
}

TEST_F(TeamCreate, AskingToJoin) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    Client &a = c[0], &b = c[1];
    auto made = a.create_team("Design", "", {"bob@wexa.test"});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    const std::string team = made->id, general = made->channels[0].id;
    // Neither channel names bob as a member, so he is outside both, while general took him in when
    // the workspace was made.
    auto open = a.channel_in(team, "open", "", {}, true, false);
    auto closed = a.channel_in(team, "closed", "", {}, false, false);
    ASSERT_TRUE(open.ok() && closed.ok());
    settle(c);
    // The rounds brought bob alice's directory; the checks below start from none and set it by hand.
    b.lock()->conversations.at(team).team_dir.clear();
    // Pending requests start empty too, so the later check after a failed send sees only what that
    // send left.
    b.lock()->teams.pending.clear();
    // Bob's copy of the directory, as a member's directory payload would bring it.
    auto listed = [&](const std::string& id, bool pub, bool archived) {
        team::DirEntry e;
        e.id = id;
        e.name = "x";
        e.public_ = pub;
        e.archived = archived;
        e.ts = 1;
        // The guard is a temporary released at the end of this statement, so b can be called
        // straight afterwards.
        b.lock()->conversations.at(team).team_dir[id] = e;
    };
    // Alice did create this channel as public, but bob's emptied directory has no entry for it,
    // and his own copy decides.
    EXPECT_EQ(b.join_team_channel(team, *open).error().to_string(),
              "that is not a public channel of this workspace");
    listed(*open, true, false);
    // This entry is both private and archived; the answer is the one for private channels.
    listed(*closed, false, true);
    EXPECT_EQ(b.join_team_channel(team, *closed).error().to_string(),
              "that channel is private: a member has to add you");
    // Already in: nothing to ask.
    const auto sends = requests_to("POST /v1/send") + requests_to("POST /v1/sealed/send");
    // Both send routes are counted, so the unchanged sum shows that no request left by either.
    ASSERT_TRUE(b.join_team_channel(team, general).ok());
    EXPECT_EQ(requests_to("POST /v1/send") + requests_to("POST /v1/sealed/send"), sends);
    // A failed send records nothing; two requests keep the second time.
    server().set_fault("POST /v1/sealed/send", wexa_home::Fault{.status = 503});
    // Both routes fail, so the request cannot get out whichever one it takes.
    server().set_fault("POST /v1/send", wexa_home::Fault{.status = 503});
    EXPECT_FALSE(b.join_team_channel(team, *open).ok());
    // A request is noted as pending only once its send has succeeded; otherwise bob would seem to
    // be waiting on something nobody received.
    EXPECT_TRUE(b.lock()->teams.pending.empty());
    server().clear_faults();
    ASSERT_TRUE(b.join_team_channel(team, *open).ok());
    // The old time makes the second request's stamp visibly newer, even if both requests were made
    // at the same clock reading.
    b.lock()->teams.pending.at(*open).ts = 5;  // as if asked long ago
    ASSERT_TRUE(b.join_team_channel(team, *open).ok());
    EXPECT_GT(b.lock()->teams.pending.at(*open).ts, 5u);
    // The entry is keyed by channel id and carries the team, so asking again updates it instead of
    // adding another.
    EXPECT_EQ(b.lock()->teams.pending.at(*open).team, team);
    EXPECT_TRUE(b.team_info(team)->channels.size() >= 2);

    // Who may post is for channel admins; a guest asks for nothing.
    team_log::Op::Channel posting;
    // Bob is still a plain member here, with no admin role in the channel or the workspace, so the
    // log rules turn his change down.
    posting.id = general;
    posting.posting = Allowed::admins;
    EXPECT_EQ(b.log_op(team, team_log::Op{posting}).error().to_string(),
              "security: not allowed: a channel settings change (channel or workspace admins only)");
    ASSERT_TRUE(a.log_op(team, team_log::Op{team_log::Op::Role{"bob@wexa.test", TeamRole::guest}}).ok());
    // These rounds carry the role change to bob's device before he asks again.
    settle(c);
    // The same call succeeded while he was a member; only his role has changed since.
    EXPECT_EQ(b.join_team_channel(team, *open).error().to_string(),
              "security: guests join channels only when someone adds them");
}

}  // namespace
}  // namespace wexa_client
