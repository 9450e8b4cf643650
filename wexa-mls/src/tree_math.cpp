/*
 * Index arithmetic for a binary tree stored in an array, done with bit operations and no stored
 * links. The number of trailing one bits in an index is its level, and the rest builds on that:
 * children and parents differ in the bits next to that level, and the path functions climb with
 * parent until they meet root.
 */
#include "wexa-mls/src/tree_math.hpp"

namespace wexa_mls::tree_math {

std::uint32_t log2(std::uint32_t x) {
    if (x == 0) return 0;
    std::uint32_t k = 0;
    while ((x >> k) > 1) ++k;
    return k;
}

std::uint32_t level(NodeIndex x) {
    if ((x & 1) == 0) return 0;
    std::uint32_t k = 0;
    while (((x >> k) & 1) == 1) ++k;
    return k;
}

std::uint32_t node_width(std::uint32_t n) {
    return n == 0 ? 0 : 2 * (n - 1) + 1;
}

NodeIndex root(std::uint32_t n) {
    // Four leaves give width 7, log2 2 and root 3; one leaf gives root 0.
    return (NodeIndex{1} << log2(node_width(n))) - 1;
}

NodeIndex left(NodeIndex x) {
    return x ^ (NodeIndex{1} << (level(x) - 1));
}

NodeIndex right(NodeIndex x) {
    return x ^ (NodeIndex{3} << (level(x) - 1));
}

NodeIndex parent(NodeIndex x, std::uint32_t /*n*/) {
    std::uint32_t k = level(x);
    NodeIndex b = (x >> (k + 1)) & 1;
    // Sets the lowest zero bit and clears the one above it: 1 (binary 001) and 5 (101) both give
    // 3.
    return (x | (NodeIndex{1} << k)) ^ (b << (k + 1));
}

NodeIndex sibling(NodeIndex x, std::uint32_t n) {
    NodeIndex p = parent(x, n);
    return x < p ? right(p) : left(p);
}

std::vector<NodeIndex> direct_path(NodeIndex x, std::uint32_t n) {
    std::vector<NodeIndex> d;
    NodeIndex r = root(n);
    while (x != r) {
        x = parent(x, n);
        d.push_back(x);
    }
    return d;
}

std::vector<NodeIndex> copath(NodeIndex x, std::uint32_t n) {
    std::vector<NodeIndex> c;
    NodeIndex r = root(n);
    while (x != r) {
        c.push_back(sibling(x, n));
        x = parent(x, n);
    }
    return c;
}

bool in_subtree(NodeIndex x, NodeIndex ancestor) {
    std::uint32_t k = level(ancestor);
    // The subtree under a node of level k spans 2^(k+1)-1 consecutive indices centred on it.
    NodeIndex half = (NodeIndex{1} << k) - 1;
    return x >= ancestor - half && x <= ancestor + half;
}

NodeIndex common_ancestor(NodeIndex x, NodeIndex y) {
    std::uint32_t lx = level(x) + 1, ly = level(y) + 1;
    if (lx <= ly && (x >> ly) == (y >> ly)) return y;
    if (ly <= lx && (x >> lx) == (y >> lx)) return x;
    // Shifts until the prefixes meet, then rebuilds the index: 2 and 4 agree after three shifts,
    // giving 0 + 4 - 1 = 3.
    std::uint32_t k = 0;
    while (x != y) {
        x >>= 1;
        y >>= 1;
        ++k;
    }
    return (x << k) + (NodeIndex{1} << (k - 1)) - 1;
}

}  // namespace wexa_mls::tree_math
