// The bounds of group messages kept before their Welcome, their time limit, and how they are stored.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/decorations/rich_state.hpp"
#include "wexa-client/src/records/messaging/early.hpp"

namespace wexa_client::early {
namespace {

struct Add {
    std::string conversation;
    std::size_t bytes;
    std::uint64_t at;
};

// `n` messages of `bytes` each, for the conversations in turn, one millisecond apart from `at`.
std::vector<Add> spread(const std::vector<std::string>& conversations, std::size_t n, std::size_t bytes,
                        std::uint64_t at = 1000) {
    std::vector<Add> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back({conversations[i % conversations.size()], bytes, at + i});
    return out;
}

TEST(EarlyHold, BoundsDropTheOldestFirstAndNeverTheNewMessage) {
    const std::size_t kMiB = std::size_t{1} << 20;
    struct Case {
        const char* name;
        std::vector<Add> adds;
        std::map<std::string, std::size_t> left;  // count per conversation
        std::size_t dropped;
        std::uint64_t oldest_a;  // the stamp of "a"'s first message left
    };
    const std::vector<Case> cases{
        {"count per group", spread({"a"}, kPerGroup + 3, 10), {{"a", kPerGroup}}, 3, 1003},
        {"bytes per group", spread({"a"}, 3, 400 << 10), {{"a", 2}}, 1, 1001},
        {"alone over the group's bytes", {{"a", kGroupBytes + 1, 5}}, {}, 0, 0},
        {"exactly the group's bytes", {{"a", kGroupBytes, 5}}, {{"a", 1}}, 0, 5},
        {"count in all",
         spread({"a", "b", "c", "d", "e"}, kTotal + 4, 10),
         {{"a", 51}, {"b", 51}, {"c", 51}, {"d", 51}, {"e", 52}},
         4,
         1005},
        {"bytes in all",
         spread({"a", "b", "c", "d", "e"}, 5, kMiB),
         {{"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}},
         1,
         0},
        // Same stamps everywhere: another group's message goes, not the one just kept.
        {"ties",
         {{"b", kMiB, 7}, {"c", kMiB, 7}, {"d", kMiB, 7}, {"e", kMiB, 7}, {"a", kMiB, 7}},
         {{"a", 1}, {"c", 1}, {"d", 1}, {"e", 1}},
         1,
         7},
    };
    for (const auto& c : cases) {
        Hold h;
        std::size_t dropped = 0;
        bool last_kept = false;
        for (const auto& a : c.adds) {
            auto kept = hold(h, a.conversation, Held{std::string(a.bytes, 'x'), a.at});
            dropped += kept.dropped;
            last_kept = kept.kept;
        }
        std::map<std::string, std::size_t> left;
        std::size_t bytes = 0, count = 0;
        for (const auto& [id, list] : h) {
            EXPECT_FALSE(list.empty()) << c.name;
            left[id] = list.size();
            count += list.size();
            for (const auto& m : list) bytes += m.message.size();
        }
        EXPECT_EQ(left, c.left) << c.name;
        EXPECT_EQ(dropped, c.dropped) << c.name;
        EXPECT_LE(count, kTotal) << c.name;
        EXPECT_LE(bytes, kTotalBytes) << c.name;
        EXPECT_EQ(last_kept, !c.left.empty()) << c.name;
        if (h.contains("a")) {
            EXPECT_EQ(h["a"].front().at, c.oldest_a) << c.name;
        }
        // What is left of a group is in arrival order.
        for (const auto& [id, list] : h)
            for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].at, list[i].at) << c.name;
    }
}

TEST(EarlyHold, ExpiryAndTaking) {
    Hold h;
    hold(h, "a", Held{"m1", 1000});
    hold(h, "a", Held{"m2", 2000});
    hold(h, "b", Held{"m3", 1000});
    EXPECT_EQ(expire(h, 1000 + kKeepMs - 1), 0u);
    EXPECT_EQ(expire(h, 1000 + kKeepMs), 2u);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h["a"], (std::vector<Held>{{"m2", 2000}}));
    EXPECT_EQ(take(h, "a"), (std::vector<Held>{{"m2", 2000}}));
    EXPECT_TRUE(h.empty());
    EXPECT_TRUE(take(h, "a").empty());
}

TEST(EarlyHold, StoredOnlyWhenSomethingIsKeptAndReadLeniently) {
    namespace json = wexa_base::json;
    rich::RichState s;
    EXPECT_EQ(json::write(s).find("\"early\""), std::string::npos);
    s.early["c0ffee"] = {Held{"AAEC", 5}};
    s.unacked = {7};
    const std::string text = json::write(s);
    auto back = json::read<rich::RichState>(text, json::default_max_depth);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
    // A damaged list costs only itself.
    for (const char* bad : {R"({"early":{"c0ffee":[{"at":5}]},"unacked":[7]})",
                            R"({"early":[1],"unacked":[7]})", R"({"early":{"c0ffee":"x"},"unacked":[7]})"}) {
        auto read = json::read<rich::RichState>(bad, json::default_max_depth);
        ASSERT_TRUE(read.ok()) << bad;
        EXPECT_TRUE(read->early.empty()) << bad;
        EXPECT_EQ(read->unacked, std::vector<std::int64_t>{7}) << bad;
    }
}

}  // namespace
}  // namespace wexa_client::early
