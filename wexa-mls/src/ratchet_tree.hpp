// The public ratchet tree: leaves and parent nodes in array order, blanks, unmerged leaves,
// resolutions, tree and parent hashes, whole-tree validation and the ratchet-tree extension codec.
#pragma once

#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "wexa-mls/src/leaf_node.hpp"
#include "wexa-mls/src/suite.hpp"
#include "wexa-mls/src/tree_math.hpp"

namespace wexa_mls {

using tree_math::LeafIndex;
using tree_math::NodeIndex;

struct ParentNode {
    Bytes encryption_key;
    Bytes parent_hash;
    std::vector<std::uint32_t> unmerged_leaves;  // ascending
    WEXA_TLS_FIELDS(encryption_key, parent_hash, unmerged_leaves)
    bool operator==(const ParentNode&) const = default;
};

struct Node {
    std::variant<LeafNode, ParentNode> body;

    void tls_write(tls::Writer& w) const;
    bool tls_read(tls::Reader& r);
    bool operator==(const Node&) const = default;
};

// The most members a group may have. A tree read from outside or from storage is held to it before
// anything is sized by it: every blank node costs a whole node in memory and one byte on the wire.
inline constexpr std::uint32_t kMaxLeaves = 1U << 15;
inline constexpr std::uint32_t kMaxNodes = 2 * kMaxLeaves - 1;

class RatchetTree {
  public:
    RatchetTree() = default;
    // A one-member tree.
    explicit RatchetTree(LeafNode leaf);

    // The extension form: trailing blanks trimmed on write; on read the last node must be non-blank,
    // leaves and parents must sit at even and odd positions, and the tree is padded to full width.
    // The nodes are counted before any is decoded, and a tree wider than kMaxNodes is refused.
    static Result<RatchetTree> decode(ByteView bytes);
    Bytes encode() const;
    void encode_into(tls::Writer& w) const;
    // Room enough for the encoding in most trees, so a big tree is written without regrowing.
    std::size_t encoded_size_hint() const;

    std::uint32_t leaf_count() const { return (static_cast<std::uint32_t>(nodes_.size()) + 1) / 2; }
    std::uint32_t node_count() const { return static_cast<std::uint32_t>(nodes_.size()); }
    bool blank(NodeIndex x) const { return !nodes_[x].has_value(); }
    const LeafNode* leaf(LeafIndex i) const;
    const ParentNode* parent(NodeIndex x) const;
    // The encryption key of a non-blank node.
    const Bytes& encryption_key(NodeIndex x) const;

    std::vector<NodeIndex> resolution(NodeIndex x) const;
    // The resolution without the given leaves (e.g. those added by the current commit).
    std::vector<NodeIndex> resolution(NodeIndex x, const std::vector<LeafIndex>& excluded) const;
    // Direct path of the leaf without nodes whose copath child has an empty resolution.
    std::vector<NodeIndex> filtered_direct_path(LeafIndex i) const;
    // Copath children matching filtered_direct_path, same order.
    std::vector<NodeIndex> filtered_copath(LeafIndex i) const;

    // ---- changes ----
    // Puts the leaf into the leftmost blank leaf, or extends the tree; records it as unmerged at each
    // non-blank ancestor. Returns its index.
    LeafIndex add_leaf(LeafNode leaf);
    void set_leaf(LeafIndex i, LeafNode leaf);
    // Replaces a leaf and blanks its direct path (Update, and the first step of a commit path).
    void update_leaf(LeafIndex i, LeafNode leaf);
    void blank_leaf_and_path(LeafIndex i);
    // Halves the tree while its right half is entirely blank.
    void truncate();
    void set_parent(NodeIndex x, ParentNode node);
    void clear_node(NodeIndex x) {
        nodes_[x].reset();
        invalidate(x);
    }

    // ---- hashes ----
    Bytes tree_hash(const CipherSuite& suite) const;
    // Every node's tree hash, by node index.
    std::vector<Bytes> tree_hashes(const CipherSuite& suite) const;
    // The parent hash of P with copath child S ("parent hash of P" in ParentHashInput terms).
    Bytes parent_hash_of(const CipherSuite& suite, NodeIndex p, NodeIndex s,
                         const std::vector<Bytes>& hashes) const;
    // Every non-blank parent is parent-hash valid (chained to exactly one descendant).
    bool parent_hashes_valid(const CipherSuite& suite) const;

    // Joining-time checks: parent hashes, unmerged-leaf consistency, unique encryption and
    // signature keys, leaf signatures for the group, and the suite in every leaf's capabilities.
    Status validate(const CipherSuite& suite, ByteView group_id) const;

    const std::vector<std::optional<Node>>& nodes() const { return nodes_; }

    // Full-width form for stored state.
    void tls_write(tls::Writer& w) const { tls::write(w, nodes_); }
    bool tls_read(tls::Reader& r);
    // The full-width node list as tls_read checks it; nullopt when the width or a node's position is wrong.
    static std::optional<RatchetTree> from_full_width(std::vector<std::optional<Node>> nodes);

    // Every node's tree hash, 32 bytes a node in index order, so a stored tree need not be re-hashed;
    // and taking them back (ignored unless there is one per node).
    Bytes packed_hashes(const CipherSuite& suite) const;
    void restore_hashes(ByteView packed);
    bool operator==(const RatchetTree& o) const { return nodes_ == o.nodes_; }

  private:
    Bytes hash_node(const CipherSuite& suite, NodeIndex x, std::vector<Bytes>& memo,
                    const std::vector<LeafIndex>* excluded) const;
    void extend();
    // Drops the cached hashes of the node and its ancestors after a change.
    void invalidate(NodeIndex x);

    std::vector<std::optional<Node>> nodes_;
    // Tree hashes by node, kept between calls (every supported suite hashes with SHA-256); empty
    // entries are recomputed.
    mutable std::vector<Bytes> hash_cache_;
};

// Reads one stored node (the encoding of an optional Node) by index; nullopt when it is missing.
using NodeReader = std::function<std::optional<Bytes>(NodeIndex)>;
// Hands every stored node record to the callback as (index, record), in one pass over the storage; a
// later record of an index replaces an earlier one.
using NodeScan = std::function<void(const std::function<void(NodeIndex, ByteView)>&)>;
// The stored packed tree hashes, if kept.
using HashReader = std::function<std::optional<Bytes>()>;

// How a tree stored one node a record is read: one node at a time, and optionally all at once with
// the hashes that go with them.
struct StoredNodes {
    NodeReader read;
    NodeScan scan;
    HashReader hashes;

    StoredNodes(NodeReader r) : read(std::move(r)) {}
    StoredNodes(NodeReader r, NodeScan s, HashReader h)
        : read(std::move(r)), scan(std::move(s)), hashes(std::move(h)) {}
};

// A tree read back from storage, decoded on first use: sending needs no tree at all, and reading a
// message needs only the sender's leaf, which is found without decoding the rest.
class LazyTree {
  public:
    LazyTree() = default;
    LazyTree(RatchetTree tree) : tree_(std::move(tree)) {}
    // A tree stored one node a record; nodes are read only when asked for.
    static LazyTree from_nodes(std::uint32_t node_count, StoredNodes nodes);

    // Whether the whole tree is in memory (then every node can be written back from it).
    bool decoded() const { return tree_.has_value(); }
    std::uint32_t node_count() const;

    // The tree; an empty tree when the stored form does not decode (then ok() is false).
    const RatchetTree& get() const;
    RatchetTree& mut();
    bool ok() const;
    // One leaf, without decoding the whole tree when it is still in stored form.
    std::optional<LeafNode> leaf(LeafIndex i) const;

    void tls_write(tls::Writer& w) const;
    bool tls_read(tls::Reader& r);

  private:
    mutable std::optional<RatchetTree> tree_;
    mutable Bytes encoded_;    // the stored form, while not decoded
    mutable NodeReader read_;  // or the stored nodes, while not decoded
    mutable NodeScan scan_;
    mutable HashReader hashes_;
    std::uint32_t node_count_ = 0;
    mutable bool corrupt_ = false;
};

// Signature over a tree leaf; group binding for update and commit sources.
bool verify_leaf_signature(const CipherSuite& suite, const LeafNode& leaf, ByteView group_id,
                           LeafIndex index);

}  // namespace wexa_mls
