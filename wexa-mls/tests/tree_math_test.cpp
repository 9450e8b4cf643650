/*
 * Checks the index arithmetic of the array-based binary tree, in which leaves sit at even indices
 * and parents at odd ones. Vectors cover each node of several tree sizes, and a second test works
 * through an eight-leaf tree by hand.
 */
#include <gtest/gtest.h>

#include "wexa-mls/src/tree_math.hpp"
#include "wexa-mls/tests/vectors.hpp"

namespace wexa_mls {
namespace {

namespace tm = tree_math;

TEST(TreeMath, Vectors) {
    auto cases = test::load_vectors("tree-math.json");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        auto n = c.at("n_leaves").get<std::uint32_t>();
        SCOPED_TRACE(n);
        // A wrong width would make the loop index past the vector arrays, so it stops the test.
        ASSERT_EQ(tm::node_width(n), c.at("n_nodes").get<std::uint32_t>());
        ASSERT_EQ(tm::root(n), c.at("root").get<std::uint32_t>());
        for (std::uint32_t x = 0; x < tm::node_width(n); ++x) {
            SCOPED_TRACE(x);
            const auto& l = c.at("left")[x];
            const auto& r = c.at("right")[x];
            const auto& p = c.at("parent")[x];
            const auto& s = c.at("sibling")[x];
            EXPECT_EQ(l.is_null(), tm::is_leaf(x));
            EXPECT_EQ(r.is_null(), tm::is_leaf(x));
            if (!l.is_null()) {
                EXPECT_EQ(tm::left(x), l.get<std::uint32_t>());
            }
            if (!r.is_null()) {
                EXPECT_EQ(tm::right(x), r.get<std::uint32_t>());
            }
            // Only the root lacks a parent and a sibling; null in the vectors must match exactly
            // that node.
            EXPECT_EQ(p.is_null(), x == tm::root(n));
            EXPECT_EQ(s.is_null(), x == tm::root(n));
            if (!p.is_null()) {
                EXPECT_EQ(tm::parent(x, n), p.get<std::uint32_t>());
            }
            if (!s.is_null()) {
                EXPECT_EQ(tm::sibling(x, n), s.get<std::uint32_t>());
            }
        }
    }
}

TEST(TreeMath, PathsAndAncestry) {
    // Eight leaves: node 5's direct path and copath, and subtree spans.
    EXPECT_EQ(tm::direct_path(4, 8), (std::vector<tm::NodeIndex>{5, 3, 7}));
    // These are the siblings met on the way up: 6 beside 4, 1 beside 5, and 11 beside 3. The root
    // 7 has none.
    EXPECT_EQ(tm::copath(4, 8), (std::vector<tm::NodeIndex>{6, 1, 11}));
    EXPECT_TRUE(tm::direct_path(7, 8).empty());
    EXPECT_TRUE(tm::in_subtree(6, 3));
    // Node 3 spans indices 0 to 6, so 8 already belongs to the other half.
    EXPECT_FALSE(tm::in_subtree(8, 3));
    EXPECT_TRUE(tm::in_subtree(14, 7));
    EXPECT_EQ(tm::common_ancestor(0, 6), 3u);
    EXPECT_EQ(tm::common_ancestor(2, 12), 7u);
    // Node 9 is the parent of 8, so when one node lies above the other the answer is the upper
    // one.
    EXPECT_EQ(tm::common_ancestor(8, 9), 9u);
}

}  // namespace
}  // namespace wexa_mls
