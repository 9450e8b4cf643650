/*
 * Tests how a Message is turned into JSON and back. Written records are parsed again to check both
 * their key order and that they read back equal, through the text form and through the value form
 * with sorted keys. A table of extra members then shows which fields refuse a wrong type and which
 * quietly fall back to their default. The last test reads the same record from an array, where
 * position stands in for the key.
 */
#include "wexa-client/src/records/message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "wexa-base/src/json.hpp"

using wexa_client::Message;
using wexa_client::read_message;
using wexa_client::write_message;
namespace json = wexa_base::json;

namespace {

const std::string kMinimal = R"({"id":"a","from":"","body":"","ts":0,"mine":false})";

// `kMinimal` with extra members before the closing brace.
std::string with(const std::string& extra) {
    // Drops the closing brace and appends, so the extra text comes after the five required keys.
    // An extra member with one of their names is therefore a repeat.
    return kMinimal.substr(0, kMinimal.size() - 1) + "," + extra + "}";
}

// Fills the optional parts with values that are easy to lose: the largest 64-bit and 32-bit
// numbers, a present zero for ttl and a present empty string for system, which must not come back
// as unset. The body holds quotes, a newline, a slash and a non-ASCII letter to exercise escaping.
Message full() {
    Message m;
    m.id = "0123456789abcdef";
    m.from = "ann@home.example/laptop";
    m.body = "hi \"there\"\n/é";
    m.ts = 18446744073709551615u;
    m.mine = true;
    m.ttl = 0;
    m.expires_ms = 5;
    m.att = wexa_client::attachments::Attachment{.id = "i",
                                                 .key = "k",
                                                 .digest = "d",
                                                 .name = "n",
                                                 .mime = "m",
                                                 .size = 1,
                                                 .ct = 2,
                                                 .thumb = "",
                                                 .w = 4294967295u,
                                                 .h = 0,
                                                 .dur = 3,
                                                 .caption = "c",
                                                 .note = "voice",
                                                 .wave = "AA==",
                                                 .expires = 9,
                                                 .downloaded = true,
                                                 .owner = true};
    m.reply = wexa_client::rich::ReplyRef{"r", "bob@h", "pre"};
    m.forwarded = true;
    m.reactions = {{"bob@h", {"👍", 7}}, {"al@h", {"x", 0}}};
    m.delivered = {{"bob@h", 1}};
    m.read_by = {{"bob@h", 2}};
    m.system = "";
    m.read = true;
    m.thread = "root";
    m.replies = 4294967295u;
    m.mentions = {"*", "bob@h"};
    m.mentions_me = true;
    m.request =
        wexa_client::workspace::TaskRequest{"t", "title", {{"ok", "OK", "primary"}}, std::nullopt, true};
    m.answer = wexa_client::workspace::TaskAnswer{"bob@h/d", "ok", std::nullopt, 3};
    m.request_blocked = "no";
    m.edited = 8;
    m.deleted = true;
    m.deleted_by = "adm@h";
    m.undelivered = {"carol@h"};
    m.arrival = 9;
    return m;
}

// Returns the keys in the order the parsed object holds them, which lets the tests compare written
// order and not just content.
std::vector<std::string> keys(const json::Value& v) {
    std::vector<std::string> out;
    for (const auto& m : v.as_object()) out.push_back(m.key);
    return out;
}

}  // namespace

TEST(Message, MinimalRecordRewritesItsFiveKeys) {
    auto m = read_message(kMinimal);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(*m, (Message{.id = "a"}));
    // Fields at their defaults are left out, so the minimal record comes back byte for byte.
    EXPECT_EQ(write_message(*m), kMinimal);
}

TEST(Message, FullRecordKeepsTableOrderAndValueFormSortsKeys) {
    const Message m = full();
    const std::string text = write_message(m);
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed);
    // The written order is fixed and not alphabetical. The array form uses the same positions,
    // with "forwarded" 10th and "read" 15th, so moving a field here would change how arrays are
    // read.
    const std::vector<std::string> order{"id",          "from",
                                         "body",        "ts",
                                         "mine",        "ttl",
                                         "expires_ms",  "att",
                                         "reply",       "forwarded",
                                         "reactions",   "delivered",
                                         "read_by",     "system",
                                         "read",        "thread",
                                         "replies",     "mentions",
                                         "mentions_me", "request",
                                         "answer",      "request_blocked",
                                         "edited",      "deleted",
                                         "deleted_by",  "undelivered",
                                         "arrival"};
    EXPECT_EQ(keys(*parsed), order);
    auto back = read_message(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);

    const std::string sorted = json::write(wexa_client::message_value(m));
    auto sorted_keys = keys(*json::parse(sorted));
    EXPECT_TRUE(std::is_sorted(sorted_keys.begin(), sorted_keys.end()));
    EXPECT_EQ(sorted.substr(0, 20), R"({"answer":{"by":"bob)");  // nested objects sorted too
    // Reading goes by key, so the sorted form gives the same message as the table order.
    auto from_value = wexa_client::read_message_value(*json::parse(sorted));
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, m);
}

TEST(Message, ReadingTable) {
    struct Case {
        std::string extra;
        bool ok;
        std::function<bool(const Message&)> check;
    };
    // Fields differ in strictness. A wrong type in ttl, forwarded or read fails the whole record,
    // although ttl takes null as unset. In expires_ms, replies, deleted, mentions, att, reply,
    // request or system it costs just that field. Thus 4294967295 is kept for replies, while
    // 4294967296, one past 32 bits, gives 0. Lists and maps go as a whole: one bad mention or
    // reaction empties them. Leniency covers types and not syntax, so broken JSON or a number like
    // 1e400 fails even under an unknown key.
    const Case cases[] = {
        {R"("ttl":null)", true, [](const Message& m) { return !m.ttl; }},
        {R"("ttl":"5")", false, nullptr},
        {R"("ttl":5)", true, [](const Message& m) { return m.ttl == 5u; }},
        {R"("expires_ms":"5")", true, [](const Message& m) { return !m.expires_ms; }},
        {R"("replies":-1)", true, [](const Message& m) { return m.replies == 0; }},
        {R"("replies":4294967296)", true, [](const Message& m) { return m.replies == 0; }},
        {R"("replies":2.5)", true, [](const Message& m) { return m.replies == 0; }},
        {R"("replies":"3")", true, [](const Message& m) { return m.replies == 0; }},
        {R"("replies":4294967295)", true, [](const Message& m) { return m.replies == 4294967295u; }},
        {R"("forwarded":null)", false, nullptr},
        {R"("read":1)", false, nullptr},
        {R"("deleted":null)", true, [](const Message& m) { return !m.deleted; }},
        {R"("deleted":"true")", true, [](const Message& m) { return !m.deleted; }},
        {R"("mentions_me":1)", true, [](const Message& m) { return !m.mentions_me; }},
        {R"("mentions":["a",1])", true, [](const Message& m) { return m.mentions.empty(); }},
        {R"("reactions":{"a@h":{"emoji":"x","ts":1},"b@h":{"emoji":"y"}},"body":"")", false, nullptr},
        {R"("reactions":{"a@h":{"emoji":"x","ts":1},"b@h":{"emoji":"y"}},"system":"s")", true,
         [](const Message& m) { return m.reactions.empty() && m.system == "s"; }},
        {R"("att":[])", true, [](const Message& m) { return !m.att; }},
        {R"("reply":{"id":"a","from":"b"})", true, [](const Message& m) { return !m.reply; }},
        {R"("request":"x")", true, [](const Message& m) { return !m.request; }},
        {R"("system":null)", true, [](const Message& m) { return !m.system; }},
        {R"("system":7)", true, [](const Message& m) { return !m.system; }},
        {R"("body":"x")", false, nullptr},  // repeated "body"
        {R"("zz":1,"zz":[{}])", true, nullptr},
        {R"("thread":"1e400")", true, [](const Message& m) { return m.thread == "1e400"; }},
        {R"("zz":1e400)", false, nullptr},
        {R"("mentions":["a")", false, nullptr},  // malformed inside a lenient value
    };
    // A null check means the row tests acceptance alone.
    for (const auto& c : cases) {
        auto m = read_message(with(c.extra));
        ASSERT_EQ(m.ok(), c.ok) << c.extra << (m.ok() ? "" : ": " + m.error());
        if (m && c.check) {
            EXPECT_TRUE(c.check(*m)) << c.extra;
        }
    }
    // The required fields have no fallback. The timestamp must be a plain unsigned integer: 1e12
    // is a whole number but is refused for its exponent form. A missing "mine" and a bare string
    // in place of a record fail as well.
    for (const char* bad : {R"({"id":"a","from":"","body":"","ts":-1,"mine":false})",
                            R"({"id":"a","from":"","body":"","ts":1.5,"mine":false})",
                            R"({"id":"a","from":"","body":"","ts":1e12,"mine":false})",
                            R"({"id":"a","from":"","body":"","ts":"1","mine":false})",
                            R"({"id":"a","from":"","body":"","ts":1})", R"("a")"}) {
        EXPECT_FALSE(read_message(bad)) << bad;
    }
}

TEST(Message, ArrayForm) {
    // Elements follow the table order and the first five are required; whatever the array stops
    // short of keeps its default, while four elements are refused.
    auto five = read_message(R"(["a","f","b",1,true])");
    ASSERT_TRUE(five) << five.error();
    EXPECT_EQ(*five, (Message{.id = "a", .from = "f", .body = "b", .ts = 1, .mine = true}));
    EXPECT_FALSE(read_message(R"(["a","f","b",1])"));

    // Strict "forwarded" (10th) and "read" (15th) refuse null; take them out of the way.
    std::string ok = R"(["a","f","b",1,true,null,null,null,null,false,null,null,null,null,false)";
    // The text so far holds 15 elements and the loop adds 13 nulls, giving 28, the longest array
    // accepted; one more is an error and is not ignored. The nulls also show that the remaining
    // positions take null as their default.
    for (int i = 15; i < 28; ++i) ok += ",null";
    EXPECT_TRUE(read_message(ok + "]")) << ok;
    EXPECT_FALSE(read_message(ok + ",null]"));  // 29 elements
}
