// The bounds of group messages kept before their Welcome, their time limit, and how they are stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/messaging/sync.hpp"
#include "wexa-client/src/records/decorations/rich_state.hpp"
#include "wexa-client/src/records/messaging/early.hpp"

namespace wexa_client::early {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
// Base64 of a commit that adds a 1 024th member.
constexpr std::size_t kBigCommit = 2'200'000;
const std::string kAlice = "alice@wexa.test/laptop", kMallory = "mallory@wexa.test/a",
                  kMallory2 = "mallory@wexa.test/b", kEve = "eve@wexa.test/x", kTrent = "trent@wexa.test/x";

struct Add {
    std::string conversation;
    std::size_t bytes;
    std::string from;
};

// `n` messages of `bytes` each from `from`, for the conversations in turn.
std::vector<Add> flood(const std::vector<std::string>& conversations, std::size_t n, std::size_t bytes,
                       const std::string& from = {}) {
    std::vector<Add> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({conversations[i % conversations.size()], bytes, from});
    return out;
}
std::vector<Add> operator+(std::vector<Add> a, const std::vector<Add>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// 300 guessed group ids.
std::vector<std::string> guessed(const std::string& prefix) {
    std::vector<std::string> out;
    for (int i = 0; i < 300; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

// What every state of the keep holds to: each bound, and each group in arrival order.
void check_bounds(const Hold& h, const std::string& what) {
    std::map<std::string, std::pair<std::size_t, std::size_t>> shares;
    std::size_t count = 0, bytes = 0;
    for (const auto& [id, list] : h) {
        EXPECT_FALSE(list.empty()) << what;
        EXPECT_LE(list.size(), kPerGroup) << what;
        std::size_t group = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
            auto& s = shares[share_of(list[i])];
            ++s.first;
            s.second += list[i].message.size();
            group += list[i].message.size();
            if (i > 0) {
                EXPECT_LT(list[i - 1].at, list[i].at) << what;
            }
        }
        EXPECT_LE(group, kGroupBytes) << what;
        count += list.size();
        bytes += group;
    }
    for (const auto& [share, s] : shares) {
        EXPECT_LE(s.first, kPerShare) << what << " " << share;
        EXPECT_LE(s.second, kShareBytes) << what << " " << share;
    }
    EXPECT_LE(count, kTotal) << what;
    EXPECT_LE(bytes, kTotalBytes) << what;
}

// A flood costs the flooder: past its share its own newest go, and past a group's bound or the bound
// in all the newest of the largest share there, never one of a share under its part. The watched
// message (the last of `adds` from alice, when there is one) is kept.
TEST(EarlyHold, BoundsFallOnTheFlooder) {
    struct Case {
        const char* name;
        std::vector<Add> adds;
        std::map<std::string, std::size_t> shares;  // count left per share ("" the strangers')
        std::size_t dropped;
    };
    const std::string a = "alice@wexa.test", m = "mallory@wexa.test";
    const std::vector<Case> cases{
        {"a member's flood", flood({"g"}, kPerShare + 3, 10, kMallory), {{m, kPerShare}}, 3},
        {"a member's flood from two devices",
         flood({"g"}, 40, 10, kMallory) + flood({"h"}, 40, 10, kMallory2),
         {{m, kPerShare}},
         16},
        {"a stranger's flood of guessed groups",
         flood(guessed("g"), 300, 264),
         {{"", kPerShare}},
         300 - kPerShare},
        {"a stranger's megabytes", flood(guessed("g"), 5, kMiB), {{"", 4}}, 1},
        {"a stranger's flood beside a member's early commit",
         flood({"g"}, 30, 264) + flood({"g"}, 1, kBigCommit, kAlice) + flood({"g"}, 300, 264) +
             flood(guessed("x"), 300, kMiB / 2),
         {{"", kPerShare}, {a, 1}},
         300 + 300 - (kPerShare - 30)},
        {"a group full of one share takes a member's message",
         flood({"g"}, kPerGroup, 10) + flood({"g"}, 1, 10, kAlice),
         {{"", kPerGroup - 1}, {a, 1}},
         1},
        // The stranger's 4 MiB are the most of the group: they go, not the commit.
        {"a group's bytes past its bound",
         flood({"g"}, 2, 3 * kMiB / 2, kMallory) + flood({"g"}, 1, 4 * kMiB) +
             flood({"g"}, 1, kBigCommit, kAlice),
         {{m, 2}, {a, 1}},
         1},
        // Of equal shares the first in order loses its newest.
        {"all full of four shares",
         flood(guessed("m"), kPerShare, 10, kMallory) + flood(guessed("e"), kPerShare, 10, kEve) +
             flood(guessed("t"), kPerShare, 10, kTrent) + flood(guessed("s"), kPerShare, 10) +
             flood({"g"}, 1, 10, kAlice),
         {{"", kPerShare - 1},
          {m, kPerShare},
          {"eve@wexa.test", kPerShare},
          {"trent@wexa.test", kPerShare},
          {a, 1}},
         1},
        {"all bytes of four shares",
         flood(guessed("m"), 4, kMiB, kMallory) + flood(guessed("e"), 4, kMiB, kEve) +
             flood(guessed("t"), 4, kMiB, kTrent) + flood(guessed("s"), 4, kMiB) +
             flood({"g"}, 1, kBigCommit, kAlice),
         {{"", 3}, {m, 3}, {"eve@wexa.test", 3}, {"trent@wexa.test", 4}, {a, 1}},
         3},
        {"one message over a share", flood({"g"}, 1, kShareBytes + 1, kAlice), {}, 1},
        {"a sender the home names wrongly counts as a stranger",
         flood({"g"}, kPerShare + 1, 10, "not a device"),
         {{"", kPerShare}},
         1},
    };
    for (const auto& c : cases) {
        Hold h;
        std::size_t dropped = 0;
        bool watched = false;
        std::uint64_t at = 1000;
        for (const auto& add : c.adds) {
            auto kept = hold(h, add.conversation, Held{std::string(add.bytes, 'x'), at++, add.from});
            dropped += kept.dropped;
            if (add.from == kAlice) watched = kept.kept;
            check_bounds(h, c.name);
        }
        std::map<std::string, std::size_t> shares;
        for (const auto& [id, list] : h)
            for (const auto& msg : list) ++shares[share_of(msg)];
        EXPECT_EQ(shares, c.shares) << c.name;
        EXPECT_EQ(dropped, c.dropped) << c.name;
        if (c.shares.contains(a)) {
            EXPECT_TRUE(watched) << c.name;
        }
    }
}

// Hostile senders (strangers and members, two of them into the newcomer's group) send at random
// between a member's commit and messages for that group and another member's message elsewhere:
// none of the honest ones goes, whatever the order and sizes.
TEST(EarlyHold, NoFloodPushesOutAnHonestSender) {
    const std::vector<std::string> hostile{"", kMallory, kEve, kTrent};
    for (std::uint32_t seed = 1; seed <= 30; ++seed) {
        std::mt19937 rng(seed);
        std::vector<Add> honest{{"g", kBigCommit, kAlice}, {"h", 300, "bob@wexa.test/p"}};
        for (std::uint32_t i = rng() % 5; i > 0; --i) honest.push_back({"g", 100 + rng() % 2000, kAlice});
        std::vector<Add> adds;
        for (std::size_t i = 0, n = 100 + rng() % 250; i < n; ++i) {
            const std::string& from = hostile[rng() % hostile.size()];
            const bool into_g = (from.empty() || from == kMallory) && rng() % 2 == 0;
            const std::size_t bytes = rng() % 12 == 0 ? 1 + rng() % kShareBytes : 1 + rng() % 4096;
            adds.push_back({into_g ? "g" : "x" + std::to_string(rng() % 50), bytes, from});
        }
        // The honest ones at random places, in their order.
        std::vector<std::size_t> places;
        for (std::size_t i = 0; i < honest.size(); ++i) places.push_back(rng() % (adds.size() + 1));
        std::sort(places.begin(), places.end());
        for (std::size_t i = honest.size(); i-- > 0;)
            adds.insert(adds.begin() + static_cast<std::ptrdiff_t>(places[i]), honest[i]);

        Hold h;
        std::uint64_t at = 1000;
        for (const auto& add : adds) {
            const std::string marker = add.from == kAlice || add.from == "bob@wexa.test/p" ? "honest" : "x";
            hold(h, add.conversation, Held{marker + std::string(add.bytes - 1, 'x'), at++, add.from});
        }
        check_bounds(h, "seed " + std::to_string(seed));
        std::size_t kept = 0;
        for (const auto& [id, list] : h)
            for (const auto& msg : list) kept += msg.message.starts_with("honest");
        EXPECT_EQ(kept, honest.size()) << "seed " << seed;
    }
}

// The home's word for the sender of an item costs only itself when it has the wrong shape.
TEST(EarlyHold, TheInboxNamesTheSenderWhereTheHomeDoes) {
    auto box = wexa_base::json::read<sync::Inbox>(
        R"({"items":[{"id":1,"payload":"","from":"alice@wexa.test/laptop"},{"id":2,"payload":""},)"
        R"({"id":3,"payload":"","from":7}]})",
        wexa_base::json::default_max_depth);
    ASSERT_TRUE(box.ok()) << box.error();
    ASSERT_EQ(box->items.size(), 3u);
    EXPECT_EQ(box->items[0].from, kAlice);
    EXPECT_EQ(box->items[1].from, "");
    EXPECT_EQ(box->items[2].from, "");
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
    s.early["c0ffee"] = {Held{"AAEC", 5, kAlice}, Held{"AAED", 6}};
    s.unacked = {7};
    const std::string text = json::write(s);
    auto back = json::read<rich::RichState>(text, json::default_max_depth);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
    // The sender is written only when there is one: a record of a device before senders reads the same.
    EXPECT_NE(text.find(R"({"message":"AAED","at":6})"), std::string::npos) << text;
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
