// The people and join-request records: profile rules, lenient state reading, strict requests.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/team/state.hpp"

namespace wexa_client {
namespace {

namespace json = wexa_base::json;
using team_people::MemberProfile;

// Appends whole copies of s, so n counts characters even when s is a multi-byte UTF-8 sequence;
// zero or a negative n gives an empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Unset fields are still written, text as "" and an absent status_until as null. A profile nested
// in a member is written exactly as it is alone, and enums go out as their names.
TEST(PeopleRecords, ProfileWritesEveryKeyInOrder) {
    MemberProfile p;
    p.display_name = "Ann";
    EXPECT_EQ(
        json::write(p),
        R"({"display_name":"Ann","title":"","pronouns":"","time_zone":"","status_emoji":"","status_text":"","status_until":null})");
    team_people::TeamMember m{"ann@h.example", team_log::TeamRole::guest, p, team_people::Presence::dnd};
    EXPECT_EQ(json::write(m), R"({"account":"ann@h.example","role":"guest","profile":)" + json::write(p) +
                                  R"(,"presence":"dnd"})");
}

// problem() returns the message of the first rule broken, or nullopt for an acceptable profile.
TEST(PeopleRecords, ProblemRulesInOrder) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes
    const std::string zwj = "\xE2\x80\x8D";
    struct Case {
        std::function<void(MemberProfile&)> set;
        std::optional<std::string> want;
    };
    const std::string dn = "the display name is at most 80 characters, one line";
    const std::string tz = "the time zone is an IANA name like Europe/Berlin";
    // Limits count code points, not bytes: 80 emoji take 320 bytes and still pass as a display
    // name. The setters capture the strings above by reference, so those must outlive this table.
    const std::vector<Case> cases = {
        {[](MemberProfile&) {}, std::nullopt},
        {[&](MemberProfile& p) { p.display_name = repeat(emoji, 80); }, std::nullopt},
        {[&](MemberProfile& p) { p.display_name = repeat("a", 81); }, dn},
        {[](MemberProfile& p) { p.title = "a\tb"; }, "the title is at most 100 characters, one line"},
        {[](MemberProfile& p) {
             // U+00A0, a no-break space, is allowed. The literal is split because a hex escape
             // takes as many hex digits as follow, and would swallow the b.
             p.title =
                 "a\xC2\xA0"
                 "b";
         },
         std::nullopt},
        {[](MemberProfile& p) {
             // U+0085 is a control character that means next line, so it breaks the one-line rule
             // although it is not ASCII.
             p.title =
                 "a\xC2\x85"
                 "b";
         },
         "the title is at most 100 characters, one line"},
        {[](MemberProfile& p) {
             // Both fields are bad; the pronouns message must win, which pins the order of the
             // checks.
             p.pronouns = repeat("x", 41);
             p.time_zone = "bad zone";
         },
         "pronouns is at most 40 characters, one line"},
        {[&](MemberProfile& p) {
             // Five emoji and four joiners make 9 code points but 32 bytes, so a limit of 16 bytes
             // would refuse this.
             p.status_emoji = emoji + zwj + emoji + zwj + emoji + zwj + emoji + zwj + emoji;
         },
         std::nullopt},
        {[&](MemberProfile& p) { p.status_emoji = repeat("e", 17); },
         "the status emoji is at most 16 characters, one line"},
        {[](MemberProfile& p) { p.status_text = repeat("s", 101); },
         "the status is at most 100 characters, one line"},
        {[](MemberProfile& p) { p.time_zone = "Etc/GMT+3"; }, std::nullopt},
        {[](MemberProfile& p) { p.time_zone = "America/Port-au-Prince"; }, std::nullopt},
        {[](MemberProfile& p) { p.time_zone = "Europe/Berlin "; }, tz},
        {[](MemberProfile& p) { p.time_zone = "Europe.Berlin"; }, tz},
        {[](MemberProfile& p) { p.time_zone = repeat("a", 65); }, tz},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        MemberProfile p;
        cases[i].set(p);
        // The index tells apart cases that expect the same message, such as the three time zone
        // refusals.
        EXPECT_EQ(p.problem(), cases[i].want) << i;
    }
}

TEST(PeopleRecords, PeopleStateReadsFieldByField) {
    // ASSERT macros can't be used in a lambda that returns a value, so a failed read is recorded
    // and a default state handed back.
    auto read = [](std::string_view text) {
        auto s = json::read<team_people::PeopleState>(text);
        EXPECT_TRUE(s.ok()) << text;
        return s ? *s : team_people::PeopleState{};
    };
    // A value of the wrong type, or null, leaves sharing at its default of true.
    for (std::string_view v : {R"("no")", "0", "null"})
        EXPECT_TRUE(read(std::string(R"({"share_presence":)") + std::string(v) + "}").share_presence) << v;
    EXPECT_FALSE(read(R"({"share_presence":false})").share_presence);
    EXPECT_TRUE(read("{}").share_presence);
    // An unknown presence name falls back to offline instead of failing the read.
    EXPECT_EQ(read(R"({"my_presence":"busy"})").my_presence, team_people::Presence::offline);
    // An enum may also come as an object whose key is the name and whose value is null.
    EXPECT_EQ(read(R"({"my_presence":{"away":null}})").my_presence, team_people::Presence::away);

    // One profile without a stamp empties the profiles alone; a bad text field reads as empty.
    auto s = read(R"({"profiles":{"t1":{"a@h":{"v":{"display_name":"A"},"ts":1},"b@h":{"v":{}}}},
                     "presence":{"t1":{"a@h":{"v":"away","ts":2}}},"presence_sent":7})");
    // The well-formed entry of a@h is lost too, since b@h beside it has no ts.
    EXPECT_TRUE(s.profiles.empty());
    EXPECT_EQ(s.presence.at("t1").at("a@h").v, team_people::Presence::away);
    EXPECT_EQ(s.presence_sent, 7u);
    // Wrong types inside the profile don't spoil the stamped entry around it: title survives while
    // the two bad fields read as empty.
    s = read(R"({"profiles":{"t1":{"a@h":{"v":{"display_name":5,"title":"T","status_until":1.5},"ts":1}}}})");
    const auto& p = s.profiles.at("t1").at("a@h").v;
    EXPECT_EQ(p.display_name, "");
    EXPECT_EQ(p.title, "T");
    EXPECT_EQ(p.status_until, std::nullopt);
    // A negative number, a quoted number and a fraction each read as no end time, and the profile
    // still loads.
    for (std::string_view until : {"-1", R"("123")", "1.5"}) {
        auto m = json::read<MemberProfile>(std::string(R"({"status_until":)") + std::string(until) + "}");
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(m->status_until, std::nullopt) << until;
    }
    EXPECT_FALSE(json::read<MemberProfile>("null").ok());
    // Read on its own, a stamped presence with an unknown name fails; the fallback to offline seen
    // above belongs to the state's my_presence field.
    EXPECT_FALSE(json::read<team_people::Stamped<team_people::Presence>>(R"({"v":"busy","ts":1})").ok());
}

TEST(AskRecords, WriteOrderAndStrictElements) {
    team_asks::AskStore store;
    // The account is both the map key and a field of the request, so the two must be kept equal.
    store.pending["t1"]["r@h"] = {"r@h", "hi", "m@h", 5};
    store.relays["t1"]["r@h"] = "c1";
    store.mine.push_back({"t2", "", "c2", team_asks::AskState::denied, 9});
    const std::string text = json::write(store);
    EXPECT_EQ(
        text,
        R"({"pending":{"t1":{"r@h":{"account":"r@h","note":"hi","via":"m@h","ts":5}}},"relays":{"t1":{"r@h":"c1"}},)"
        R"("mine":[{"team":"t2","name":"","via":"c2","state":"denied","ts":9}]})");
    EXPECT_EQ(json::read<team_asks::AskStore>(text).value(), store);

    // A bad element empties its own field only.
    auto bad = json::read<team_asks::AskStore>(
        R"({"pending":{"t1":{"r@h":{"account":"r@h","note":"","via":"m@h"}}},"relays":{"t1":{"r@h":"c1"}},)"
        R"("mine":[{"team":"t2","name":"","via":"c2","state":"rejected","ts":9}]})");
    ASSERT_TRUE(bad.ok());
    // The pending request lacks its ts, and "rejected" below is not a known state name; relays is
    // intact and must come through.
    EXPECT_TRUE(bad->pending.empty());
    EXPECT_TRUE(bad->mine.empty());
    EXPECT_EQ(bad->relays, store.relays);
    // A request may be an array of its values in written order: team, name, via, state, ts.
    auto partial = json::read<team_asks::AskStore>(R"({"mine":[["t2","","c2","pending",9]]})");
    ASSERT_TRUE(partial.ok());
    EXPECT_TRUE(partial->relays.empty());
    ASSERT_EQ(partial->mine.size(), 1u);
    EXPECT_EQ(partial->mine[0].state, team_asks::AskState::pending);
    // Unlike a profile, a join request with a text field of the wrong type is refused outright.
    EXPECT_FALSE(json::read<team_asks::JoinRequest>(R"({"account":"r@h","note":1,"via":"m@h","ts":1})").ok());
    // The array form accepted for a request is not accepted for the store itself.
    EXPECT_FALSE(json::read<team_asks::AskStore>("[{},{},[],[]]").ok());
}

}  // namespace
}  // namespace wexa_client
