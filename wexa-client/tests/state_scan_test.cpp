// The saved state and its messages read straight from the text give what the value-tree reader gives,
// and the scanner reads a whole saved state by itself.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state_fixture.hpp"
#include "wexa-base/src/json.hpp"

namespace {

namespace json = wexa_base::json;
using namespace wexa_client;
using namespace wexa_client::testing;

// Makes random messages full of awkward text and numbers, then checks that JSON read straight from
// the text gives the same result as JSON read through a value tree. odd_text feeds odd_message,
// which fills the lists that the tests write out and read back in both ways. The random generators
// have fixed seeds, so a failure comes back on the next run. The scanner may give up on a
// hand-made text, but what it does accept must match the tree reader, and it has to manage the
// messages and the saved state that the program writes itself.
std::string odd_text(std::mt19937& rng) {
    // The lone NUL is built with a count because the literal "\0" would convert to an empty
    // string. Among the byte pieces are a surrogate, a byte that can start nothing, an overlong
    // slash and a code point past U+10FFFF; none of these is valid UTF-8.
    static const std::vector<std::string> pieces = {"plain",
                                                    "\"",
                                                    "\\",
                                                    "/",
                                                    "\n\t\r\b\f",
                                                    std::string(1, '\0'),
                                                    "\x01\x1f\x7f",
                                                    "\xC3\xA9",
                                                    "\xE2\x82\xAC",
                                                    "\xF0\x9F\x98\x80",
                                                    "\xED\xA0\x80",
                                                    "\xFF",
                                                    "\xC0\xAF",
                                                    "\xF4\x90\x80\x80",
                                                    " "};
    std::string s;
    // The remainder gives 0 to 5 pieces, so empty strings come up too.
    for (std::size_t i = rng() % 6; i > 0; --i) s += pieces[rng() % pieces.size()];
    return s;
}

// Sets fields by the remainder of i, so that they turn up set and unset in many combinations. With
// i = 0 all are set but `delivered` and `read`, which need a remainder of 1 and 2 by three.
Message odd_message(std::mt19937& rng, std::size_t i) {
    Message m;
    m.id = odd_text(rng);
    m.from = odd_text(rng);
    m.body = odd_text(rng) + std::string(rng() % 300, 'x');
    // UINT64_MAX - i lies far above 2^53, so a reader that went through a double would lose the
    // last digits.
    m.ts = i % 3 == 0 ? UINT64_MAX - i : i;
    m.mine = i % 2 == 0;
    // Zero is not the same as unset: a ttl of 0 must come back as 0, not as no ttl. The empty
    // `system` and the zero `edited` below check the same.
    if (i % 4 == 0) m.ttl = 0;
    if (i % 5 == 0) m.expires_ms = UINT64_MAX;
    if (i % 3 == 1) m.delivered[odd_text(rng)] = i;
    if (i % 7 == 0) m.read_by["b@c.d"] = 1;
    if (i % 6 == 0) m.system = "";
    m.read = i % 3 == 2;
    if (i % 8 == 0) m.thread = odd_text(rng);
    m.replies = i % 9 == 0 ? 4294967295u : 0;
    if (i % 10 == 0) m.mentions = {"*", odd_text(rng)};
    m.mentions_me = i % 11 == 0;
    if (i % 12 == 0) m.edited = 0;
    m.deleted = i % 13 == 0;
    if (i % 14 == 0) m.deleted_by = "x@y.z";
    if (i % 15 == 0) m.reactions["a@b.c"] = rich::Reaction{"+", 4};
    m.forwarded = i % 16 == 0;
    return m;
}

}  // namespace

TEST(StateScan, MessagesReadTheSameBothWays) {
    std::mt19937 rng(11);
    Messages all;
    for (std::size_t i = 0; i < 400; ++i) all["c" + std::to_string(i % 7)].push_back(odd_message(rng, i));
    const std::string text = json::write(all);
    auto fast = json::scan<Messages>(text);
    ASSERT_TRUE(fast) << "the scanner gave up on written messages";
    auto tree = json::read_tree<Messages>(text);
    ASSERT_TRUE(tree) << tree.error();
    // Compared with the tree's result and the written text, not with `all`, since bytes that are
    // not valid UTF-8 need not come back as they were.
    EXPECT_TRUE(*fast == *tree);
    EXPECT_EQ(json::write(*fast), text);
}

TEST(StateScan, LenientAndStrictMessageMembersAgree) {
    const std::string base = R"("id":"m","from":"f","body":"b","ts":1,"mine":false)";
    // Each extra brings its own comma and follows the base members. 4294967295 is the largest
    // 32-bit count and 4294967296 the first past it. Nothing here says which texts pass; the tree
    // reader's answer decides.
    const std::vector<std::string> extras = {
        "",
        R"(,"replies":4294967296)",
        R"(,"replies":-1)",
        R"(,"replies":3.0)",
        R"(,"replies":"3")",
        R"(,"replies":4294967295)",
        R"(,"mentions":["a",1])",
        R"(,"system":7)",
        R"(,"system":null)",
        R"(,"deleted":"true")",
        R"(,"deleted":null)",
        R"(,"reactions":{"a@b.c":{"e":"+"}})",
        R"(,"reply":{"id":"x"})",
        R"(,"att":[])",
        R"(,"request":"x")",
        R"(,"delivered":{"a":1,"a":2})",
        R"(,"delivered":{"a":1,"a":-2})",
        R"(,"ttl":null)",
        R"(,"ttl":"x")",
        R"(,"forwarded":null)",
        R"(,"read":1)",
        R"(,"body":"again")",
        R"(,"zz":1,"zz":2)",
        R"(,"mentions":[1,])",
        R"(,"ts":1e12)",
    };
    for (const auto& extra : extras) {
        const std::string text = "{" + base + extra + "}";
        auto tree = json::read_tree<Message>(text);
        auto both = json::read<Message>(text);
        // A refusal must match as well, down to the error text.
        ASSERT_EQ(both.ok(), tree.ok()) << text;
        if (both)
            EXPECT_TRUE(*both == *tree) << text;
        else
            EXPECT_EQ(both.error(), tree.error()) << text;
        // This holds one way only: scan may give up on a text that the tree takes, but a value it
        // returns must be the tree's.
        if (auto fast = json::scan<Message>(text)) {
            ASSERT_TRUE(tree) << text;
            EXPECT_TRUE(*fast == *tree) << text;
        }
    }
}

TEST(StateScan, WholeSavedStateReadsStraightFromTheText) {
    TempDir dir;
    Inner in = make_inner(dir.path);
    std::mt19937 rng(5);
    for (std::size_t i = 0; i < 50; ++i)
        in.messages["c" + std::to_string(i % 3)].push_back(odd_message(rng, i));
    in.rich.gaps["c1"] = 3;
    in.teams.people.share_presence = false;
    auto plain = encode_state(in);
    ASSERT_TRUE(plain);
    // The first four bytes are the length of the JSON, highest byte first: 0, 0, 1, 44 give 256 +
    // 44 = 300. The cast comes before the shift because a byte shifted by 24 as an int could reach
    // the sign bit.
    const std::size_t n = (std::size_t{(*plain)[0]} << 24) | (std::size_t{(*plain)[1]} << 16) |
                          (std::size_t{(*plain)[2]} << 8) | (*plain)[3];
    // A view into `plain`, which must outlive it; bytes past the first n are left out.
    const std::string_view text = wexa_base::as_text(plain->view().subspan(4, n));
    auto fast = json::scan<Saved>(text);
    ASSERT_TRUE(fast) << "the scanner gave up on a saved state";
    auto tree = json::read_tree<Saved>(text);
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_EQ(json::write(*fast), json::write(*tree));
    EXPECT_EQ(json::write(*fast), text);
    // Ties the result to the state that went in. The checks above would still pass if encode_state
    // had left messages out.
    EXPECT_EQ(json::write(fast->messages), json::write(in.messages));
}

// The state file's lists are each sized once from their text, and read just as the default codec reads
// them, whatever the text holds.
TEST(StateScan, MessageListsAreSizedOnceAndReadAsTheDefault) {
    std::mt19937 rng(13);
    Messages all;
    for (std::size_t i = 0; i < 300; ++i) all["c" + std::to_string(i % 5)].push_back(odd_message(rng, i));
    const std::string message = json::write(all["c0"][0]);
    // Many elements of next to no text: counted, but given little room.
    std::string zeros = "0";
    // Ends with 2001 elements in 4001 characters.
    for (int i = 0; i < 2000; ++i) zeros += ",0";
    const std::vector<std::string> texts = {
        json::write(all),
        "{}",
        R"({"c":[]})",
        R"({"c":[)" + message + "," + message + R"(],"c":[)" + message + "]}",
        R"({"c":[)" + message + ",0]}",
        R"({"c":[)" + zeros + "]}",
        R"({"c":[)" + message + "," + zeros + "]}",
        R"({"c":{}})",
        R"({"c":[)" + message + "}",
    };
    for (const auto& text : texts) {
        Messages sized, plain;
        json::Scanner a(text, json::default_max_depth);
        json::Scanner b(text, json::default_max_depth);
        // Text left over after the value counts as a failure, on both sides.
        const bool read_sized = MessageLists::parse(a, sized) && a.end();
        const bool read_plain = json::Codec<Messages>::parse(b, plain) && b.end();
        ASSERT_EQ(read_sized, read_plain) << text.substr(0, 200);
        // After a refusal the two lists may be filled to different points, so only the refusal
        // itself is compared.
        if (!read_sized) continue;
        // In the first text each list has 60 messages, so the bound below is 60 + 7 + 16 = 83.
        EXPECT_TRUE(sized == plain) << text.substr(0, 200);
        // Room for a journal's adds beside the list, and no more.
        for (const auto& [id, list] : sized)
            EXPECT_LE(list.capacity(), list.size() + list.size() / 8 + 16) << id;
    }
}
