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
    void store(Message m) {
        const std::string id = m.id;
        inner.messages["c1"].push_back(std::move(m));
        inner.link_thread("c1", id);
    }
    const Message& at(std::string_view id) { return *inner.find_message("c1", id); }

    TempDir dir;
    Inner inner = make_inner(dir.path);
};

TEST_F(ViewsTest, LinkThreadCounts) {
    store(msg("r1", 1, "root"));
    store(msg("r2", 2, "root"));
    store(msg("root", 3));
    EXPECT_EQ(at("root").replies, 2u);
    store(msg("r3", 4, "root"));
    EXPECT_EQ(at("root").replies, 3u);
    store(msg("self", 5, "self"));
    EXPECT_EQ(at("self").replies, 0u);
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
    EXPECT_EQ(list[0].id, "root");
    EXPECT_EQ(list[1].id, "r1");
    EXPECT_EQ(list[2].id, "r2");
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
    inner.messages["gone"].push_back(msg("x", 1, "mine", true));

    auto list = findings::my_threads(inner);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].root, "root2");
    EXPECT_EQ(list[0].preview, "body of root2");
    EXPECT_EQ(list[1].root, "other-root");
    EXPECT_EQ(list[1].preview, "");
    EXPECT_EQ(list[1].replies, 4u);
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
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].id, "b");
    EXPECT_TRUE(findings::conversation_files(inner, "none").empty());
}

}  // namespace
}  // namespace wexa_client
