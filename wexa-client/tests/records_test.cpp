// The embedded records' own reading rules, and the lenient reader they rely on.
#include "wexa-client/src/records/attachments/records.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/calls/records.hpp"
#include "wexa-client/src/records/team/people_records.hpp"
#include "wexa-client/src/records/team/workspace_records.hpp"
#include "wexa-client/src/records/tree.hpp"
#include "wexa-client/src/state/rich.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace json = wexa_base::json;
using namespace wexa_client;

TEST(Records, ConvPrefsReadsToleratingBadMembers) {
    using workspace::ConvPrefs;
    // Reports a failed read with its text, then hands back defaults so that the remaining checks
    // still run.
    auto prefs = [](const std::string& text) {
        auto r = json::read<ConvPrefs>(text);
        EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
        return r ? *r : ConvPrefs{};
    };
    EXPECT_EQ(prefs("{}"), ConvPrefs{});
    // A member of the wrong type or with an unknown tag takes its default, and the rest of the
    // record is still read.
    EXPECT_FALSE(prefs(R"({"hidden":1})").hidden);
    EXPECT_FALSE(prefs(R"({"notify":"loud"})").notify);
    EXPECT_FALSE(prefs(R"({"notify":"ALL"})").notify);
    EXPECT_EQ(prefs(R"({"notify":"mentions"})").notify, workspace::NotifyLevel::mentions);
    // One unknown level empties the whole map, including the valid entry for a@h.
    EXPECT_TRUE(prefs(R"({"people":{"a@h":"never","b@h":"sometimes"}})").people.empty());
    // This is 2^64, one more than the type can hold, so it is clamped to the maximum instead of
    // wrapping to 0. The integer spelling below is also too large and is clamped the same way.
    EXPECT_EQ(prefs(R"({"mute_until":1.8446744073709552e19})").mute_until,
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(prefs(R"({"mute_until":18446744073709552000})").mute_until,
              std::numeric_limits<std::uint64_t>::max());
    // Fractions are cut off, not rounded, and negative zero counts as 0 rather than as a negative
    // number.
    EXPECT_EQ(prefs(R"({"mute_until":2.9})").mute_until, 2u);
    EXPECT_EQ(prefs(R"({"mute_until":-0.0})").mute_until, 0u);
    EXPECT_EQ(prefs(R"({"mute_until":0})").mute_until, 0u);
    // These leave the member unset, which differs from the 0 that an explicit zero gives above.
    for (const char* absent : {"-5", "-2.5", "null", R"("soon")", "true", "[]"}) {
        EXPECT_FALSE(prefs(std::string(R"({"mute_until":)") + absent + "}").mute_until) << absent;
    }
    // The tolerance covers member values, not the record's shape: a repeated member fails the
    // read, and so does this array, which has eight elements for seven members.
    EXPECT_FALSE(json::read<ConvPrefs>(R"({"hidden":true,"hidden":true})"));
    EXPECT_FALSE(json::read<ConvPrefs>(R"([false,false,null,null,null,{},0,1])"));
    EXPECT_EQ(
        json::write(ConvPrefs{}),
        R"({"hidden":false,"starred":false,"section":null,"notify":null,"mute_until":null,"people":{},"updated":0})");
}

TEST(Records, EnumsAcceptTheirTagsAndTheNullObjectForm) {
    using team_people::Presence;
    // A tag may be a plain string or the single key of an object whose value is null. Other case,
    // two keys or a value other than null fall back to the type's default, offline here and direct
    // for ConvKind.
    EXPECT_EQ(rich::lenient<Presence>(*json::parse(R"("dnd")")), Presence::dnd);
    EXPECT_EQ(rich::lenient<Presence>(*json::parse(R"({"away":null})")), Presence::away);
    for (const char* off :
         {R"("Away")", R"({"away":null,"dnd":null})", R"({"away":0})", "null", "[\"away\"]"}) {
        EXPECT_EQ(rich::lenient<Presence>(*json::parse(off)), Presence::offline) << off;
    }
    EXPECT_EQ(rich::lenient<workspace::ConvKind>(*json::parse(R"("x")")), workspace::ConvKind::direct);
    EXPECT_EQ(rich::lenient<workspace::ConvKind>(*json::parse(R"({"team":null})")),
              workspace::ConvKind::team);
    // A plain read has no such fallback for a signal's kind: the whole record is refused.
    EXPECT_FALSE(json::read<calls::Signal>(R"({"kind":"Ring","call":"c","ts":1})"));
}

TEST(Records, LenientReaderFromText) {
    // A syntax error is the reader's error, not a fallback.
    EXPECT_FALSE(rich::lenient<std::vector<std::string>>(std::string_view(R"(["a")")));
    // One bad element empties the whole list, whereas lenient_tasks below drops just the bad
    // items.
    EXPECT_TRUE(rich::lenient<std::vector<std::string>>(std::string_view(R"(["a",1])"))->empty());
    EXPECT_EQ(*rich::lenient<std::uint32_t>(std::string_view("4294967295")), 4294967295u);
    // A number written with a fraction is not taken as an integer here, even when it is whole, so
    // the result is 0. ConvPrefs cuts fractions off instead.
    EXPECT_EQ(*rich::lenient<std::uint32_t>(std::string_view("3.0")), 0u);
    EXPECT_EQ(rich::lenient<std::optional<workspace::TaskRequest>>(*json::parse(R"("x")")), std::nullopt);
}

TEST(Records, AttachmentPositionalForm) {
    using attachments::Attachment;
    // Seven elements are the fewest accepted, and later members take their defaults. Six are
    // refused.
    auto seven = json::read<Attachment>(R"(["i","k","d","n","m",1,2])");
    ASSERT_TRUE(seven) << seven.error();
    EXPECT_EQ(seven->ct, 2u);
    EXPECT_FALSE(json::read<Attachment>(R"(["i","k","d","n","m",1])"));
    // Seventeen elements, left without the closing bracket so the test can either close the array
    // or add an eighteenth, which is refused.
    const std::string all = R"(["i","k","d","n","m",1,2,null,3,4,5,null,"gif",null,6,true,false)";
    auto full = json::read<Attachment>(all + "]");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->h, 4u);
    EXPECT_TRUE(full->downloaded);
    EXPECT_FALSE(json::read<Attachment>(all + ",0]"));
    // 4294967296 is 2^32, one more than 32 bits can hold, and it fails the whole record instead of
    // being dropped or clamped.
    EXPECT_FALSE(json::read<Attachment>(
        R"({"id":"i","key":"k","digest":"d","name":"n","mime":"m","size":1,"ct":2,"w":4294967296})"));
    EXPECT_FALSE(json::read<Attachment>(
        R"({"id":"i","key":"k","digest":"d","name":"n","mime":"m","size":1,"ct":2,"expires":null})"));
    Attachment a = *seven;
    // Optional members that are unset are left out, while expires and the two flags are written
    // even at their defaults. ConvPrefs writes null for its unset members.
    EXPECT_EQ(
        json::write(a),
        R"({"id":"i","key":"k","digest":"d","name":"n","mime":"m","size":1,"ct":2,"expires":0,"downloaded":false,"owner":false})");
}

TEST(Records, TaskRecordsAndLenientTasks) {
    auto req =
        json::read<workspace::TaskRequest>(R"({"task":"t","title":"x","options":[{"key":"k","label":"l"}]})");
    ASSERT_TRUE(req) << req.error();
    EXPECT_EQ(req->options[0].style, "");
    EXPECT_EQ(
        json::write(*req),
        R"({"task":"t","title":"x","options":[{"key":"k","label":"l","style":""}],"expires":null,"free_text":false})");
    EXPECT_FALSE(json::read<workspace::TaskRequest>(R"({"task":"t"})"));
    EXPECT_FALSE(json::read<workspace::TaskAnswer>(R"({"by":"b","key":"k","note":1,"ts":1})"));

    // Of five items only the first and last survive. A numeric id, a bare string and a created
    // given as text each cost the whole item, not just the member.
    auto tasks = tree::lenient_tasks(*json::parse(
        R"([{"id":"a","title":"t","title":"u"},{"id":1,"title":"t"},"x",{"id":"b","title":"t","created":"1"},
                        {"id":"c","title":"v","kind":"k"}])"));
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].title, "u");  // a repeated key counts with its last value
    EXPECT_EQ(tasks[1].id, "c");
    EXPECT_EQ(json::write(tasks[1]),
              R"({"id":"c","title":"v","status":"","kind":"k","created":0,"updated":0})");
}

TEST(Records, MemberProfileIsLenientFieldByField) {
    using team_people::MemberProfile;
    // A display name of the wrong type becomes empty without harming the title beside it. The
    // fractional time is left unset, not cut to 1.
    auto p = json::read<MemberProfile>(R"({"display_name":5,"title":"T","status_until":1.5})");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->display_name, "");
    EXPECT_EQ(p->title, "T");
    EXPECT_FALSE(p->status_until);
    // The leniency stops at the record itself: null or a string in place of the object is an
    // error.
    EXPECT_FALSE(json::read<MemberProfile>("null"));
    EXPECT_FALSE(json::read<MemberProfile>(R"("x")"));
    EXPECT_EQ(
        json::write(MemberProfile{}),
        R"({"display_name":"","title":"","pronouns":"","time_zone":"","status_emoji":"","status_text":"","status_until":null})");
}
