// The feature states inside the saved state: their defaults and where a bad value falls back.
#include <gtest/gtest.h>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/backup/state.hpp"
#include "wexa-client/src/records/decorations/rich_state.hpp"
#include "wexa-client/src/records/devices/link.hpp"
#include "wexa-client/src/records/kt/state.hpp"
#include "wexa-client/src/records/messaging/sealed_state.hpp"
#include "wexa-client/src/records/team/state.hpp"
#include "wexa-client/src/records/team/ws_state.hpp"
#include "wexa-client/src/state/rich.hpp"

namespace {

namespace json = wexa_base::json;
using namespace wexa_client;

// Reads text leniently. If even that fails, the failure is recorded and a default T returned, so a
// table of rows runs on; the recorded failure is then what tells this default from a real
// fallback.
template <class T>
T lenient_text(std::string_view text) {
    auto r = rich::lenient<T>(text);
    EXPECT_TRUE(r) << text;
    return r ? std::move(r).value() : T{};
}

// A missing default_channel and a bad one end differently: "{}" gives mentions, while an unknown
// word, the wrong case or null gives all. Swapping the two defaults would change what existing
// states mean.
TEST(FeatureStates, WorkspacePrefsFallbacks) {
    using workspace::NotifyLevel;
    struct Row {
        const char* text;
        NotifyLevel channel;
    } rows[] = {{"{}", NotifyLevel::mentions},
                {R"({"default_channel":"bogus"})", NotifyLevel::all},
                {R"({"default_channel":"MENTIONS"})", NotifyLevel::all},
                {R"({"default_channel":"none"})", NotifyLevel::none},
                {R"({"default_channel":null})", NotifyLevel::all}};
    for (const auto& row : rows)
        EXPECT_EQ(lenient_text<workspace::WorkspacePrefs>(row.text).default_channel, row.channel) << row.text;

    auto ws = lenient_text<workspace::WsState>(R"({"prefs":"x","trees":{"c":{"host":"h"}}})");
    EXPECT_EQ(ws.prefs, workspace::WorkspacePrefs{});
    EXPECT_FALSE(ws.prefs.enabled);
    EXPECT_TRUE(ws.trees.empty());  // a tree without its stamp empties the map

    // Bad members fall back one by one: "yes" is no boolean, so enabled stays false while keywords
    // and updated are kept. Inside dnd the number in except empties that list, but the time window
    // survives.
    auto prefs = lenient_text<workspace::WorkspacePrefs>(
        R"({"enabled":"yes","keywords":["a"],"dnd":{"start_min":1,"end_min":2,"except":[3]},"updated":5})");
    EXPECT_FALSE(prefs.enabled);
    EXPECT_EQ(prefs.keywords, std::vector<std::string>{"a"});
    ASSERT_TRUE(prefs.dnd);
    EXPECT_TRUE(prefs.dnd->except.empty());
    EXPECT_EQ(prefs.updated, 5u);
    // Without end_min there is no usable window, so dnd as a whole is dropped.
    EXPECT_FALSE(lenient_text<workspace::WorkspacePrefs>(R"({"dnd":{"start_min":1}})").dnd);
}

// Presence names are matched by case, so "Away" reads as offline. A bad share_presence gives true,
// and in the last row it leaves the valid presence beside it alone.
TEST(FeatureStates, PeopleAndTeamFallbacks) {
    using team_people::Presence;
    struct Row {
        const char* text;
        Presence mine;
        bool share;
    } rows[] = {{"{}", Presence::offline, true},
                {R"({"my_presence":"Away","share_presence":"no"})", Presence::offline, true},
                {R"({"my_presence":"dnd","share_presence":false})", Presence::dnd, false},
                {R"({"my_presence":"away","share_presence":null})", Presence::away, true}};
    for (const auto& row : rows) {
        auto p = lenient_text<team_people::PeopleState>(row.text);
        EXPECT_EQ(p.my_presence, row.mine) << row.text;
        EXPECT_EQ(p.share_presence, row.share) << row.text;
    }
    // One unknown value empties the whole map: b's "gone" also costs a its valid "away", while
    // presence_sent keeps its 9.
    auto people = lenient_text<team_people::PeopleState>(
        R"({"presence":{"t":{"a":{"v":"away","ts":1},"b":{"v":"gone","ts":2}}},"presence_sent":9})");
    EXPECT_TRUE(people.presence.empty());
    EXPECT_EQ(people.presence_sent, 9u);

    // The job has no due, which empties the job list but not its neighbours. With due added, the
    // same job passes the strict read below and tries starts at 0.
    auto teams = lenient_text<team::TeamState>(
        R"({"pending":{"ch":{"team":"t","ts":1}},"jobs":[{"team":"t","channel":"c","account":"a"}],"sent_own":{"t":"d"}})");
    EXPECT_EQ(teams.pending.at("ch").team, "t");
    EXPECT_TRUE(teams.jobs.empty());
    EXPECT_EQ(teams.sent_own.at("t"), "d");
    auto job = json::read<team::JoinJob>(R"({"team":"t","channel":"c","account":"a","due":3})");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->tries, 0u);
    // Valid JSON of the wrong kind gives the default state, not an error.
    EXPECT_EQ(lenient_text<team::TeamState>("[]"), team::TeamState{});
}

TEST(FeatureStates, RichFallbacks) {
    // Unusable settings fall back to delivered on and read off, and the pending ids are kept.
    auto receipts = lenient_text<receipts::ReceiptsState>(R"({"settings":"x","pending_read":{"c":["m"]}})");
    EXPECT_TRUE(receipts.settings.delivered);
    EXPECT_FALSE(receipts.settings.read);
    EXPECT_EQ(receipts.pending_read.at("c"), std::set<std::string>{"m"});
    EXPECT_EQ(lenient_text<receipts::ReceiptsState>(R"({"settings":{"read":"yes"}})").settings,
              receipts::ReceiptSettings{});
    // Unset members are written as null, not left out.
    EXPECT_EQ(json::write(receipts::ConversationReceipts{}), R"({"delivered":null,"read":null})");

    // The entry in others lacks the ts that mine has, so others is emptied while mine stays.
    auto profile = lenient_text<profile::ProfileState>(
        R"({"mine":{"b64":"QQ==","ts":1},"others":{"a":{"b64":"QQ=="}},"announced":{"c":"d"},"removed_at":4})");
    EXPECT_TRUE(profile.mine);
    EXPECT_TRUE(profile.others.empty());
    EXPECT_EQ(profile.announced.at("c"), "d");
    EXPECT_EQ(profile.removed_at, 4u);

    // The closing brace is left off so that the rows can add members before closing the object.
    const std::string item = R"({"id":"i","conversation":"c","created":1,"text":"t")";
    // A bad rich, or a bad request within it, costs the item its rich part alone. A bad text or
    // upload empties the whole outbox, even when the item before it is good, as in the fourth row.
    // An item written as an array still counts.
    struct Row {
        std::string outbox;
        std::size_t items;
        bool first_rich;
    } rows[] = {
        {"[" + item + R"(,"rich":{"thread":"r","mentions":["a"]}}])", 1, true},
        {"[" + item + R"(,"rich":{"request":{"task":1}}}])", 1, false},
        {"[" + item + R"(,"rich":7}])", 1, false},
        {"[" + item + "}," + R"({"id":"j","conversation":"c","created":1,"text":5}])", 0, false},
        {"[" + item + R"(,"upload":{"tmp":"x"}}])", 0, false},
        {R"([["i","c",2]])", 1, false},
        {R"({"id":"i"})", 0, false},
    };
    for (const auto& row : rows) {
        auto state = lenient_text<rich::RichState>(R"({"gaps":{"c":2},"outbox":)" + row.outbox + "}");
        EXPECT_EQ(state.outbox.size(), row.items) << row.outbox;
        // Checked for every row: a bad outbox must not disturb the gaps next to it.
        EXPECT_EQ(state.gaps.at("c"), 2u);
        // Several rows leave the outbox empty, where reading element 0 would be undefined.
        if (!state.outbox.empty()) {
            EXPECT_EQ(state.outbox[0].rich.has_value(), row.first_rich) << row.outbox;
        }
    }
    // The trailing comma is a syntax error. Lenient reading forgives wrong values, not broken
    // JSON, so this fails outright.
    EXPECT_FALSE(rich::lenient<rich::RichState>(R"({"gaps":{"c":2},})"));
}

// These states are read strictly: absent members may take defaults, but a wrong value fails the
// whole read instead of being replaced quietly.
TEST(FeatureStates, StrictStates) {
    EXPECT_EQ(json::read<sealed::SealedState>("{}").value(), sealed::SealedState{});
    // A repeated key is refused; neither copy wins.
    EXPECT_FALSE(json::read<sealed::SealedState>(R"({"current":{},"current":{}})"));
    EXPECT_FALSE(json::read<sealed::SealedState>(R"({"current":{"c":[1]}})"));

    EXPECT_EQ(json::read<link::LinkState>("{}").value(), link::LinkState{});
    EXPECT_EQ(json::write(link::LinkState{}), R"({"offer":null,"jobs":[],"incoming":null})");
    // An offer may lack its request but not its expires, as the second read shows.
    auto offer = json::read<link::Offer>(R"({"link_id":"l","secret":"s","public":"p","expires":1})");
    ASSERT_TRUE(offer);
    EXPECT_FALSE(offer->request);
    EXPECT_FALSE(json::read<link::Offer>(R"({"link_id":"l","secret":"s","public":"p"})"));

    // The known ids form a set, so "b","a","b" is written back as "a","b", sorted and without the
    // duplicate.
    auto kt = json::read<kt::KtState>(R"({"known":["b","a","b"]})");
    ASSERT_TRUE(kt);
    EXPECT_EQ(
        json::write(*kt),
        R"({"head":null,"monitor_next":0,"known":["a","b"],"checked":[],"last_round":0,"monitor_started":false})");
    EXPECT_FALSE(json::read<kt::KtState>(R"({"known":5})"));

    // tries may be absent and counts as 0, but a rejoin without its attestation and sig fails the
    // whole state.
    auto backup = json::read<backup::BackupState>(
        R"({"rejoins":[{"conversation":"c","attestation":{"body":"b","kid":"k","sig":"s"},"sig":"x"}]})");
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->rejoins.at(0).tries, 0u);
    EXPECT_FALSE(backup->phrase);
    EXPECT_FALSE(json::read<backup::BackupState>(R"({"rejoins":[{"conversation":"c"}]})"));
    // An empty object is not taken as an unset phrase; it is an error.
    EXPECT_FALSE(json::read<backup::BackupState>(R"({"phrase":{}})"));
}

}  // namespace
