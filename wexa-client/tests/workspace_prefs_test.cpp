// The workspace preferences record: its JSON form, its tolerant reading, the strict and the lenient
// cleaner, and the saved workspace state.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/team/workspace_prefs.hpp"
#include "wexa-client/src/records/team/ws_state.hpp"
#include "wexa-client/src/state/rich.hpp"

namespace wexa_client::workspace {
namespace {

namespace json = wexa_base::json;

// A failed parse is recorded as a test failure with its text and error, then a default record
// comes back, so the calling test runs on instead of dereferencing an empty result.
WorkspacePrefs read(const std::string& text) {
    auto r = json::read<WorkspacePrefs>(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
    return r ? *r : WorkspacePrefs{};
}

// Folds both outcomes into one string, "ok" or the error text, so a table row can expect either
// with the same comparison.
std::string refusal(WorkspacePrefs p) {
    auto r = WorkspacePrefs::sanitized(std::move(p));
    return r ? std::string("ok") : r.error().to_string();
}

// For input that must pass. The streamed r.error() is evaluated only when EXPECT_TRUE fails, so it
// needs no guard.
WorkspacePrefs clean(WorkspacePrefs p) {
    auto r = WorkspacePrefs::sanitized(std::move(p));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : WorkspacePrefs{};
}

std::vector<std::string> numbered(std::string_view stem, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(fmt::format("{}{}", stem, i));
    return v;
}

TEST(WorkspacePrefs, WrittenWholeReadFieldByField) {
    EXPECT_EQ(json::write(WorkspacePrefs{}),
              R"({"enabled":false,"default_direct":"all","default_group":"all","default_channel":"mentions",)"
              R"("people":{},"keywords":[],"dnd":null,"sections":[],"systems":{},"updated":0})");
    EXPECT_EQ(read("{}"), WorkspacePrefs{});
    // An absent key keeps the field's default, mentions here, while a value of the wrong type on
    // the next line reads as all.
    EXPECT_EQ(read("{}").default_channel, NotifyLevel::mentions);
    EXPECT_EQ(read(R"({"default_channel":5})").default_channel, NotifyLevel::all);
    EXPECT_TRUE(read(R"({"keywords":["a",1,"b"]})").keywords.empty());
    EXPECT_TRUE(
        read(R"({"systems":{"a@b.c":{"granted":1,"label":"A"},"d@b.c":{"granted":1}}})").systems.empty());
    // Quiet hours without an end are dropped whole, but a bad except list costs just that list:
    // the next record still reads.
    EXPECT_FALSE(read(R"({"dnd":{"start_min":1}})").dnd);
    auto dnd = read(R"({"dnd":{"start_min":1320,"end_min":420,"except":5}})").dnd;
    ASSERT_TRUE(dnd);
    EXPECT_EQ(dnd->start_min, 1320u);
    EXPECT_TRUE(dnd->except.empty());
    // The array form fills fields by position and may stop early, here after 2 of 10. Eleven
    // values are one too many and refuse the record.
    EXPECT_TRUE(read(R"([true,"none"])").enabled);
    EXPECT_FALSE(json::read<WorkspacePrefs>(R"([false,"all","all","all",{},[],null,[],{},0,1])"));
    EXPECT_FALSE(json::read<WorkspacePrefs>(R"("prefs")"));
}

TEST(WorkspacePrefs, StrictCleanerRefusals) {
    struct Row {
        std::string name;
        std::function<void(WorkspacePrefs&)> set;
        std::string expect;
    };
    const std::vector<Row> rows = {
        {"long keyword", [](auto& p) { p.keywords = {std::string(65, 'k')}; },
         "keywords are 1..64 characters"},
        {"keyword with a tab", [](auto& p) { p.keywords = {"a\tb"}; }, "keywords are 1..64 characters"},
        {"64 characters", [](auto& p) { p.keywords = {std::string(64, 'k')}; }, "ok"},
        {"51 keywords", [](auto& p) { p.keywords = numbered("k", 51); }, "at most 50 keywords"},
        {"51 keywords, two alike",
         [](auto& p) {
             p.keywords = numbered("k", 50);
             // K7 lower-cases to k7, which is already there, so 51 entries shrink to 50. The
             // strict limit is therefore counted after duplicates go.
             p.keywords.push_back("K7");
         },
         "ok"},
        {"blank section", [](auto& p) { p.sections = {"  "}; }, "section names are 1..40 characters"},
        {"long section", [](auto& p) { p.sections = {std::string(41, 's')}; },
         "section names are 1..40 characters"},
        {"51 sections", [](auto& p) { p.sections = numbered("s", 51); }, "at most 50 sections"},
        {"quiet hours past the day",
         [](auto& p) {
             // A day has 24 * 60 = 1440 minutes, so 1439 is the last valid one and 1440 the first
             // refused.
             p.dnd = Dnd{1440, 0, {}};
         },
         "do-not-disturb times are minutes 0..1439"},
        {"quiet hours end past the day",
         [](auto& p) {
             p.dnd = Dnd{0, 1500, {}};
         },
         "do-not-disturb times are minutes 0..1439"},
        {"quiet hours over midnight",
         [](auto& p) {
             // A start after the end is valid: 1320 to 420 runs from 22:00 to 07:00 the next day.
             p.dnd = Dnd{1320, 420, {}};
         },
         "ok"},
    };
    for (const auto& row : rows) {
        WorkspacePrefs p;
        row.set(p);
        EXPECT_EQ(refusal(p), row.expect) << row.name;
    }
}

TEST(WorkspacePrefs, StrictCleanerFiltersWithoutRefusing) {
    WorkspacePrefs p;
    p.enabled = true;
    p.updated = 77;
    // Keywords are trimmed and lower-cased before comparison, beyond ASCII too, so the first two
    // merge, and the empty one is dropped.
    p.keywords = {" Foo ", "foo", "", "ÄRGER"};
    // Sections are trimmed but keep their case: "Work " repeats "Work", while " work " stays as a
    // name of its own.
    p.sections = {"Work", " work ", "Work "};
    // Account keys are lower-cased. An entry goes when its key is not an account, or when its
    // value is default_, which overrides nothing.
    p.people = {{"Bob@Wexa.Test", PersonNotify::always},
                {"nobody", PersonNotify::never},
                {"carol@wexa.test", PersonNotify::default_}};
    std::vector<std::string> except;
    // 2001 accounts in descending order. The cleaner sorts before it cuts to 2000, so u2000 goes;
    // cutting first would have lost u0000 instead.
    for (int i = 2000; i >= 0; --i) except.push_back(fmt::format("u{:04}@wexa.test", i));
    except.push_back("not an account");
    p.dnd = Dnd{0, 60, except};
    // Labels are repaired rather than refused: 45 x and 5 y are cut to 40 x, and the line feed is
    // removed without leaving a space.
    p.systems = {{"CI@Wexa.Test", {5, std::string(45, 'x') + std::string(5, 'y'), false}},
                 {"deploy@wexa.test", {6, "line\nbreak", true}},
                 {"no account", {7, "gone", true}}};

    auto c = clean(p);
    EXPECT_EQ(c.keywords, (std::vector<std::string>{"foo", "ärger"}));
    EXPECT_EQ(c.sections, (std::vector<std::string>{"Work", "work"}));
    EXPECT_EQ(c.people, (std::map<std::string, PersonNotify>{{"bob@wexa.test", PersonNotify::always}}));
    ASSERT_TRUE(c.dnd);
    ASSERT_EQ(c.dnd->except.size(), 2000u);
    EXPECT_EQ(c.dnd->except.front(), "u0000@wexa.test");
    EXPECT_EQ(c.dnd->except.back(), "u1999@wexa.test");
    ASSERT_EQ(c.systems.size(), 2u);
    EXPECT_EQ(c.systems.at("ci@wexa.test"), (SystemGrant{5, std::string(40, 'x'), false}));
    EXPECT_EQ(c.systems.at("deploy@wexa.test").label, "linebreak");
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.updated, 77u);
}

TEST(WorkspacePrefs, LenientCleanerNeverFails) {
    WorkspacePrefs p;
    p.keywords = {std::string(65, 'k'), "ok"};
    p.sections = {"  ", "Inbox"};
    p.dnd = Dnd{1440, 0, {}};
    auto c = WorkspacePrefs::lenient_sanitized(p);
    EXPECT_EQ(c.keywords, std::vector<std::string>{"ok"});
    EXPECT_EQ(c.sections, std::vector<std::string>{"Inbox"});
    EXPECT_FALSE(c.dnd);

    // The cut to 50 comes before duplicates go.
    WorkspacePrefs dup;
    // k0 to k48 and K0 fill the 50 places, so k49 is cut off. K0 then merges with k0, which leaves
    // 49.
    dup.keywords = numbered("k", 49);
    dup.keywords.push_back("K0");
    dup.keywords.push_back("k49");
    EXPECT_EQ(WorkspacePrefs::lenient_sanitized(dup).keywords.size(), 49u);
    WorkspacePrefs sixty;
    sixty.keywords = numbered("k", 60);
    EXPECT_EQ(WorkspacePrefs::lenient_sanitized(sixty).keywords, numbered("k", 50));

    // Lower-casing that lengthens a keyword past 64 still fails: the default record.
    WorkspacePrefs worst;
    worst.enabled = true;
    // 40 + 24 = 64 characters pass the length check at first. Each U+0130 lower-cases to an i and
    // a combining dot, giving 40 + 48 = 88. The enabled flag is set to show that the fallback
    // discards the other fields too.
    worst.keywords = {std::string(40, 'a') + [] {
        std::string s;
        for (int i = 0; i < 24; ++i) s += "\u0130";
        return s;
    }()};
    EXPECT_EQ(WorkspacePrefs::lenient_sanitized(worst), WorkspacePrefs{});
}

TEST(ConvPrefs, SanitizedSectionsAndMute) {
    // The first row is 43 characters long with its blanks and still kept, so the length is
    // measured after trimming. An unusable name becomes no section, not an error.
    const std::string forty(40, 's');
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        {"  " + forty + " ", forty},
        {std::string(41, 's'), std::nullopt},
        {"   ", std::nullopt},
        {"a\tb", std::nullopt}};
    for (const auto& [given, kept] : rows) {
        ConvPrefs p;
        p.section = given;
        EXPECT_EQ(ConvPrefs::sanitized(p).section, kept) << given;
    }
    ConvPrefs zero;
    // Zero is normalised to no mute, so later code has one form of "not muted" to test.
    zero.mute_until = 0;
    EXPECT_FALSE(ConvPrefs::sanitized(zero).mute_until);
}

TEST(WsState, OneBadMapLeavesTheRest) {
    // The number under "b" empties meta_announced, "a" included, but the damage stops at that
    // field: prefs and trees are read as usual.
    auto ws = json::read<WsState>(
        R"({"prefs":{"enabled":true,"updated":9},"meta_announced":{"a":"d","b":5},)"
        R"("trees":{"c":{"ts":3,"host":"h","from":"f","tasks":[{"id":"t","title":"x"}]}}})");
    ASSERT_TRUE(ws) << ws.error();
    EXPECT_TRUE(ws->meta_announced.empty());
    EXPECT_TRUE(ws->prefs.enabled);
    EXPECT_EQ(ws->prefs.updated, 9u);
    ASSERT_EQ(ws->trees.size(), 1u);
    EXPECT_EQ(ws->trees.at("c").tasks.at(0).id, "t");
}

}  // namespace
}  // namespace wexa_client::workspace
