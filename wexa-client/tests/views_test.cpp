/*
 * Tests the read-only lists computed from the stored state: threads, activity, files of a
 * conversation and search. Each test fills an Inner with messages in a chosen order, often not by
 * time, and compares the order, counts and omissions of the result. Most messages go through the
 * fixture's store, which also keeps the reply counts. A few are pushed straight into the message
 * lists, to make conversations without a record or to skip that counting.
 */
#include <gtest/gtest.h>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/later/views.hpp"
#include "wexa-client/tests/state_fixture.hpp"

namespace wexa_client {
namespace {

using testing::make_inner;
using testing::TempDir;

Message msg(std::string id, std::uint64_t ts, std::optional<std::string> thread = std::nullopt,
            bool mine = false) {
    Message m;
    m.id = std::move(id);
    m.ts = ts;
    m.thread = std::move(thread);
    m.mine = mine;
    m.from = mine ? "alice@example.org/laptop" : "bob@example.org/phone";
    // Built from m.id because the parameter has already been moved from.
    m.body = "body of " + m.id;
    return m;
}

class ViewsTest : public ::testing::Test {
  protected:
    ViewsTest() {
        ConversationInfo c;
        c.id = "c1";
        c.active = true;
        inner.conversations["c1"] = c;
    }
    // The id is copied before the message is moved away, and link_thread runs only once the
    // message is in the list. Messages pushed without this call leave the reply counts as they
    // were.
    void store(Message m) {
        const std::string id = m.id;
        inner.messages["c1"].push_back(std::move(m));
        inner.link_thread("c1", id);
    }
    // The id must already be stored, since the result is dereferenced without a check.
    const Message& at(std::string_view id) { return *inner.find_message("c1", id); }

    // Declared before inner, which is built from its path; members are made in this order and
    // destroyed in reverse.
    TempDir dir;
    Inner inner = make_inner(dir.path);
};

TEST_F(ViewsTest, LinkThreadCounts) {
    store(msg("r1", 1, "root"));
    store(msg("r2", 2, "root"));
    store(msg("root", 3));
    // Both replies came before their root, so storing the root has to count the replies already
    // there. The next reply adds one to that count.
    EXPECT_EQ(at("root").replies, 2u);
    store(msg("r3", 4, "root"));
    EXPECT_EQ(at("root").replies, 3u);
    store(msg("self", 5, "self"));
    // A message that names itself as its thread is not its own reply.
    EXPECT_EQ(at("self").replies, 0u);
    // Index 2 is the root, stored after r1 and r2. The value is the 32-bit maximum, and one more
    // reply must leave it there instead of wrapping to 0.
    inner.messages["c1"][2].replies = 4294967295u;
    store(msg("r4", 6, "root"));
    EXPECT_EQ(at("root").replies, 4294967295u);
}

TEST_F(ViewsTest, ThreadMessages) {
    store(msg("r2", 9, "root"));
    store(msg("root", 3));
    auto r1 = msg("r1", 5, "root");
    r1.att.emplace();
    r1.att->key = "secret";
    store(r1);
    auto list = findings::thread(inner, "c1", "root");
    ASSERT_EQ(list.size(), 3u);
    // Stored at times 9, 3 and 5, the messages come back as 3, 5 and 9.
    EXPECT_EQ(list[0].id, "root");
    EXPECT_EQ(list[1].id, "r1");
    EXPECT_EQ(list[2].id, "r2");
    // Removes the root, stored second. Its replies are still listed, so a thread can be shown when
    // its first message is not there.
    inner.messages["c1"].erase(inner.messages["c1"].begin() + 1);
    EXPECT_EQ(findings::thread(inner, "c1", "root").size(), 2u);
    EXPECT_TRUE(findings::thread(inner, "none", "root").empty());
}

TEST_F(ViewsTest, MyThreads) {
    store(msg("mine", 1, std::nullopt, true));  // no replies: no thread
    store(msg("r1", 2, "other-root"));
    auto reply = msg("r2", 7, "other-root", true);
    store(reply);
    auto unread = msg("r3", 4, "other-root");
    store(unread);
    auto read = msg("r4", 5, "other-root");
    read.read = true;
    store(read);
    store(msg("root2", 1, std::nullopt, true));
    store(msg("r5", 9, "root2"));
    // This conversation has no record, so it yields no thread, and its reply to "mine" must not
    // count for the message of that id in c1.
    inner.messages["gone"].push_back(msg("x", 1, "mine", true));

    auto list = findings::my_threads(inner);
    // A thread belongs to the user through an own root with replies, as for root2, or through an
    // own reply, as for other-root. The newest message decides the order: 9 comes before 7.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].root, "root2");
    EXPECT_EQ(list[0].preview, "body of root2");
    EXPECT_EQ(list[1].root, "other-root");
    // The root itself was never stored, so there is no text to preview.
    EXPECT_EQ(list[1].preview, "");
    EXPECT_EQ(list[1].replies, 4u);
    // Of the four replies, r1 and r3 count: r2 is the user's own and r4 is read. The flag of each
    // message decides, since r3 is unread though r4, which is later, is read.
    EXPECT_EQ(list[1].unread, 2u);
    EXPECT_EQ(list[1].last_ts, 7u);
}

TEST_F(ViewsTest, Activity) {
    auto mention = msg("m1", 10);
    mention.mentions_me = true;
    store(mention);
    auto own_mention = msg("m2", 11, std::nullopt, true);
    own_mention.mentions_me = true;
    own_mention.reactions["bob@example.org"] = {"👍", 20};
    own_mention.reactions["alice@example.org"] = {"👍", 21};
    own_mention.reactions["carol@example.org"] = {"🎉", 8};
    store(own_mention);
    auto others = msg("m3", 12);
    others.reactions["bob@example.org"] = {"👍", 30};
    others.read = true;
    store(others);

    auto items = findings::activity(inner, 200);
    // The three are bob's reaction at 20, the mention in m1 at 10 and carol's reaction at 8. Left
    // out are the mention in the user's own message, the user's own reaction, and the reaction to
    // somebody else's message.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(
        wexa_base::json::write(items[0]),
        R"({"conversation":"c1","message":"m2","kind":"reaction","by":"bob@example.org","emoji":"👍","ts":20,"unread":true})");
    EXPECT_EQ(items[1].kind, "mention");
    EXPECT_EQ(items[1].by, "bob@example.org");
    EXPECT_FALSE(items[2].unread);  // 8 is not above the read mark 12
    EXPECT_EQ(findings::activity(inner, 1).size(), 1u);
}

TEST_F(ViewsTest, ConversationFiles) {
    auto a = msg("a", 1);
    a.att.emplace();
    auto b = msg("b", 3);
    b.att.emplace();
    auto gone = msg("c", 5);
    gone.att.emplace();
    gone.deleted = true;
    store(a);
    store(b);
    store(gone);
    store(msg("text", 9));
    auto files = findings::conversation_files(inner, "c1");
    // Only a and b remain, newest first: the deleted message and the one without an attachment are
    // skipped.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].id, "b");
    EXPECT_TRUE(findings::conversation_files(inner, "none").empty());
}

TEST_F(ViewsTest, SearchWords) {
    using findings::search_words;
    // The last entry is one character in two bytes, so the minimum of two is counted in
    // characters, not bytes.
    for (const char* one : {"", "a", "  a \t", "\xc3\xa9"}) EXPECT_TRUE(search_words(one).empty()) << one;
    EXPECT_EQ(search_words("ab"), std::vector<std::string>{"ab"});
    // The ideographic space U+3000 separates words as an ASCII blank does. Words are lowercased
    // and keep the order they were typed in.
    EXPECT_EQ(search_words(" WORLD\u3000 hello "), (std::vector<std::string>{"world", "hello"}));
    EXPECT_EQ(search_words("\xc3\x84PFEL"), std::vector<std::string>{"\xc3\xa4pfel"});
}

TEST_F(ViewsTest, SearchMessages) {
    auto search = [&](std::string_view q, std::optional<std::string> conv = std::nullopt) {
        std::vector<std::string> ids;
        for (const auto& h : findings::search_messages(inner, findings::search_words(q), conv, 100))
            ids.push_back(h.conversation + ":" + h.message.id);
        return ids;
    };
    auto hello = msg("hello", 5);
    hello.body = "Hello world";
    auto apple = msg("apple", 6);
    apple.body = "\xc3\xa4pfel und birnen";
    auto file = msg("file", 7);
    file.body = "";
    file.att.emplace();
    file.att->name = "Report-2026.PDF";
    file.att->caption = "quarterly";
    file.att->key = "secret";
    auto line = msg("line", 8);
    line.body = "hello world";
    line.system = "joined";
    auto gone = msg("gone", 9);
    gone.body = "hello world";
    gone.deleted = true;
    for (auto* m : {&hello, &apple, &file, &line, &gone}) store(*m);
    inner.messages["orphan"].push_back(hello);  // no conversation record

    // All words have to occur, in any order and case. The system line and the deleted message hold
    // the same text but are left out, as is the copy in the conversation without a record.
    EXPECT_EQ(search("WORLD hello"), std::vector<std::string>{"c1:hello"});
    EXPECT_EQ(search("\xc3\x84PFEL"), std::vector<std::string>{"c1:apple"});
    // An attachment is found by its file name; the caption, tried next, is not searched.
    EXPECT_EQ(search("report pdf"), std::vector<std::string>{"c1:file"});
    EXPECT_TRUE(search("quarterly").empty());
    EXPECT_TRUE(search("world", "c2").empty());
    EXPECT_EQ(search("world", "c1"), std::vector<std::string>{"c1:hello"});

    ConversationInfo c2;
    c2.id = "c2";
    inner.conversations["c2"] = c2;
    for (std::uint64_t i = 0; i < 150; ++i) {
        // Each time from 100 to 174 occurs twice, for i and i + 75. As 75 is odd, one of the pair
        // lands in c1 and the other in c2, which gives ties across conversations.
        auto m = msg("m" + std::to_string(i), 100 + i % 75);
        m.body = "match";
        inner.messages[i % 2 ? "c1" : "c2"].push_back(m);
    }
    auto hits = findings::search_messages(inner, findings::search_words("match"), std::nullopt, 100);
    ASSERT_EQ(hits.size(), 100u);
    // Newest first; equal times keep conversation order, then stored order.
    EXPECT_EQ(hits[0].message.ts, 174u);
    // Time 174 belongs to m74 in c2 and m149 in c1; c1 comes first although its message was added
    // later.
    EXPECT_EQ(hits[0].conversation + ":" + hits[0].message.id, "c1:m149");
    EXPECT_EQ(hits[1].conversation + ":" + hits[1].message.id, "c2:m74");
    // A hundred hits at two per time cover fifty times, 174 down to 125, so the limit drops the
    // oldest matches.
    EXPECT_EQ(hits.back().message.ts, 125u);
    EXPECT_EQ(findings::search_messages(inner, findings::search_words("match"), std::nullopt, 1000).size(),
              150u);
}

}  // namespace
}  // namespace wexa_client
