/*
 * Checks how bookmarks are read, validated, merged, limited and listed. The first two tests work
 * on the record alone; the others drive an Inner that knows the conversation c1 and runs on a
 * fixed clock. Received records enter as JSON values through on_bookmarks and end up in
 * inner.teams.find.bookmarks, and the tests compare both the returned events and that map. Local
 * changes go through add_bookmark and remove_bookmark, and the sorted list is read from a Client
 * that takes over the Inner.
 */
#include <gtest/gtest.h>

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-client/src/records/later/bookmarks.hpp"
#include "wexa-client/src/records/team/state.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/tests/state_fixture.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {
namespace {

namespace json = wexa_base::json;
using findings::Bookmark;
using testing::make_inner;
using testing::TempDir;

// The manual clock starts here and no test moves it, so a timestamp cut back to the present equals
// exactly this value.
constexpr std::uint64_t kNow = 1'790'000'000'000ULL;

// With on = false this is a removal: a record with the same id that stays stored and marks the
// bookmark as gone.
Bookmark link(std::string id, std::uint64_t ts, bool on = true) {
    return Bookmark{.id = std::move(id),
                    .title = "Docs",
                    .url = "https://example.org",
                    .on = on,
                    .by = "bob@example.org",
                    .ts = ts};
}

// Takes a string and not a char, so that one character of several bytes can be repeated.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(BookmarkRecord, JsonForm) {
    EXPECT_EQ(
        json::write(link("a", 5)),
        R"({"id":"a","title":"Docs","url":"https://example.org","message":null,"on":true,"by":"bob@example.org","ts":5})");
    // Absent fields get defaults: on is true, by is empty and message is unset. A missing ts, or
    // one given as a string, makes the record unreadable.
    auto b = json::read<Bookmark>(R"({"id":"a","title":"t","url":"http://x","ts":1})");
    ASSERT_TRUE(b.ok());
    EXPECT_TRUE(b->on);
    EXPECT_EQ(b->by, "");
    EXPECT_FALSE(b->message);
    EXPECT_FALSE(json::read<Bookmark>(R"({"id":"a","title":"t","url":"http://x"})").ok());
    EXPECT_FALSE(json::read<Bookmark>(R"({"id":"a","title":"t","url":"http://x","ts":"1"})").ok());

    // The bookmark has no title, which is why it does not read. Its conversation stays as an empty
    // map, and sent_roster beside it is still read.
    auto find = json::read<findings::FindState>(
        R"({"bookmarks":{"c":{"a":{"id":"a","url":"http://x","ts":1}}},"sent_roster":{"c":"d"}})");
    ASSERT_TRUE(find.ok());
    // The bookmark that does not read is left out alone.
    ASSERT_EQ(find->bookmarks.size(), 1u);
    EXPECT_TRUE(find->bookmarks.at("c").empty());
    EXPECT_EQ(find->sent_roster.at("c"), "d");
}

TEST(BookmarkRecord, Valid) {
    struct Case {
        std::string title;
        std::optional<std::string> url;
        std::optional<std::string> message;
        std::string id;
        bool ok;
    };
    // The link limit is 2048 bytes with the scheme counted: 8 + 2040 passes and 8 + 2041 does not.
    // The scheme must be lower-case http or https, and blanks are refused, the two-byte no-break
    // space among them.
    const std::string https = "https://";
    // Title length is counted in characters: 80 two-byte ones, 160 bytes, still pass. A trailing
    // blank counts as well, so 79 and a blank pass while 80 and a blank fail. Exactly one of link
    // and message must be given.
    const Case cases[] = {
        {std::string(80, 'a'), "http://", std::nullopt, "a", true},
        {std::string(79, 'a') + " ", "http://", std::nullopt, "a", true},
        {repeat("\xd0\x96", 80), "http://", std::nullopt, "a", true},
        {std::string(81, 'a'), "http://", std::nullopt, "a", false},
        {std::string(80, 'a') + " ", "http://", std::nullopt, "a", false},
        {"   ", "http://", std::nullopt, "a", false},
        {"a\tb", "http://", std::nullopt, "a", false},
        {"t", "http://", std::nullopt, std::string(65, 'a'), false},
        {"t", "http://", std::nullopt, "", false},
        {"t", "http://", std::nullopt, "a.b", false},
        {"t", https + std::string(2040, 'x'), std::nullopt, "a", true},
        {"t", https + std::string(2041, 'x'), std::nullopt, "a", false},
        {"t", "https://a b", std::nullopt, "a", false},
        {"t", "https://a\n", std::nullopt, "a", false},
        {"t", "https://a\xc2\xa0", std::nullopt, "a", false},
        {"t", "ftp://x", std::nullopt, "a", false},
        {"t", "HTTPS://x", std::nullopt, "a", false},
        {"t", "https://x", "m1", "a", false},
        {"t", std::nullopt, std::nullopt, "a", false},
        {"t", std::nullopt, "m1", "a", true},
    };
    for (const auto& c : cases) {
        // No author is set, and the good rows still pass: valid() does not ask for one.
        Bookmark b{.id = c.id, .title = c.title, .url = c.url, .message = c.message, .ts = 1};
        EXPECT_EQ(b.valid(), c.ok) << c.title.substr(0, 10) << " " << c.url.value_or("-").substr(0, 12) << " "
                                   << c.id.size();
    }
}

class BookmarksTest : public ::testing::Test {
  protected:
    BookmarksTest() {
        // The clock is global and points into this fixture. The destructor takes it back before
        // the member itself is destroyed.
        wexa_base::rt::set_clock(&clock);
        ConversationInfo c;
        c.id = "c1";
        c.active = true;
        inner.conversations["c1"] = c;
    }
    ~BookmarksTest() override { wexa_base::rt::set_clock(nullptr); }
    // on_bookmarks takes raw JSON values, so the records are turned into the form in which they
    // would arrive.
    std::vector<json::Value> items(const std::vector<Bookmark>& marks) {
        std::vector<json::Value> out;
        for (const auto& b : marks) out.push_back(json::to_value(b));
        return out;
    }

    wexa_base::rt::ManualClock clock{kNow};
    TempDir dir;
    // Declared after dir because it is built from dir.path; it is also destroyed before the
    // directory object.
    Inner inner = make_inner(dir.path);
};

TEST_F(BookmarksTest, ReceivingMergesByTs) {
    std::vector<Bookmark> hundred, more;
    for (int i = 0; i < 101; ++i)
        (i < 100 ? hundred : more).push_back(link("b" + std::to_string(i), 5, false));
    more.insert(more.begin(), hundred.begin(), hundred.end());
    // A batch of 101 is dropped whole, not cut to 100: no event and nothing stored.
    EXPECT_TRUE(inner.on_bookmarks("c1", "bob@example.org", items(more)).empty());
    EXPECT_TRUE(inner.teams.find.bookmarks["c1"].empty());
    EXPECT_EQ(inner.on_bookmarks("c1", "bob@example.org", items(hundred)).size(), 1u);
    EXPECT_EQ(inner.teams.find.bookmarks["c1"].size(), 100u);
    EXPECT_TRUE(inner.on_bookmarks("c1", "bob@example.org", items(hundred)).empty());  // the same twice
    EXPECT_TRUE(inner.on_bookmarks("nope", "bob@example.org", items({link("x", 1)})).empty());

    // Two fields are not taken from the record as they stand. A ts ahead of the clock is cut to
    // kNow, and an author that is not an account is replaced by the sender, carol.
    auto future = link("f", kNow + 10'000);
    future.by = "not an account";
    auto ev = inner.on_bookmarks("c1", "carol@example.org", items({future}));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(json::write(ev[0]), R"({"kind":"bookmarks","conversation":"c1"})");
    EXPECT_EQ(inner.teams.find.bookmarks["c1"]["f"].ts, kNow);
    EXPECT_EQ(inner.teams.find.bookmarks["c1"]["f"].by, "carol@example.org");
}

TEST_F(BookmarksTest, LiveLimitOnReceiving) {
    auto& marks = inner.teams.find.bookmarks["c1"];
    for (int i = 0; i < 50; ++i) marks["l" + std::to_string(i)] = link("l" + std::to_string(i), 5);
    // The 51st live bookmark under a new id is dropped without an event. A removal is still
    // accepted at the limit, and so is a newer live copy of an id already stored: "gone" goes from
    // ts 5 to 6 and becomes live beside the other 50.
    EXPECT_TRUE(inner.on_bookmarks("c1", "bob@example.org", items({link("new", 5)})).empty());
    EXPECT_EQ(inner.on_bookmarks("c1", "bob@example.org", items({link("gone", 5, false)})).size(), 1u);
    EXPECT_EQ(inner.on_bookmarks("c1", "bob@example.org", items({link("gone", 6)})).size(),
              1u);  // newer copy
    EXPECT_TRUE(inner.teams.find.bookmarks["c1"]["gone"].on);
}

// Removals are kept up to 500 per conversation, the oldest dropped first. A stale live copy of a
// dropped one, from a member who missed its removal, does not come back; newer records do.
TEST_F(BookmarksTest, RemovalsAreBoundedAndDroppedOnesStayGone) {
    std::vector<Bookmark> removed;
    // The ids r1000 to r1599 carry ts 10 to 609, so the order of the ids is also their order in
    // age.
    for (int i = 0; i < 600; ++i) removed.push_back(link("r" + std::to_string(1000 + i), 10 + i, false));
    // Sent in batches of 100, the largest size that is accepted.
    for (auto at = removed.begin(); at != removed.end(); at += 100)
        EXPECT_EQ(inner.on_bookmarks("c1", "bob@example.org", items({at, at + 100})).size(), 1u);
    const auto& marks = inner.teams.find.bookmarks["c1"];
    EXPECT_EQ(marks.size(), 500u);
    // 600 less 500 leaves 100 to drop, r1000 to r1099, and r1100 with ts 110 is the oldest one
    // kept.
    EXPECT_FALSE(marks.contains("r1099"));
    EXPECT_TRUE(marks.contains("r1100"));

    std::vector<Bookmark> stale;
    // These live copies carry ts 10 to 109, the same as the dropped removals, so none is newer
    // than what was forgotten.
    for (int i = 0; i < 100; ++i) stale.push_back(link("r" + std::to_string(1000 + i), 10 + i));
    EXPECT_TRUE(inner.on_bookmarks("c1", "bob@example.org", items(stale)).empty());
    EXPECT_FALSE(marks.contains("r1000"));
    EXPECT_EQ(
        inner.on_bookmarks("c1", "bob@example.org", items({link("r1000", kNow), link("new", kNow)})).size(),
        1u);
    EXPECT_TRUE(marks.at("r1000").on);
    EXPECT_TRUE(marks.at("new").on);
    EXPECT_EQ(marks.size(), 500u);
    // The two new records count towards the 500 as well. They push out the two oldest removals,
    // r1100 and r1101, leaving 498 removals and 2 live bookmarks.
    EXPECT_FALSE(marks.contains("r1100"));
    EXPECT_FALSE(marks.contains("r1101"));
    EXPECT_TRUE(marks.contains("r1102"));
}

TEST_F(BookmarksTest, AddAndRemoveRefusals) {
    const std::string needs = "a bookmark needs a title (≤ 80 characters) and an http(s) link or a file";
    const std::string file = "bookmark a message with a file in this conversation";
    Message plain;
    plain.id = "plain";
    inner.messages["c1"].push_back(plain);
    Message with_file = plain;
    with_file.id = "file";
    // An attachment, even an empty one, is what makes this a message with a file.
    with_file.att.emplace();
    inner.messages["c1"].push_back(with_file);

    EXPECT_EQ(inner.add_bookmark("c1", "T", std::nullopt, std::nullopt).error().to_string(), needs);
    // The message is looked up before the rule of one target applies: a link with an unknown
    // message gives the file error, while a link with a proper file message gives the general one.
    EXPECT_EQ(inner.add_bookmark("c1", "T", "https://x", std::string("nope")).error().to_string(), file);
    EXPECT_EQ(inner.add_bookmark("c1", "T", std::nullopt, std::string("plain")).error().to_string(), file);
    EXPECT_EQ(inner.add_bookmark("c1", "T", "https://x", std::string("file")).error().to_string(), needs);
    // This test conversation has no group: the send fails and nothing is stored.
    EXPECT_EQ(inner.add_bookmark("c1", "T", "https://x", std::nullopt).error().to_string(),
              "crypto: no such conversation");
    EXPECT_TRUE(inner.teams.find.bookmarks["c1"].empty());

    auto& marks = inner.teams.find.bookmarks["c1"];
    for (int i = 0; i < 50; ++i) marks["l" + std::to_string(i)] = link("l" + std::to_string(i), 5);
    // The limit is checked before the send; otherwise the answer would be the crypto error seen
    // above.
    EXPECT_EQ(inner.add_bookmark("c1", "T", "https://x", std::nullopt).error().to_string(),
              "at most 50 bookmarks");
    EXPECT_EQ(inner.remove_bookmark("c1", "nope").error().to_string(), "not found");
    EXPECT_EQ(inner.remove_bookmark("c1", "l1").error().to_string(), "crypto: no such conversation");
    // The stored record is changed after a successful send only, so the bookmark is still live.
    EXPECT_TRUE(inner.teams.find.bookmarks["c1"]["l1"].on);
}

TEST_F(BookmarksTest, ListsLiveOnesByTsThenId) {
    auto& marks = inner.teams.find.bookmarks["c1"];
    marks["d"] = link("d", 3);
    marks["b"] = link("b", 7);
    marks["a"] = link("a", 7);
    marks["c"] = link("c", 1, false);
    inner.teams.find.bookmarks["only-removed"]["x"] = link("x", 1, false);
    // The Inner is moved into the client, so neither inner nor marks may be used from here on.
    auto client = Client::assemble(std::move(inner), "https://api.example.org").value();
    std::vector<std::string> ids;
    for (const auto& b : client.bookmarks("c1")) ids.push_back(b.id);
    // Oldest first: d has ts 3, and a and b share 7 and are ordered by id. The removed c is left
    // out.
    EXPECT_EQ(ids, (std::vector<std::string>{"d", "a", "b"}));
    EXPECT_TRUE(client.bookmarks("only-removed").empty());
    EXPECT_TRUE(client.bookmarks("unknown").empty());
}

}  // namespace
}  // namespace wexa_client
