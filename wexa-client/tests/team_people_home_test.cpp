// Team data between real devices: the channel directory, channel joins, profiles, presence, the member
// list and requests to join through a 1:1 conversation.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "home/src/faults.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/src/team/asks.hpp"
#include "wexa-client/src/team/lookup.hpp"
#include "wexa-client/tests/conv_test_util.hpp"
#include "wexa-client/tests/team_live_fixture.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-crypto/src/random.hpp"

namespace wexa_client {
namespace {

using team_people::MemberProfile;
using team_people::Presence;

constexpr std::string_view kAlice = "alice@wexa.test";
constexpr std::string_view kBob = "bob@wexa.test";
constexpr std::string_view kCarol = "carol@wexa.test";

class People : public testing::TeamLive {
  protected:
    // A team without a log: every member counts as admin and every channel as registered.
    static std::string plain_team(const Client& owner, const std::vector<std::string>& accounts) {
        auto made = owner.start_with_id(accounts, "Crew", wexa_crypto::random(16),
                                        workspace::MetaChange{.kind = workspace::ConvKind::team});
        EXPECT_TRUE(made.ok()) << made.error().to_string();
        return made ? *made : "";
    }
    static std::string channel(const Client& owner, const std::string& team, const std::string& name) {
        auto made = owner.start_with_id(
            {}, name, wexa_crypto::random(16),
            workspace::MetaChange{.kind = workspace::ConvKind::channel, .team = team, .public_ = true});
        EXPECT_TRUE(made.ok()) << made.error().to_string();
        return made ? *made : "";
    }
    static std::optional<ConversationInfo> record(const Client& c, const std::string& id) {
        auto g = c.lock();
        auto it = g->conversations.find(id);
        if (it == g->conversations.end()) return std::nullopt;
        return it->second;
    }
    static std::vector<team_people::TeamMember> members(const Client& c, const std::string& team) {
        return c.team_members(team);
    }
    // The devices digest of a team's group on `c`.
    static std::string roster(const Client& c, const std::string& team) {
        auto g = c.lock();
        auto group = g->device.conversation(wexa_base::unhex(team).value());
        return group ? workspace::devices_digest(group->members()) : "";
    }
    // alice's team with bob, her profile in it, and her device "work" added to its group; `c` holds
    // the laptop and bob.
    std::string team_with_work(std::vector<Client>& c, std::optional<Client>& work, MemberProfile& p) {
        c = sign_in({"alice", "bob"});
        EXPECT_EQ(c.size(), 2u);
        if (c.size() != 2) return "";
        auto made = c[0].create_team("Crew", "", {std::string(kBob)});
        EXPECT_TRUE(made.ok()) << made.error().to_string();
        if (!made) return "";
        const std::string team = made->id;
        p.display_name = "Alice";
        EXPECT_TRUE(c[0].set_team_profile(team, p).ok());
        settle({&c[0], &c[1]});
        // Named to sort after the laptop, which stays the group's first device and alice's first.
        auto signed_in = try_sign_in("alice", "work");
        EXPECT_TRUE(signed_in.ok()) << signed_in.error().to_string();
        if (!signed_in) return "";
        work.emplace(std::move(*signed_in));
        auto g = c[0].lock();
        EXPECT_TRUE(g->add_members(team, {std::string(kAlice)}).ok());
        return team;
    }
    void fail_sends() {
        for (auto route : {kSend, kSealed})
            server().set_fault(std::string(route), {.status = 503, .times = 100});
    }
};

TEST_F(People, DirectoryTravelsAndAJoinIsAnsweredAtOnceOrAfterAConflict) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    const std::string team = plain_team(c[0], {std::string(kBob)});
    settle({&c[0], &c[1]});
    const std::string general = channel(c[0], team, "general");
    settle({&c[0], &c[1]});
    auto seen = record(c[1], team);
    ASSERT_TRUE(seen);
    ASSERT_TRUE(seen->team_dir.contains(general));
    EXPECT_EQ(seen->team_dir.at(general).name, "general");

    // A quiet round sends nothing.
    const auto before = sends();
    settle({&c[0], &c[1]}, 1);
    EXPECT_EQ(sends(), before);

    // Alice's device is the only one in both groups: it adds bob at once.
    {
        auto g = c[0].lock();
        auto events = g->on_team_join(team, c[1].device_id(), kBob, general, clock_.now_ms());
        EXPECT_EQ(kinds(events), (std::vector<std::string>{"members", "team"}));
        EXPECT_TRUE(g->teams.jobs.empty());
    }
    settle({&c[0], &c[1]});
    auto joined = record(c[1], general);
    ASSERT_TRUE(joined);
    EXPECT_TRUE(joined->active);

    // A conflict re-queues the job a second later with one more try; the next due round adds bob.
    const std::string random = channel(c[0], team, "random");
    settle({&c[0], &c[1]});
    wexa_home::Fault conflict;
    conflict.status = 409;
    conflict.times = 2;
    server().set_fault(std::string(kSend), conflict);
    {
        auto g = c[0].lock();
        EXPECT_TRUE(g->on_team_join(team, c[1].device_id(), kBob, random, clock_.now_ms()).empty());
        ASSERT_EQ(g->teams.jobs.size(), 1u);
        EXPECT_EQ(g->teams.jobs[0].tries, 1);
        EXPECT_EQ(g->teams.jobs[0].due, clock_.now_ms() + 1'000);
    }
    // Made a guest meanwhile: the due job is dropped without adding bob.
    clock_.advance_ms(1'000);
    {
        auto g = c[0].lock();
        auto& log = g->teams.log.logs[team];
        log.chain = {"genesis"};
        log.state.roles[std::string(kBob)] = team_log::TeamRole::guest;
        log.state.channels[general] = {};
        log.state.channels[random] = {};
        auto due = std::exchange(g->teams.jobs, {});
        EXPECT_TRUE(g->answer_join(due.at(0)).empty());
        EXPECT_TRUE(g->teams.jobs.empty());
        EXPECT_FALSE(team::listed(g->conversations.at(random).members, kBob));
        g->teams.log.logs.erase(team);
        EXPECT_TRUE(g->on_team_join(team, c[1].device_id(), kBob, random, clock_.now_ms()).empty());
        ASSERT_EQ(g->teams.jobs.size(), 1u);  // the home refused once more
    }
    clock_.advance_ms(1'000);
    settle({&c[0], &c[1]});
    auto second = record(c[1], random);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->active);
    EXPECT_TRUE(c[0].lock()->teams.jobs.empty());
}

TEST_F(People, ProfilesStatusAndTheMemberList) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    const std::string team = plain_team(c[0], {std::string(kBob)});
    settle({&c[0], &c[1]});

    MemberProfile p;
    p.display_name = "Alice";
    p.title = "Ops lead";
    ASSERT_TRUE(c[0].set_team_profile(team, p).ok());
    p.pronouns = "she/her";
    ASSERT_TRUE(c[0].set_team_profile(team, p).ok());
    const std::uint64_t t = clock_.now_ms();
    EXPECT_EQ(c[0].lock()->teams.people.profiles.at(team).at(std::string(kAlice)).ts, t + 1);
    clock_.advance_ms(1);  // receivers lower stamps ahead of their clock
    settle({&c[0], &c[1]});
    {
        auto g = c[1].lock();
        const auto& got = g->teams.people.profiles.at(team).at(std::string(kAlice));
        EXPECT_EQ(got.ts, t + 1);
        EXPECT_EQ(got.v, p);
    }

    // Refusals: the rule's text, or "not found" outside an active team.
    MemberProfile long_name;
    long_name.display_name = std::string(81, 'a');
    auto refused = c[0].set_team_profile(team, long_name);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "the display name is at most 80 characters, one line");
    auto dm = c[0].start_conversation({std::string(kBob)}, "");
    ASSERT_TRUE(dm.ok());
    EXPECT_EQ(c[0].set_team_profile(*dm, p).error().to_string(), "not found");

    // A blank status drops its end; an emoji is kept trimmed.
    ASSERT_TRUE(c[0].set_team_status(team, "  ", " ", t + 50).ok());
    auto stored = c[0].lock()->teams.people.profiles.at(team).at(std::string(kAlice)).v;
    EXPECT_EQ(stored.status_emoji, "");
    EXPECT_EQ(stored.status_until, std::nullopt);
    EXPECT_EQ(stored.title, "Ops lead");
    ASSERT_TRUE(c[0].set_team_status(team, " \xF0\x9F\x8C\xB4 ", "away", t + 50).ok());
    clock_.advance_ms(5);
    settle({&c[0], &c[1]});

    auto rows = members(c[1], team);
    ASSERT_EQ(rows.size(), 2u);
    const auto& alice = rows[0].account == kAlice ? rows[0] : rows[1];
    EXPECT_EQ(alice.profile.status_emoji, "\xF0\x9F\x8C\xB4");
    EXPECT_EQ(alice.role, team_log::TeamRole::member);
    clock_.set_ms(t + 50);
    rows = members(c[1], team);
    const auto& later = rows[0].account == kAlice ? rows[0] : rows[1];
    EXPECT_EQ(later.profile.status_emoji, "");
    EXPECT_EQ(later.profile.status_until, std::nullopt);

    // The search: names and titles in any case, accounts as written; sorted by name, else account.
    auto hits = c[1].search_team_members(team, " ALI ", std::nullopt);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].account, kAlice);
    hits = c[1].search_team_members(team, "LEAD", std::nullopt);  // the title
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].account, kAlice);
    hits = c[1].search_team_members(team, "wexa", std::nullopt);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].account, kAlice);  // "alice" before "bob@wexa.test"
    EXPECT_TRUE(c[1].search_team_members(team, "", team_log::TeamRole::guest).empty());
    EXPECT_TRUE(c[1].team_members(*dm).empty());
    EXPECT_TRUE(c[1].team_members("nope").empty());
}

TEST_F(People, ANewOwnDeviceHearsTheDirectoryAndTheProfileFromOneDevice) {
    std::vector<Client> c;
    std::optional<Client> work;
    MemberProfile p;
    const std::string team = team_with_work(c, work, p);
    ASSERT_FALSE(team.empty());
    (void)c[0].lock()->ws_step();  // the team's metadata, which the newcomer needs first
    for (const Client* d : {&*work, &c[1]}) ASSERT_TRUE(d->sync(0).ok());
    const std::string now_roster = roster(c[0], team);
    ASSERT_EQ(roster(*work, team), now_roster);
    c[1].lock()->teams.sent_roster[team] = "from when bob came first";

    // The other devices: no directory and no profile go out. The new device holds neither, so it
    // marks neither roster served; bob, served before, records both (he has no profile to send).
    const auto before = sends();
    for (const Client* d : {&*work, &c[1]}) {
        auto g = d->lock();
        EXPECT_TRUE(g->team_step().empty());
        g->people_step();
        const bool served = d == &c[1];
        EXPECT_EQ(g->teams.sent_roster.contains(team), served) << d->device_id();
        EXPECT_EQ(g->teams.people.profile_sent_roster.contains(team), served) << d->device_id();
        if (served) {
            EXPECT_EQ(g->teams.sent_roster[team], now_roster);
            EXPECT_EQ(g->teams.people.profile_sent_roster[team], now_roster);
        }
    }
    EXPECT_EQ(sends(), before);

    // The first device sends the whole directory; its profile send fails once, logged and retried.
    {
        auto g = c[0].lock();
        (void)g->team_step();
        EXPECT_EQ(sends(), before + 1);
        EXPECT_EQ(g->teams.sent_roster[team], now_roster);
        testing::LogLines logged("wexa_client::team_people");
        fail_sends();
        g->people_step();
        server().clear_faults();
        EXPECT_EQ(logged.count("profile: "), 1u);
        EXPECT_NE(g->teams.people.profile_sent_roster[team], now_roster);
        const auto failed = sends();
        g->people_step();
        EXPECT_EQ(sends(), failed + 1);
        EXPECT_EQ(g->teams.people.profile_sent_roster[team], now_roster);
    }
    settle({&c[0], &*work, &c[1]});
    auto seen = record(*work, team);
    ASSERT_TRUE(seen);
    const auto general = c[0].team_info(team)->channels.at(0).id;
    EXPECT_TRUE(seen->team_dir.contains(general));
    EXPECT_EQ(work->lock()->teams.people.profiles.at(team).at(std::string(kAlice)).v, p);
}

// A new own device waits for its profile from the others, but not for ever: with the laptop silent the
// wait ends after its bound, and at once when no other own device is left in the workspace.
TEST_F(People, TheWaitForTheOwnProfileEnds) {
    std::vector<Client> c;
    std::optional<Client> work;
    MemberProfile p;
    const std::string team = team_with_work(c, work, p);
    ASSERT_FALSE(team.empty());
    ASSERT_TRUE(work->sync(0).ok());
    MemberProfile mine;
    mine.display_name = "Work";
    auto early = work->set_team_profile(team, mine);
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().to_string(),
              "your profile in this workspace has not reached this device yet; try again in a moment");
    clock_.advance_ms(119'999);
    EXPECT_FALSE(work->set_team_profile(team, mine).ok());
    clock_.advance_ms(1);
    EXPECT_TRUE(work->set_team_profile(team, mine).ok());

    // Again on a third device, the other two taken out of the workspace's group first.
    auto home = try_sign_in("alice", "home");
    ASSERT_TRUE(home.ok()) << home.error().to_string();
    {
        auto g = c[0].lock();
        ASSERT_TRUE(g->add_members(team, {std::string(kAlice)}).ok());
    }
    ASSERT_TRUE(home->sync(0).ok());
    EXPECT_FALSE(home->set_team_profile(team, mine).ok());
    {
        auto g = home->lock();
        auto group = g->device.conversation(wexa_base::unhex(team).value());
        ASSERT_TRUE(group.ok());
        std::vector<std::string> others = g->own_devices_in(*group);
        auto to = g->recipients(*group);
        auto commit = group->remove(g->device, others);
        ASSERT_TRUE(commit.ok());
        ASSERT_TRUE(g->sequenced_commit(*group, team, *commit, std::move(to)).ok());
    }
    EXPECT_TRUE(home->set_team_profile(team, mine).ok());
}

TEST_F(People, PresenceIsAnnouncedRefreshedAndFades) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    const std::string team = plain_team(c[0], {std::string(kBob)});
    settle({&c[0], &c[1]});

    auto before = sends();
    ASSERT_TRUE(c[0].set_presence(Presence::offline).ok());  // the current value
    EXPECT_EQ(sends(), before);
    ASSERT_TRUE(c[0].set_presence(Presence::active).ok());
    EXPECT_EQ(sends(), before + 1);
    const std::uint64_t t = clock_.now_ms();
    EXPECT_EQ(c[0].lock()->teams.people.presence.at(team).at(std::string(kAlice)).v, Presence::active);
    settle({&c[0], &c[1]});
    auto presence_of = [&](std::string_view account) {
        for (const auto& m : members(c[1], team))
            if (m.account == account) return m.presence;
        return Presence::offline;
    };
    EXPECT_EQ(presence_of(kAlice), Presence::active);

    // The refresh waits 240 s; bob's view fades after 600 s.
    clock_.set_ms(t + 239'999);
    before = sends();
    c[0].lock()->people_step();
    EXPECT_EQ(sends(), before);
    clock_.set_ms(t + 240'000);
    c[0].lock()->people_step();
    EXPECT_EQ(sends(), before + 1);
    EXPECT_EQ(c[0].lock()->teams.people.presence_sent, t + 240'000);
    clock_.set_ms(t + 599'999);
    EXPECT_EQ(presence_of(kAlice), Presence::active);
    clock_.set_ms(t + 600'000);
    EXPECT_EQ(presence_of(kAlice), Presence::offline);

    // Sharing off says offline once; a second off sends nothing.
    before = sends();
    ASSERT_TRUE(c[0].set_presence_sharing(false).ok());
    EXPECT_EQ(sends(), before + 1);
    ASSERT_TRUE(c[0].set_presence_sharing(false).ok());
    EXPECT_EQ(sends(), before + 1);
    EXPECT_FALSE(c[0].presence_sharing());

    // Received: a future stamp is lowered, an equal one ignored, a change gives one team event.
    auto g = c[1].lock();
    const std::uint64_t now = clock_.now_ms();
    EXPECT_EQ(g->on_presence(team, kAlice, Presence::away, now + 5'000).size(), 1u);
    EXPECT_EQ(g->teams.people.presence.at(team).at(std::string(kAlice)).ts, now);
    EXPECT_TRUE(g->on_presence(team, kAlice, Presence::dnd, now).empty());
    EXPECT_EQ(g->teams.people.presence.at(team).at(std::string(kAlice)).v, Presence::away);
    EXPECT_TRUE(g->on_presence(team, kCarol, Presence::dnd, now + 1).empty());
}

TEST_F(People, AskingToJoinIsRelayedDecidedAndAnswered) {
    auto c = sign_in({"alice", "bob", "carol"});
    ASSERT_EQ(c.size(), 3u);
    const std::string team = plain_team(c[0], {std::string(kBob)});
    auto dm = c[2].start_conversation({std::string(kBob)}, "");
    ASSERT_TRUE(dm.ok());
    settle({&c[0], &c[1], &c[2]});

    EXPECT_EQ(c[2].request_to_join_team(*dm, team, std::string(501, 'n')).error().to_string(),
              "the note is at most 500 characters, one line");
    EXPECT_EQ(c[2].request_to_join_team(*dm, "ABC", "").error().to_string(), "that is not a workspace id");
    EXPECT_EQ(c[0].request_to_join_team(team, team, "").error().to_string(),
              "ask through a 1:1 conversation with a member");
    ASSERT_TRUE(c[2].request_to_join_team(*dm, "  " + team + " ", " let me in ").ok());
    auto mine = c[2].my_join_requests();
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].team, team);
    EXPECT_EQ(mine[0].state, team_asks::AskState::pending);
    settle({&c[1], &c[0], &c[2]});

    // Bob relayed it: both members hold it, bob through his own relay.
    auto asks = c[0].join_requests(team);
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].account, kCarol);
    EXPECT_EQ(asks[0].note, "let me in");
    EXPECT_EQ(asks[0].via, kBob);
    EXPECT_EQ(c[1].lock()->teams.asks.relays.at(team).at(std::string(kCarol)), *dm);

    EXPECT_EQ(c[0].decide_join_request(team, "not an account", false).error().to_string(),
              "not an account is not user@home");
    EXPECT_EQ(c[0].decide_join_request(team, "dave@wexa.test", false).error().to_string(), "not found");
    ASSERT_TRUE(c[0].decide_join_request(team, " CAROL@wexa.test ", false).ok());
    EXPECT_TRUE(c[0].join_requests(team).empty());
    settle({&c[0], &c[1], &c[2]});

    EXPECT_TRUE(c[1].join_requests(team).empty());
    EXPECT_TRUE(c[1].lock()->teams.asks.relays.empty());
    mine = c[2].my_join_requests();
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].state, team_asks::AskState::denied);
    const std::string title = record(c[1], team)->title;  // the relaying member's name for the team
    EXPECT_EQ(mine[0].name, title);
    auto said = lines(c[2], *dm);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back(), "bob@wexa.test: your request to join " + title + " was declined");

    // A second answer changes nothing; a request from anyone but the peer is not even relayed.
    {
        auto g = c[2].lock();
        EXPECT_TRUE(g->on_team_ask_reply(*dm, kBob, team, "Crew", true).empty());
        EXPECT_EQ(team_asks::direct_peer(*g, *dm), std::string(kBob));
        EXPECT_EQ(team_asks::direct_peer(*g, team), std::nullopt);
    }
    {
        auto g = c[1].lock();
        auto none = g->on_team_ask(*dm, kAlice, team, "", clock_.now_ms());  // not the peer
        ASSERT_TRUE(none.ok());
        EXPECT_TRUE(none->empty());
        EXPECT_TRUE(g->teams.asks.relays.empty());
    }

    // At 100 own requests the oldest goes; asking again moves a team to the end.
    {
        auto g = c[2].lock();
        auto& list = g->teams.asks.mine;
        list.clear();
        for (int i = 0; i < 100; ++i)
            list.push_back({fmt::format("{:032x}", i), "", *dm, team_asks::AskState::pending, 1});
    }
    ASSERT_TRUE(c[2].request_to_join_team(*dm, fmt::format("{:032x}", 5), "").ok());
    ASSERT_TRUE(c[2].request_to_join_team(*dm, team, "").ok());
    mine = c[2].my_join_requests();
    ASSERT_EQ(mine.size(), 100u);
    EXPECT_EQ(mine.front().team, fmt::format("{:032x}", 1));
    EXPECT_EQ(mine[98].team, fmt::format("{:032x}", 5));
    EXPECT_EQ(mine.back().team, team);
}

TEST_F(People, AnApprovedRequestAdmitsTheAskerToTheWorkspaceAndItsChannels) {
    auto c = sign_in({"alice", "bob", "carol"});
    ASSERT_EQ(c.size(), 3u);
    auto made = c[0].create_team("Crew", "", {std::string(kBob)});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    const std::string team = made->id;
    const std::string general = made->channels.at(0).id;
    auto random = c[0].channel_in(team, "random", "", {}, true, false);
    ASSERT_TRUE(random.ok()) << random.error().to_string();
    auto dm = c[2].start_conversation({std::string(kBob)}, "");
    ASSERT_TRUE(dm.ok());
    settle({&c[0], &c[1], &c[2]});

    ASSERT_TRUE(c[2].request_to_join_team(*dm, team, "hello").ok());
    settle({&c[1], &c[0], &c[2]});
    ASSERT_EQ(c[0].join_requests(team).size(), 1u);
    ASSERT_TRUE(c[0].decide_join_request(team, std::string(kCarol), true).ok());
    EXPECT_TRUE(c[0].join_requests(team).empty());
    settle({&c[0], &c[1], &c[2]});

    // Carol is in the workspace and its default channel; bob answered her through the 1:1.
    auto joined = record(c[2], team);
    ASSERT_TRUE(joined);
    EXPECT_TRUE(joined->active);
    EXPECT_TRUE(team::listed(record(c[0], team)->members, kCarol));
    auto in_general = record(c[2], general);
    ASSERT_TRUE(in_general);
    EXPECT_TRUE(in_general->active);
    auto mine = c[2].my_join_requests();
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].state, team_asks::AskState::approved);
    EXPECT_EQ(lines(c[2], *dm).back(), "bob@wexa.test: your request to join Crew was approved");
    EXPECT_TRUE(c[1].join_requests(team).empty());
    EXPECT_TRUE(c[1].lock()->teams.asks.relays.empty());

    // A public channel she is not in: she asks, alice's device (the only one in it) adds her.
    auto info = c[2].team_info(team);
    ASSERT_TRUE(info);
    EXPECT_TRUE(std::any_of(info->channels.begin(), info->channels.end(),
                            [&](const team::DirChannel& ch) { return ch.id == *random && !ch.joined; }));
    ASSERT_TRUE(c[2].join_team_channel(team, *random).ok());
    settle({&c[2], &c[0]});
    auto in_random = record(c[2], *random);
    ASSERT_TRUE(in_random);
    EXPECT_TRUE(in_random->active);
    EXPECT_TRUE(team::listed(record(c[0], *random)->members, kCarol));
}

}  // namespace
}  // namespace wexa_client
