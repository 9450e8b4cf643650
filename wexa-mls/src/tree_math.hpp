// Array-based tree math: leaf i is node 2i, parents are the odd nodes, and the tree always has a
// power-of-two number of leaves. Functions take the leaf count n; callers ensure indices are in range.
#pragma once

#include <cstdint>
#include <vector>

namespace wexa_mls::tree_math {

using NodeIndex = std::uint32_t;
using LeafIndex = std::uint32_t;

std::uint32_t log2(std::uint32_t x);
std::uint32_t level(NodeIndex x);
std::uint32_t node_width(std::uint32_t n);
NodeIndex root(std::uint32_t n);
inline bool is_leaf(NodeIndex x) {
    return (x & 1) == 0;
}
inline NodeIndex leaf_node(LeafIndex i) {
    return 2 * i;
}
inline LeafIndex node_leaf(NodeIndex x) {
    return x / 2;
}

// Children of a parent node (level > 0).
NodeIndex left(NodeIndex x);
NodeIndex right(NodeIndex x);
// Parent and sibling of a non-root node.
NodeIndex parent(NodeIndex x, std::uint32_t n);
NodeIndex sibling(NodeIndex x, std::uint32_t n);

// From the node's parent up to the root.
std::vector<NodeIndex> direct_path(NodeIndex x, std::uint32_t n);
// Siblings of the node and of each direct-path node except the root.
std::vector<NodeIndex> copath(NodeIndex x, std::uint32_t n);
// Whether x is in the subtree under `ancestor` (or is it).
bool in_subtree(NodeIndex x, NodeIndex ancestor);
// The lowest node that is an ancestor of both (or one of them).
NodeIndex common_ancestor(NodeIndex x, NodeIndex y);

}  // namespace wexa_mls::tree_math
