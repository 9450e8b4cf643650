// What members re-announce to newcomers, between real devices: the timer and the metadata the adder
// sends at once, the election that never counts on a newcomer sorting first, the own team profile
// on a new own device, the directory, sends that failed once, and saved items' files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wexa-client/src/attachments/file.hpp"
#include "wexa-client/src/attachments/sanitize.hpp"
#include "wexa-client/src/messaging/announce.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/tests/conv_test_util.hpp"
#include "wexa-client/tests/team_live_fixture.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {
namespace {

using team_people::MemberProfile;

constexpr std::string_view kAlice = "alice@wexa.test";
constexpr std::string_view kBob = "bob@wexa.test";
constexpr std::string_view kCarol = "carol@wexa.test";
constexpr std::uint64_t kDay = 86400;

class Announce : public testing::TeamLive {
  protected:
    static ConversationInfo record(const Client& c, const std::string& id) {
        auto g = c.lock();
        auto it = g->conversations.find(id);
        return it == g->conversations.end() ? ConversationInfo{} : it->second;
    }
    void fail_sends(int skip_signed = 0, int times = 100) {
        server().set_fault(std::string(kSend), {.status = 503, .times = times, .skip = skip_signed});
        server().set_fault(std::string(kSealed), {.status = 503, .times = times});
    }
    // A new device of alice, named to sort before her laptop (and so first in every group she is in).
    Client desk() {
        auto d = try_sign_in("alice", "desk");
        EXPECT_TRUE(d.ok()) << d.error().to_string();
        return std::move(d).value();
    }
    static MemberProfile her_profile() {
        MemberProfile p;
        p.display_name = "Alice";
        p.title = "Network engineer";
        p.time_zone = "Europe/Oslo";
        return p;
    }
    static MemberProfile profile_of(const Client& c, const std::string& team, std::string_view account) {
        auto g = c.lock();
        auto t = g->teams.people.profiles.find(team);
        if (t == g->teams.people.profiles.end()) return {};
        auto p = t->second.find(std::string(account));
        return p == t->second.end() ? MemberProfile{} : p->second.v;
    }
    void timer_reaches_newcomer(bool greet_fails);
    // A workspace of `owner` with `member`; its id, or empty after a failed expectation.
    static std::string crew(const Client& owner, std::string_view member, std::string_view name = "Crew") {
        auto made = owner.create_team(name, "", {std::string(member)});
        EXPECT_TRUE(made.ok()) << made.error().to_string();
        return made ? made->id : "";
    }
};

// bob and carol share a one-day timer; bob adds alice, whose device sorts first and holds no timer.
// Whether the adder's own announcement goes out or fails, she ends with the timer and her texts
// disappear on her device.
void Announce::timer_reaches_newcomer(bool greet_fails) {
    auto c = sign_in({"bob", "carol", "alice"});
    ASSERT_EQ(c.size(), 3u);
    Client &bob = c[0], &carol = c[1], &alice = c[2];
    auto id = bob.start_conversation({std::string(kCarol)}, "");
    ASSERT_TRUE(id.ok()) << id.error().to_string();
    settle({&bob, &carol});
    ASSERT_TRUE(bob.set_disappearing(*id, kDay).ok());
    settle({&bob, &carol});
    ASSERT_EQ(record(carol, *id).ttl, kDay);

    // The commit and the Welcome go through; what follows them does not.
    if (greet_fails) fail_sends(2);
    ASSERT_TRUE(bob.add_members(*id, {std::string(kAlice)}).ok());
    server().clear_faults();
    settle({&alice, &bob, &carol});
    EXPECT_EQ(record(alice, *id).ttl, kDay);
    auto sent = alice.send_text(*id, "gone tomorrow");
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    const auto mine = alice.messages(*id);
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(mine.back().ttl, kDay);
    EXPECT_TRUE(mine.back().expires_ms.has_value());
    // Served: nobody announces the timer again in a quiet round.
    const auto before = sends();
    for (const Client* d : {&alice, &bob, &carol}) d->lock()->ttl_announce_step();
    EXPECT_EQ(sends(), before);
}

TEST_F(Announce, ANewcomerSortingFirstGetsTheTimerFromTheAdder) {
    timer_reaches_newcomer(false);
}

TEST_F(Announce, ANewcomerSortingFirstGetsTheTimerFromTheElectedMember) {
    timer_reaches_newcomer(true);
}

// A channel admission whose metadata send fails once: the members that held the metadata elect one
// of themselves, so the newcomer ends with the channel's kind, team and title.
TEST_F(Announce, ChannelMetadataReachesTheNewcomerAfterAFailedSend) {
    auto c = sign_in({"bob", "alice"});
    ASSERT_EQ(c.size(), 2u);
    Client &bob = c[0], &alice = c[1];
    const std::string team = crew(bob, kAlice);
    settle({&bob, &alice});
    auto ops = bob.channel_in(team, "ops", "", {}, true, false);
    ASSERT_TRUE(ops.ok()) << ops.error().to_string();
    settle({&bob, &alice});
    {
        auto g = bob.lock();
        fail_sends(2);
        auto added = g->team_add(*ops, {std::string(kAlice)});
        server().clear_faults();
        ASSERT_TRUE(added.ok()) << added.error().to_string();
        EXPECT_EQ(*added, 1u);
        EXPECT_NE(
            g->ws.meta_announced[*ops],
            workspace::devices_digest(g->device.conversation(wexa_base::unhex(*ops).value())->members()));
    }
    settle({&bob, &alice});
    const auto seen = record(alice, *ops);
    EXPECT_EQ(seen.kind, workspace::ConvKind::channel);
    EXPECT_EQ(seen.team, team);
    EXPECT_EQ(seen.title, "ops");
}

// alice's new device sorts first. It waits for her stored profile rather than starting from an empty
// one, gets it from her laptop, and a status set there keeps what bob holds of her.
TEST_F(Announce, ANewOwnDeviceWaitsForTheStoredProfile) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    Client &laptop = c[0], &bob = c[1];
    const std::string team = crew(laptop, kBob);
    const std::string other = crew(laptop, kBob, "Quiet");  // no profile of hers there
    const MemberProfile p = her_profile();
    ASSERT_TRUE(laptop.set_team_profile(team, p).ok());
    settle({&laptop, &bob});

    Client d = desk();
    {
        auto g = laptop.lock();
        for (const auto& t : {team, other}) {
            ASSERT_TRUE(g->add_members(t, {std::string(kAlice)}).ok());
            ASSERT_LT(d.device_id(), g->api.device_id());
        }
    }
    ASSERT_TRUE(d.sync(0).ok());
    ASSERT_EQ(record(d, team).kind, workspace::ConvKind::team);
    auto refused = d.set_team_status(team, "🌴", "Away", std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(),
              "your profile in this workspace has not reached this device yet; try again in a moment");
    EXPECT_TRUE(announce::own_profile(d, team).awaited);
    // Holding nothing, the new device neither announces nor marks the roster served.
    {
        auto g = d.lock();
        const auto before = sends();
        g->people_step();
        EXPECT_EQ(sends(), before);
        EXPECT_FALSE(g->teams.people.profile_sent_roster.contains(team));
    }

    settle({&laptop, &d, &bob});
    EXPECT_EQ(profile_of(d, team, kAlice), p);
    EXPECT_FALSE(announce::own_profile(d, team).awaited);
    // In the team without a profile the laptop said there is none: no waiting there either.
    EXPECT_FALSE(announce::profile_awaited(*d.lock(), other));
    clock_.advance_ms(1000);
    ASSERT_TRUE(d.set_team_status(team, "🌴", "Away", std::nullopt).ok());
    settle({&laptop, &d, &bob});
    const MemberProfile held = profile_of(bob, team, kAlice);
    EXPECT_EQ(held.display_name, "Alice");
    EXPECT_EQ(held.title, "Network engineer");
    EXPECT_EQ(held.time_zone, "Europe/Oslo");
    EXPECT_EQ(held.status_text, "Away");
}

// The laptop sets her profile, adds a new device and runs no round for 90 seconds: the new device
// holds no profile, so it refuses a change however long that takes and sends nothing; once the laptop
// answers, a status set there keeps her profile on every device.
TEST_F(Announce, ANewOwnDeviceWaitsHoweverLongAndWipesNothing) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    Client &laptop = c[0], &bob = c[1];
    const std::string team = crew(laptop, kBob);
    const MemberProfile p = her_profile();
    ASSERT_TRUE(laptop.set_team_profile(team, p).ok());
    settle({&laptop, &bob});
    Client d = desk();
    ASSERT_TRUE(laptop.lock()->add_members(team, {std::string(kAlice)}).ok());
    ASSERT_TRUE(d.sync(0).ok());
    clock_.advance_ms(90'000);
    settle({&d, &bob});
    EXPECT_EQ(profile_of(bob, team, kAlice), p);
    EXPECT_EQ(d.set_team_status(team, "🌴", "Away", std::nullopt).error().to_string(),
              "your profile in this workspace has not reached this device yet; try again in a moment");
    EXPECT_TRUE(announce::own_profile(d, team).awaited);
    settle({&laptop, &d, &bob});
    ASSERT_TRUE(d.set_team_status(team, "🌴", "Away", std::nullopt).ok());
    settle({&laptop, &d, &bob});
    MemberProfile want = p;
    want.status_emoji = "🌴";
    want.status_text = "Away";
    for (const Client* x : {&laptop, &d, &bob})
        EXPECT_EQ(profile_of(*x, team, kAlice), want) << x->device_id();
}

// alice's new device sorts first and holds no directory: her laptop, which was served it, re-sends
// the whole directory, so bob (who lost his copy) and the new device end with all of it. A
// directory that reaches the new device before the team's metadata waits for the metadata.
TEST_F(Announce, TheWholeDirectoryComesFromAServedMember) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    Client &laptop = c[0], &bob = c[1];
    const std::string team = crew(laptop, kBob);
    auto ops = laptop.channel_in(team, "ops", "", {}, true, false);
    ASSERT_TRUE(ops.ok()) << ops.error().to_string();
    settle({&laptop, &bob});
    const auto whole = record(laptop, team).team_dir;
    ASSERT_EQ(whole.size(), 2u);
    bob.lock()->conversations[team].team_dir.clear();

    Client d = desk();
    {
        auto g = laptop.lock();
        fail_sends(2);  // the metadata for the newcomer fails
        ASSERT_TRUE(g->add_members(team, {std::string(kAlice)}).ok());
        server().clear_faults();
        // Elected although the new device sorts first: the whole directory goes out.
        const auto before = sends();
        (void)g->team_step();
        EXPECT_EQ(sends(), before + 1);
    }
    ASSERT_TRUE(d.sync(0).ok());
    EXPECT_NE(record(d, team).kind, workspace::ConvKind::team);
    EXPECT_TRUE(record(d, team).team_dir.empty());
    EXPECT_EQ(announce::kept_dirs(*d.lock(), team), 1u);
    settle({&laptop, &d, &bob});
    EXPECT_EQ(record(d, team).kind, workspace::ConvKind::team);
    EXPECT_EQ(announce::kept_dirs(*d.lock(), team), 0u);
    for (const Client* x : {&d, &bob}) {
        const auto dir = record(*x, team).team_dir;
        EXPECT_EQ(dir.size(), whole.size()) << x->device_id();
        for (const auto& [id, e] : whole) EXPECT_TRUE(dir.contains(id)) << x->device_id() << " " << e.name;
    }
}

// Sends that fail once are sent again by later rounds with no roster change: the team profile (and
// the page is told it is not sent), the workspace preferences, and profile pictures past a failing
// conversation.
TEST_F(Announce, FailedSendsGoOutAgain) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    Client &alice = c[0], &bob = c[1];
    const std::string team = crew(alice, kBob);
    settle({&alice, &bob});

    MemberProfile p;
    p.display_name = "Alice";
    fail_sends();
    EXPECT_FALSE(alice.set_team_profile(team, p).ok());
    server().clear_faults();
    EXPECT_TRUE(announce::own_profile(alice, team).unsent);
    settle({&alice, &bob});
    EXPECT_EQ(profile_of(bob, team, kAlice), p);
    EXPECT_FALSE(announce::own_profile(alice, team).unsent);

    // Workspace preferences between alice's two devices.
    Client d = desk();
    ASSERT_TRUE(alice.lock()->add_members(team, {std::string(kAlice)}).ok());
    settle({&alice, &d, &bob});
    auto prefs = alice.workspace_prefs();
    prefs.keywords = {"deploy"};
    fail_sends();
    ASSERT_TRUE(alice.set_workspace_prefs(prefs).ok());
    server().clear_faults();
    EXPECT_TRUE(announce::prefs_unsent(*alice.lock()));
    settle({&alice, &d});
    EXPECT_EQ(d.workspace_prefs().keywords, std::vector<std::string>{"deploy"});
    EXPECT_FALSE(announce::prefs_unsent(*alice.lock()));
}

TEST_F(Announce, APictureAnnouncementGoesOnPastAFailure) {
    auto c = sign_in({"alice", "bob", "carol"});
    ASSERT_EQ(c.size(), 3u);
    auto one = c[0].start_conversation({std::string(kBob)}, "");
    auto two = c[0].start_conversation({std::string(kCarol)}, "");
    ASSERT_TRUE(one.ok() && two.ok());
    settle({&c[0], &c[1], &c[2]});
    wexa_base::Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    ASSERT_TRUE(c[0].set_avatar(png).ok());
    fail_sends(0, 1);
    c[0].lock()->profile_step();
    server().clear_faults();
    auto g = c[0].lock();
    EXPECT_EQ(g->rich.profile.announced.size(), 1u);
}

// A saved item with an attachment, saved on alice's laptop, opens its file on her desktop: the file
// is downloaded from the saved record, and again once it is gone.
TEST_F(Announce, ASavedFileOpensOnAnotherOwnDevice) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    Client &laptop = c[0], &bob = c[1];
    Client d = desk();
    auto id = laptop.start_conversation({std::string(kBob)}, "");
    ASSERT_TRUE(id.ok()) << id.error().to_string();
    settle({&laptop, &d, &bob});
    wexa_base::Bytes plain(70000);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    attachments::NewAttachment req;
    req.name = "notes.bin";
    req.mime = "application/octet-stream";
    req.size = plain.size();
    attachments::BytesReader r(plain);
    auto m = laptop.send_attachment(*id, req, r, std::nullopt, {});
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    ASSERT_TRUE(laptop.save_message(*id, m->id).ok());
    settle({&laptop, &d});
    ASSERT_TRUE(d.lock()->rich.saved.contains(m->id));

    for (int round = 0; round < 2; ++round) {
        auto got = d.read_saved_attachment(m->id, 0, plain.size());
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        EXPECT_EQ(*got, plain);
        // Dropped from the cache: opened again, it is downloaded again.
        auto g = d.lock();
        g->remove_local_blob(g->rich.saved.at(m->id).message.att->id);
    }
    EXPECT_EQ(d.fetch_attachment("", "nope", {}).error().to_string(), "not found");
}

}  // namespace
}  // namespace wexa_client
