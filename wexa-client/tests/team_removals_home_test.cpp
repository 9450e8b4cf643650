// Removals from a workspace reach every channel of it, whatever fails on the way, against the test home
// on a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/tests/clocked_home.hpp"
#include "wexa-client/tests/team_home.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-crypto/src/hash.hpp"

namespace wexa_client {
namespace {

using team_log::Op;
using team_log::TeamRole;

const std::string kAlice = "alice@wexa.test", kBob = "bob@wexa.test", kCarol = "carol@wexa.test",
                  kDave = "dave@wexa.test";

class TeamRemovals : public testing::ClockedHomeClients {
  protected:
    wexa_home::Config home_config() override {
        auto c = ClockedHomeClients::home_config();
        auto digest = wexa_base::hex(wexa_crypto::sha256(wexa_base::as_bytes(kUserPassword)));
        c.accounts.push_back({"dave", 103, digest, std::nullopt});
        return c;
    }
    // Rounds of the given devices until their inboxes are empty (at most a few).
    void settle(std::initializer_list<std::size_t> which) {
        for (int round = 0; round < 3; ++round)
            for (auto i : which) {
                auto r = c_[i].sync(0);
                EXPECT_TRUE(r.ok()) << r.error().to_string();
            }
    }
    // The accounts with a device in the channel's group, as device `i` holds it.
    std::vector<std::string> in_group(std::size_t i, const std::string& channel) {
        std::vector<std::string> out;
        auto g = c_[i].lock();
        auto group = g->device.conversation(*group_id_of(channel));
        if (!group) return out;
        for (const auto& d : group->members()) out.push_back(d.substr(0, d.find('/')));
        return out;
    }
    static bool has(const std::vector<std::string>& list, const std::string& x) {
        return std::find(list.begin(), list.end(), x) != list.end();
    }
    bool got(std::size_t i, const std::string& channel, const std::string& body) {
        auto g = c_[i].lock();
        const auto& list = g->messages[channel];
        return std::any_of(list.begin(), list.end(), [&](const auto& m) { return m.body == body; });
    }
    std::vector<std::string> removing(std::size_t i) { return c_[i].team_info(team_)->removing; }
    // Alice bans carol while the home refuses the first channel commit (after the team's own).
    std::string ban_with_a_failed_channel_commit() {
        server().set_fault("POST /v1/send", wexa_home::Fault{.status = 503, .times = 1, .skip = 1});
        auto answer = c_[0].ban_from_team(team_, kCarol, true);
        server().clear_faults();
        EXPECT_TRUE(answer.ok()) << answer.error().to_string();
        return answer ? *answer : std::string();
    }

    // The workspace's own commit fails once: the ban still takes carol out of the workspace and every
    // channel on a later round, and the page hears of it.
    void ban_with_a_failed_workspace_commit(wexa_home::Fault fault) {
        c_ = sign_in({"alice", "bob", "carol"});
        ASSERT_EQ(c_.size(), 3u);
        auto made = c_[0].create_team("Design", "", {kBob, kCarol});
        ASSERT_TRUE(made.ok()) << made.error().to_string();
        team_ = made->id;
        general_ = made->channels[0].id;
        settle({0, 1, 2});

        server().set_fault("POST /v1/send", fault);
        auto answer = c_[0].ban_from_team(team_, kCarol, true);
        server().clear_faults();
        ASSERT_TRUE(answer.ok()) << answer.error().to_string();
        EXPECT_EQ(*answer, "removal from the workspace is pending");
        EXPECT_TRUE(has(in_group(0, team_), kCarol));
        EXPECT_TRUE(c_[0].team_info(team_)->removing_workspace);
        settle({1, 2});

        clock_.advance_ms(31'000);
        auto round = c_[0].sync(0);
        ASSERT_TRUE(round.ok()) << round.error().to_string();
        EXPECT_TRUE(std::any_of(round->begin(), round->end(), [&](const UiEvent& e) {
            const auto* t = std::get_if<UiEvent::Team>(&e.value);
            return t && t->team == team_;
        }));
        settle({0, 1, 2});
        for (std::size_t i : {0u, 1u}) {
            EXPECT_FALSE(has(in_group(i, team_), kCarol)) << i;
            EXPECT_FALSE(has(in_group(i, general_), kCarol)) << i;
            EXPECT_FALSE(c_[i].team_info(team_)->removing_workspace) << i;
            EXPECT_TRUE(removing(i).empty()) << i;
        }
        EXPECT_TRUE(c_[0].lock()->teams.removals[team_].channels.empty());
    }

    std::vector<Client> c_;
    std::string team_, general_;
};

TEST_F(TeamRemovals, ABanLeavesEveryChannelWhateverFailsAndALeaverKeepsHers) {
    c_ = sign_in({"alice", "bob", "carol", "dave"});
    ASSERT_EQ(c_.size(), 4u);
    auto made = c_[0].create_team("Design", "", {kBob, kCarol, kDave});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    team_ = made->id;
    general_ = made->channels[0].id;
    ASSERT_TRUE(c_[0].log_op(team_, Op{Op::Role{kBob, TeamRole::admin}}).ok());
    settle({0, 1, 2, 3});
    // Dave leaves the workspace himself and keeps his channels.
    ASSERT_TRUE(c_[3].leave_team(team_, false).ok());
    settle({0, 1, 2, 3});
    ASSERT_TRUE(has(in_group(1, general_), kDave));

    EXPECT_EQ(ban_with_a_failed_channel_commit(),
              "removed from the workspace; removal from 1 channel is pending: general");
    EXPECT_TRUE(has(in_group(0, general_), kCarol));
    EXPECT_EQ(removing(0), std::vector<std::string>{"general"});
    settle({1, 2, 3});

    // A restart before the retry resumes it once the outbox's delay has passed; the others wait for
    // the first device of the roster.
    c_.erase(c_.begin());
    c_.insert(c_.begin(), restart(0));
    settle({0, 1});
    EXPECT_TRUE(has(in_group(0, general_), kCarol));
    clock_.advance_ms(31'000);
    settle({0});
    settle({0, 1, 2, 3});
    for (std::size_t i : {0u, 1u}) {
        EXPECT_FALSE(has(in_group(i, general_), kCarol)) << i;
        EXPECT_TRUE(has(in_group(i, general_), kDave)) << i;
        EXPECT_TRUE(removing(i).empty()) << i;
    }
    ASSERT_TRUE(c_[1].send_text(general_, "after the ban").ok());
    settle({0, 1, 2, 3});
    EXPECT_FALSE(got(2, general_, "after the ban"));
    EXPECT_TRUE(got(3, general_, "after the ban"));

    // Again with alice's device offline after the failure: bob's device steps in a while later, and
    // alice's retry, meeting bob's commit, finds nothing left to do.
    ASSERT_TRUE(c_[0].invite_to_team_as(team_, {kCarol}, TeamRole::member).ok());
    settle({0, 1, 2, 3});
    ASSERT_TRUE(has(in_group(1, general_), kCarol));
    EXPECT_FALSE(ban_with_a_failed_channel_commit().empty());
    settle({1, 2, 3});
    EXPECT_TRUE(has(in_group(1, general_), kCarol));
    clock_.advance_ms(31'000);
    settle({1, 2, 3});
    EXPECT_FALSE(has(in_group(1, general_), kCarol));
    settle({0, 1, 2, 3});
    EXPECT_FALSE(has(in_group(0, general_), kCarol));
    EXPECT_TRUE(removing(0).empty());
    EXPECT_TRUE(c_[0].lock()->teams.removals[team_].channels.empty());
    EXPECT_TRUE(has(in_group(0, general_), kDave));
    for (const auto& l : testing::system_lines(c_[1], general_))
        EXPECT_EQ(l.find("unauthorised"), std::string::npos) << l;
}

// carol's private channel holds only plain members: dave's device adds alice's, whose device takes
// carol out and then leaves the channel; nobody's change is refused.
TEST_F(TeamRemovals, ABanReachesAChannelWithoutARemover) {
    c_ = sign_in({"alice", "bob", "carol", "dave"});
    ASSERT_EQ(c_.size(), 4u);
    auto made = c_[0].create_team("Design", "", {kBob, kCarol, kDave});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    team_ = made->id;
    settle({0, 1, 2, 3});
    auto secret = c_[2].channel_in(team_, "secret", "", {kDave}, false, false);
    ASSERT_TRUE(secret.ok()) << secret.error().to_string();
    settle({0, 1, 2, 3});
    ASSERT_TRUE(has(in_group(3, *secret), kCarol));
    ASSERT_FALSE(has(in_group(3, *secret), kAlice));

    auto answer = c_[0].ban_from_team(team_, kCarol, true);
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    settle({3, 0});
    settle({3, 0});
    EXPECT_FALSE(has(in_group(3, *secret), kCarol));
    EXPECT_FALSE(has(in_group(3, *secret), kAlice));
    EXPECT_TRUE(has(in_group(3, *secret), kDave));
    EXPECT_FALSE(c_[0].lock()->conversations.contains(*secret));
    EXPECT_FALSE(has(in_group(3, team_), kCarol));
    ASSERT_TRUE(c_[3].send_text(*secret, "after the ban").ok());
    settle({0, 1, 2, 3});
    EXPECT_FALSE(got(2, *secret, "after the ban"));
    for (const auto& l : testing::system_lines(c_[3], *secret))
        EXPECT_EQ(l.find("unauthorised"), std::string::npos) << l;
}

TEST_F(TeamRemovals, ABanWhoseWorkspaceCommitFailsWith503IsRetriedUntilSheIsInNoGroup) {
    ban_with_a_failed_workspace_commit(wexa_home::Fault{.status = 503, .times = 1});
}

TEST_F(TeamRemovals, ABanWhoseWorkspaceCommitMeetsAConflictIsRetriedUntilSheIsInNoGroup) {
    ban_with_a_failed_workspace_commit(wexa_home::Fault{.status = 409, .times = 1});
}

}  // namespace
}  // namespace wexa_client
