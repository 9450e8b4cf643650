/*
 * Holds the group's ratchet tree as an array with leaves at even and parents at odd indices, and
 * decodes, edits, hashes and validates it. The array keeps a full width of 2^k - 1 nodes, with
 * blanks as empty optionals; trailing blanks are cut on encoding and put back by decode. Edits
 * clear the cached hashes from the changed node up to the root, and tree_hash recomputes just
 * those. LazyTree wraps a stored tree and puts off decoding until get() is called, answering
 * single-leaf lookups without it. Structure is checked on decoding, while hashes, keys and
 * signatures wait for validate.
 */
#include "wexa-mls/src/ratchet_tree.hpp"

#include <algorithm>
#include <set>

namespace wexa_mls {

namespace tm = tree_math;

void Node::tls_write(tls::Writer& w) const {
    if (const auto* leaf = std::get_if<LeafNode>(&body)) {
        w.u8(1);
        tls::write(w, *leaf);
    } else {
        w.u8(2);
        tls::write(w, std::get<ParentNode>(body));
    }
}

bool Node::tls_read(tls::Reader& r) {
    std::uint8_t t = 0;
    if (!r.u8(t)) return false;
    if (t == 1) {
        LeafNode leaf;
        if (!tls::read(r, leaf)) return false;
        body = std::move(leaf);
        return true;
    }
    if (t == 2) {
        ParentNode p;
        if (!tls::read(r, p)) return false;
        body = std::move(p);
        return true;
    }
    return r.fail("unknown node type");
}

// A one-member tree is a single node, both leaf 0 and the root.
RatchetTree::RatchetTree(LeafNode leaf) {
    nodes_.emplace_back(Node{std::move(leaf)});
}

namespace {

bool skip_opaque(tls::Reader& r) {
    std::size_t n = 0;
    ByteView b;
    return r.varint(n) && r.raw(n, b);
}

// Steps over a leaf in the field order of LeafNode::tls_read, and must be changed along with it: a
// field missed here would shift the rest and miscount the nodes.
bool skip_leaf(tls::Reader& r) {
    std::uint16_t cred = 0;
    std::uint8_t source = 0;
    ByteView b;
    if (!skip_opaque(r) || !skip_opaque(r) || !r.u16(cred) || !skip_opaque(r)) return false;
    // The five lists of the capabilities.
    for (int i = 0; i < 5; ++i)
        if (!skip_opaque(r)) return false;
    if (!r.u8(source)) return false;
    // A key-package leaf has its lifetime here, two 64-bit times; a commit leaf has a parent hash
    // and an update leaf nothing.
    if (source == 1 && !r.raw(16, b)) return false;
    if (source == 3 && !skip_opaque(r)) return false;
    if (source < 1 || source > 3) return r.fail("unknown leaf node source");
    // Extensions, then the signature.
    return skip_opaque(r) && skip_opaque(r);
}

// Steps over one encoded optional node without decoding it.
bool skip_node(tls::Reader& r) {
    std::uint8_t present = 0, type = 0;
    if (!r.u8(present)) return false;
    if (present == 0) return true;
    if (present != 1 || !r.u8(type)) return r.fail("bad optional marker");
    if (type == 1) return skip_leaf(r);
    // A parent's encryption key, parent hash and unmerged leaves, each a length-prefixed vector.
    if (type == 2) return skip_opaque(r) && skip_opaque(r) && skip_opaque(r);
    return r.fail("unknown node type");
}

// Gives the smallest 2^k - 1 that is at least count: for 5 it goes 1, 3, 7. A count of 0 gives 1.
std::size_t full_width(std::size_t count) {
    std::size_t width = 1;
    while (width < count) width = 2 * width + 1;
    return width;
}

bool tree_width_ok(std::size_t count) {
    return count > 0 && count <= kMaxNodes && full_width(count) == count;
}

}  // namespace

// Reads a tree as sent in a Welcome or GroupInfo, in two passes: the first steps over the nodes to
// count them, the second decodes into storage of the counted size. The result is padded to full
// width and has only its layout checked, so validate must follow before its contents are relied
// on.
Result<RatchetTree> RatchetTree::decode(ByteView bytes) {
    // Counted first, so that neither a long run of one-byte blanks nor a claimed length sizes anything.
    std::size_t count = 0;
    {
        tls::Reader r(bytes);
        tls::Reader body(ByteView{});
        if (!r.sub(body)) return fail(Errc::Decode, r.error());
        while (!body.empty()) {
            if (!skip_node(body)) return fail(Errc::Decode, body.error());
            if (++count > kMaxNodes)
                return fail(Errc::Limit, "ratchet tree: more members than a group may have");
        }
        if (!r.empty()) return fail(Errc::Decode, "trailing bytes");
    }
    // Rounding up to full width can pass the limit even where the count did not.
    if (full_width(count) > kMaxNodes)
        return fail(Errc::Limit, "ratchet tree: more members than a group may have");
    std::vector<std::optional<Node>> nodes;
    // Reserving the padded size spares the resize at the end a reallocation.
    nodes.reserve(full_width(count));
    {
        tls::Reader r(bytes);
        tls::Reader body(ByteView{});
        // The result can be ignored because the first pass read the same bytes successfully.
        r.sub(body);
        while (!body.empty()) {
            std::optional<Node> n;
            if (!tls::read(body, n)) return fail(Errc::Decode, body.error());
            nodes.push_back(std::move(n));
        }
    }
    // encode_into cuts trailing blanks, so a last node that is blank is not a form it produces.
    if (nodes.empty() || !nodes.back()) return fail(Errc::Decode, "ratchet tree: empty or trailing blank");
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!nodes[i]) continue;
        bool is_leaf = std::holds_alternative<LeafNode>(nodes[i]->body);
        if (is_leaf != (i % 2 == 0)) return fail(Errc::Decode, "ratchet tree: node type at wrong position");
    }
    // Five received nodes become seven, the last two blank.
    nodes.resize(full_width(nodes.size()));
    RatchetTree t;
    t.nodes_ = std::move(nodes);
    return t;
}

namespace {

// Returns null for a well-formed array. Unlike decode it pads nothing: five nodes are an error
// here, since stored trees keep their blanks.
const char* full_width_error(const std::vector<std::optional<Node>>& nodes) {
    if (nodes.empty() || full_width(nodes.size()) != nodes.size()) return "ratchet tree: bad width";
    if (nodes.size() > kMaxNodes) return "ratchet tree: more members than a group may have";
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i] && std::holds_alternative<LeafNode>(nodes[i]->body) != (i % 2 == 0))
            return "ratchet tree: node type at wrong position";
    return nullptr;
}

// Entry size of the packed hash form. A suite with another hash length gets no packed form, and
// its hashes are computed again after loading.
constexpr std::size_t kHashSize = 32;

}  // namespace

// Reads the stored, full-width form. On failure nodes_ may hold a partial or badly shaped array,
// so the object is to be dropped.
bool RatchetTree::tls_read(tls::Reader& r) {
    // Counted before any node is decoded, as a tree from outside is: a damaged file of blanks must not
    // buy a whole node a byte.
    {
        // A second reader does the counting, so r still stands at the start of the vector for the
        // real read.
        tls::Reader peek(r.rest());
        tls::Reader body(ByteView{});
        if (!peek.sub(body)) return r.fail(peek.error());
        std::size_t count = 0;
        while (!body.empty()) {
            if (!skip_node(body)) return r.fail(body.error());
            if (++count > kMaxNodes) return r.fail("ratchet tree: more members than a group may have");
        }
        nodes_.clear();
        nodes_.reserve(count);
    }
    if (!tls::read(r, nodes_)) return false;
    // The old hashes belong to the replaced nodes and could match the new array in size.
    hash_cache_.clear();
    if (const char* e = full_width_error(nodes_)) return r.fail(e);
    return true;
}

std::optional<RatchetTree> RatchetTree::from_full_width(std::vector<std::optional<Node>> nodes) {
    if (full_width_error(nodes)) return std::nullopt;
    RatchetTree t;
    t.nodes_ = std::move(nodes);
    return t;
}

// Lays the hashes end to end by node index, so node x is at byte 32 * x; seven nodes take 224
// bytes. An empty result means the suite's hashes do not fit this form.
Bytes RatchetTree::packed_hashes(const CipherSuite& suite) const {
    tree_hash(suite);
    Bytes out;
    out.reserve(hash_cache_.size() * kHashSize);
    for (const auto& h : hash_cache_) {
        if (h.size() != kHashSize) return {};
        out.insert(out.end(), h.begin(), h.end());
    }
    return out;
}

// Takes the hashes as given without comparing them to the nodes, so they must come from
// packed_hashes on this same tree. A size that does not fit is ignored, and the hashes are
// computed when needed.
void RatchetTree::restore_hashes(ByteView packed) {
    if (packed.size() != nodes_.size() * kHashSize) return;
    hash_cache_.resize(nodes_.size());
    for (std::size_t x = 0; x < nodes_.size(); ++x) {
        auto h = packed.subspan(x * kHashSize, kHashSize);
        hash_cache_[x].assign(h.begin(), h.end());
    }
}

Bytes RatchetTree::encode() const {
    tls::Writer w;
    w.reserve(encoded_size_hint());
    encode_into(w);
    return w.take();
}

void RatchetTree::encode_into(tls::Writer& w) const {
    // In a seven-node tree whose nodes 5 and 6 are blank, end stops at 5 and five nodes are
    // written. Blanks between filled nodes stay, as positions are implied by order.
    std::size_t end = nodes_.size();
    while (end > 0 && !nodes_[end - 1]) --end;
    w.vec([&](tls::Writer& inner) {
        for (std::size_t i = 0; i < end; ++i) tls::write(inner, nodes_[i]);
    });
}

// An estimate for reserving the buffer, not a bound: 256 stands in for a leaf's lists and
// prefixes, which are not measured.
std::size_t RatchetTree::encoded_size_hint() const {
    std::size_t n = 16;
    for (const auto& node : nodes_) {
        n += 1;
        if (!node) continue;
        if (const auto* l = std::get_if<LeafNode>(&node->body)) {
            n += 256 + l->encryption_key.size() + l->signature_key.size() + l->signature.size() +
                 l->credential.identity.size() + l->parent_hash.size();
            for (const auto& e : l->extensions) n += 8 + e.data.size();
        } else {
            const auto& p = std::get<ParentNode>(node->body);
            n += 16 + p.encryption_key.size() + p.parent_hash.size() + 4 * p.unmerged_leaves.size();
        }
    }
    return n;
}

// Null means a blank leaf or an index beyond the tree; callers cannot tell the two apart.
const LeafNode* RatchetTree::leaf(LeafIndex i) const {
    NodeIndex x = tm::leaf_node(i);
    if (x >= nodes_.size() || !nodes_[x]) return nullptr;
    return std::get_if<LeafNode>(&nodes_[x]->body);
}

const ParentNode* RatchetTree::parent(NodeIndex x) const {
    if (x >= nodes_.size() || !nodes_[x]) return nullptr;
    return std::get_if<ParentNode>(&nodes_[x]->body);
}

// Must follow each change to a node. With four leaves, changing node 2 clears entries 2, 1 and 3.
// Since ancestors are cleared too, a filled entry has only filled entries below it, which
// hash_node relies on when it stops at one.
void RatchetTree::invalidate(NodeIndex x) {
    // A cache of another size is not in use, so it is emptied and tree_hash will start anew.
    if (hash_cache_.size() != nodes_.size()) {
        hash_cache_.clear();
        return;
    }
    hash_cache_[x].clear();
    NodeIndex r = tm::root(leaf_count());
    while (x != r) {
        x = tm::parent(x, leaf_count());
        hash_cache_[x].clear();
    }
}

// The node must not be blank; this dereferences it unchecked.
const Bytes& RatchetTree::encryption_key(NodeIndex x) const {
    if (const auto* l = std::get_if<LeafNode>(&nodes_[x]->body)) return l->encryption_key;
    return std::get<ParentNode>(nodes_[x]->body).encryption_key;
}

std::vector<NodeIndex> RatchetTree::resolution(NodeIndex x) const {
    return resolution(x, {});
}

// Lists the nodes whose keys together reach the members below x. With four leaves, nodes 3, 5 and
// 4 blank, leaf 3 present, and node 1 filled with leaf 1 unmerged, the resolution of 3 is 1, 2, 6.
// Exclusion drops leaves only; a filled parent stays in the list.
std::vector<NodeIndex> RatchetTree::resolution(NodeIndex x, const std::vector<LeafIndex>& excluded) const {
    auto is_excluded = [&](LeafIndex l) {
        return std::find(excluded.begin(), excluded.end(), l) != excluded.end();
    };
    std::vector<NodeIndex> out;
    // Depth-first, left first: a non-blank node stands for its subtree (plus its unmerged leaves).
    std::vector<NodeIndex> stack{x};
    while (!stack.empty()) {
        NodeIndex n = stack.back();
        stack.pop_back();
        if (nodes_[n]) {
            if (tm::is_leaf(n)) {
                if (!is_excluded(tm::node_leaf(n))) out.push_back(n);
            } else {
                out.push_back(n);
                for (auto u : std::get<ParentNode>(nodes_[n]->body).unmerged_leaves)
                    if (!is_excluded(u)) out.push_back(tm::leaf_node(u));
            }
        } else if (!tm::is_leaf(n)) {
            // Right goes on the stack first so that left comes off first.
            stack.push_back(tm::right(n));
            stack.push_back(tm::left(n));
        }
    }
    return out;
}

// The ancestors of leaf i from the bottom up, without those whose other child has an empty
// resolution: nobody there would need the secret.
std::vector<NodeIndex> RatchetTree::filtered_direct_path(LeafIndex i) const {
    std::vector<NodeIndex> out;
    NodeIndex x = tm::leaf_node(i);
    NodeIndex r = tm::root(leaf_count());
    while (x != r) {
        NodeIndex p = tm::parent(x, leaf_count());
        if (!resolution(tm::sibling(x, leaf_count())).empty()) out.push_back(p);
        x = p;
    }
    return out;
}

// Applies the same test as filtered_direct_path, so entry k here is the sibling subtree under
// entry k there. The two must be changed together.
std::vector<NodeIndex> RatchetTree::filtered_copath(LeafIndex i) const {
    std::vector<NodeIndex> out;
    NodeIndex x = tm::leaf_node(i);
    NodeIndex r = tm::root(leaf_count());
    while (x != r) {
        NodeIndex s = tm::sibling(x, leaf_count());
        if (!resolution(s).empty()) out.push_back(s);
        x = tm::parent(x, leaf_count());
    }
    return out;
}

void RatchetTree::extend() {
    // The old tree becomes the left subtree at the same indices, so its hashes still hold; only the
    // new root and right half are hashed afresh.
    if (hash_cache_.size() != nodes_.size()) hash_cache_.clear();
    if (nodes_.empty()) {
        nodes_.resize(1);
    } else {
        // Three nodes become seven, and the root moves from index 1 to 3. The added nodes are
        // blank.
        nodes_.resize(2 * nodes_.size() + 1);
    }
    if (!hash_cache_.empty()) hash_cache_.resize(nodes_.size());
}

// Takes the leftmost blank leaf and widens the tree only when there is none, so the index of a
// removed member is used again.
LeafIndex RatchetTree::add_leaf(LeafNode leaf) {
    LeafIndex i = 0;
    while (i < leaf_count() && !blank(tm::leaf_node(i))) ++i;
    if (i == leaf_count()) extend();
    nodes_[tm::leaf_node(i)] = Node{std::move(leaf)};
    // The new member does not know the private keys of the filled parents above it. Listing it as
    // unmerged makes resolution name its leaf beside each of them.
    for (NodeIndex p : tm::direct_path(tm::leaf_node(i), leaf_count())) {
        if (nodes_[p]) {
            auto& u = std::get<ParentNode>(nodes_[p]->body).unmerged_leaves;
            // The list stays ascending, as validate demands and its binary search needs.
            u.insert(std::upper_bound(u.begin(), u.end(), i), i);
        }
    }
    invalidate(tm::leaf_node(i));
    return i;
}

// Replaces the leaf alone and keeps the parents above it, unlike update_leaf.
void RatchetTree::set_leaf(LeafIndex i, LeafNode leaf) {
    nodes_[tm::leaf_node(i)] = Node{std::move(leaf)};
    invalidate(tm::leaf_node(i));
}

void RatchetTree::update_leaf(LeafIndex i, LeafNode leaf) {
    set_leaf(i, std::move(leaf));
    // Blanks the path, whose secrets belong with the old leaf. set_leaf has already cleared the
    // cached hashes of these same nodes, so no second invalidate is needed.
    for (NodeIndex p : tm::direct_path(tm::leaf_node(i), leaf_count())) nodes_[p].reset();
}

// Removes a member. The parents above go blank too, because the member knew their private keys and
// must not be able to read what is encrypted to them later.
void RatchetTree::blank_leaf_and_path(LeafIndex i) {
    nodes_[tm::leaf_node(i)].reset();
    for (NodeIndex p : tm::direct_path(tm::leaf_node(i), leaf_count())) nodes_[p].reset();
    invalidate(tm::leaf_node(i));
}

// Halves the tree while its right half has no members. With eight leaves and only leaves 0 to 2
// filled, leaves 4 to 7 are dropped and 15 nodes become 7; leaf 2 then stops the next round. One
// leaf is the least that remains.
void RatchetTree::truncate() {
    while (leaf_count() > 1) {
        std::uint32_t half = leaf_count() / 2;
        bool right_blank = true;
        for (LeafIndex i = half; i < leaf_count() && right_blank; ++i) right_blank = blank(tm::leaf_node(i));
        if (!right_blank) break;
        // The left half keeps its indices and hashes.
        const bool cached = hash_cache_.size() == nodes_.size();
        // The cache state was noted just above because after this resize the two sizes can no
        // longer be compared.
        nodes_.resize((nodes_.size() - 1) / 2);
        if (cached)
            hash_cache_.resize(nodes_.size());
        else
            hash_cache_.clear();
    }
}

// Replaces node and unmerged list as a whole. x must be a parent position within the tree.
void RatchetTree::set_parent(NodeIndex x, ParentNode node) {
    nodes_[x] = Node{std::move(node)};
    invalidate(x);
}

// ---- hashes ----

Bytes RatchetTree::hash_node(const CipherSuite& suite, NodeIndex x, std::vector<Bytes>& memo,
                             const std::vector<LeafIndex>* excluded) const {
    // An empty entry means not yet computed. Entries are found by node alone, so a memo filled
    // with one excluded list must not serve another, nor be the shared hash_cache_.
    if (!memo[x].empty()) return memo[x];
    auto is_excluded = [&](LeafIndex l) {
        return excluded && std::find(excluded->begin(), excluded->end(), l) != excluded->end();
    };
    tls::Writer w;
    if (tm::is_leaf(x)) {
        w.u8(1);
        // The index is part of the input, so the same leaf, or a blank, hashes differently at
        // another position.
        w.u32(tm::node_leaf(x));
        const LeafNode* l = leaf(tm::node_leaf(x));
        // An excluded leaf hashes as a blank, which gives the subtree as it was before that leaf
        // was added.
        if (l && !is_excluded(tm::node_leaf(x))) {
            w.u8(1);
            tls::write(w, *l);
        } else {
            w.u8(0);
        }
    } else {
        Bytes lh = hash_node(suite, tm::left(x), memo, excluded);
        Bytes rh = hash_node(suite, tm::right(x), memo, excluded);
        w.u8(2);
        if (const ParentNode* p = parent(x)) {
            w.u8(1);
            if (excluded) {
                ParentNode copy = *p;
                // Excluded leaves also leave the unmerged lists, for the same reason.
                std::erase_if(copy.unmerged_leaves, is_excluded);
                tls::write(w, copy);
            } else {
                tls::write(w, *p);
            }
        } else {
            w.u8(0);
        }
        w.opaque(lh);
        w.opaque(rh);
    }
    memo[x] = suite.hash(w.bytes());
    return memo[x];
}

// Computes what the cache lacks and returns the root's hash. The cache does not record the suite,
// so one tree must be hashed with the same suite throughout.
Bytes RatchetTree::tree_hash(const CipherSuite& suite) const {
    if (hash_cache_.size() != nodes_.size()) hash_cache_.assign(nodes_.size(), {});
    return hash_node(suite, tm::root(leaf_count()), hash_cache_, nullptr);
}

// Gives the hash of each node by index; the call first makes sure that no entry is empty.
std::vector<Bytes> RatchetTree::tree_hashes(const CipherSuite& suite) const {
    tree_hash(suite);
    return hash_cache_;
}

// Computes the parent hash that a node below p must carry when s is the child of p on the other
// side. It covers p's key, p's own parent hash and the hash of s without p's unmerged leaves,
// which joined after p was set. p must not be blank.
Bytes RatchetTree::parent_hash_of(const CipherSuite& suite, NodeIndex p, NodeIndex s,
                                  const std::vector<Bytes>& hashes) const {
    const ParentNode& pn = *parent(p);
    // Only an unmerged leaf below s can alter its hash. Otherwise the plain hash serves and the
    // subtree need not be hashed again.
    bool touches = std::any_of(pn.unmerged_leaves.begin(), pn.unmerged_leaves.end(),
                               [&](LeafIndex u) { return tm::in_subtree(tm::leaf_node(u), s); });
    Bytes sibling_hash;
    if (touches) {
        std::vector<Bytes> memo(nodes_.size());
        sibling_hash = hash_node(suite, s, memo, &pn.unmerged_leaves);
    } else {
        sibling_hash = hashes[s];
    }
    tls::Writer w;
    w.opaque(pn.encryption_key);
    w.opaque(pn.parent_hash);
    w.opaque(sibling_hash);
    return suite.hash(w.bytes());
}

// Shows that each filled parent was set together with a node below it. For each child c of a
// parent, it looks in the resolution of c for a node that carries the expected parent hash, and
// each parent must have exactly one such link.
bool RatchetTree::parent_hashes_valid(const CipherSuite& suite) const {
    std::vector<Bytes> hashes = tree_hashes(suite);
    for (NodeIndex p = 1; p < nodes_.size(); p += 2) {
        const ParentNode* pn = parent(p);
        if (!pn) continue;
        int links = 0;
        for (int side = 0; side < 2; ++side) {
            NodeIndex c = side == 0 ? tm::left(p) : tm::right(p);
            NodeIndex s = side == 0 ? tm::right(p) : tm::left(p);
            Bytes ph = parent_hash_of(suite, p, s, hashes);
            std::vector<NodeIndex> res = resolution(c);
            std::vector<NodeIndex> unmerged_under_c;
            for (auto u : pn->unmerged_leaves)
                if (tm::in_subtree(tm::leaf_node(u), c)) unmerged_under_c.push_back(tm::leaf_node(u));
            std::sort(unmerged_under_c.begin(), unmerged_under_c.end());
            for (NodeIndex d : res) {
                const Bytes* dph = nullptr;
                if (tm::is_leaf(d)) {
                    const LeafNode* l = leaf(tm::node_leaf(d));
                    // Leaves from key packages and updates carry no parent hash and cannot link.
                    if (l->source == LeafNodeSource::Commit) dph = &l->parent_hash;
                } else {
                    dph = &parent(d)->parent_hash;
                }
                if (!dph || *dph != ph) continue;
                std::vector<NodeIndex> rest;
                for (NodeIndex e : res)
                    if (e != d) rest.push_back(e);
                std::sort(rest.begin(), rest.end());
                // Apart from d, the resolution of c may hold just the leaves added since p was
                // set. If p lists leaf 1 as unmerged, a resolution of nodes 0 and 2 links through
                // node 0, as the rest is exactly node 2.
                if (rest == unmerged_under_c) ++links;
            }
        }
        if (links != 1) return false;
    }
    return true;
}

// Reads nothing yet. The callbacks are kept until the first full access and must stay usable until
// then.
LazyTree LazyTree::from_nodes(std::uint32_t node_count, StoredNodes nodes) {
    LazyTree t;
    t.read_ = std::move(nodes.read);
    t.scan_ = std::move(nodes.scan);
    t.hashes_ = std::move(nodes.hashes);
    t.node_count_ = node_count;
    return t;
}

// Answers from the stored count while nothing is decoded, so at that stage the number is
// unchecked.
std::uint32_t LazyTree::node_count() const {
    if (!tree_ && read_) return node_count_;
    return get().node_count();
}

// Decodes once and keeps the result; later calls return tree_ at once. The source is the scan if
// there is one, otherwise single reads joined into encoded_, otherwise encoded_ itself. Bad input
// sets corrupt_ and yields an empty tree, so callers that need to know ask ok().
const RatchetTree& LazyTree::get() const {
    if (!tree_ && read_ && scan_) {
        // The count sizes what is allocated, so it must be a tree's and have a record for every node.
        std::size_t stored = 0;
        if (tree_width_ok(node_count_)) scan_([&](NodeIndex x, ByteView) { stored += x < node_count_; });
        bool bad = stored < node_count_;
        // Each record decodes straight from storage, in one pass.
        std::vector<std::optional<Node>> nodes(bad ? 0 : node_count_);
        std::vector<bool> seen(nodes.size(), false);
        // The count alone does not show that each node is there: for three nodes, records 0, 0 and
        // 2 also count to three. seen then has a gap at 1 and the tree is refused.
        if (!bad)
            scan_([&](NodeIndex x, ByteView record) {
                // Records beyond the node count are passed over, not treated as damage.
                if (bad || x >= node_count_) return;
                tls::Reader r(record);
                if (!tls::read(r, nodes[x]) || !r.empty()) bad = true;
                seen[x] = true;
            });
        bad = bad || std::find(seen.begin(), seen.end(), false) != seen.end();
        std::optional<RatchetTree> t = bad ? std::nullopt : RatchetTree::from_full_width(std::move(nodes));
        // The hashes only save work, so a missing set is no error.
        if (t && hashes_)
            if (auto packed = hashes_()) t->restore_hashes(*packed);
        corrupt_ = !t;
        tree_ = t ? std::move(*t) : RatchetTree();
        // Dropping the callbacks frees what they hold, and the set tree_ now answers alone.
        read_ = nullptr;
        scan_ = nullptr;
        hashes_ = nullptr;
    }
    if (!tree_ && read_) {
        // The nodes side by side are the full-width stored form, so they decode (and are checked) as one.
        tls::Writer w;
        bool missing = !tree_width_ok(node_count_);
        w.vec([&](tls::Writer& inner) {
            for (NodeIndex x = 0; x < node_count_ && !missing; ++x) {
                auto node = read_(x);
                if (!node) {
                    missing = true;
                    break;
                }
                inner.raw(*node);
            }
        });
        // A missing node leaves encoded_ empty, which the block below turns into corrupt_.
        encoded_ = missing ? Bytes{} : w.take();
    }
    if (!tree_) {
        tls::Reader r(encoded_);
        RatchetTree t;
        // Bytes left over after the tree count as damage too.
        if (!encoded_.empty() && t.tls_read(r) && r.empty()) {
            tree_ = std::move(t);
        } else {
            corrupt_ = true;
            tree_ = RatchetTree();
        }
        encoded_.clear();
        read_ = nullptr;
        scan_ = nullptr;
        hashes_ = nullptr;
    }
    return *tree_;
}

// Decodes first, so that edits reach the kept tree, which tls_write will then write. For a corrupt
// source this is the empty tree.
RatchetTree& LazyTree::mut() {
    get();
    return *tree_;
}

// Forces the full decode, so it costs as much as get().
bool LazyTree::ok() const {
    get();
    return !corrupt_;
}

// Fetches one leaf from whatever form is at hand, without decoding the whole tree or setting
// corrupt_. Blank, out of range and unreadable all give nullopt.
std::optional<LeafNode> LazyTree::leaf(LeafIndex i) const {
    if (tree_) {
        const LeafNode* l = tree_->leaf(i);
        return l ? std::optional<LeafNode>(*l) : std::nullopt;
    }
    if (read_) {
        if (tm::leaf_node(i) >= node_count_) return std::nullopt;
        auto stored = read_(tm::leaf_node(i));
        if (!stored) return std::nullopt;
        auto node = decode<std::optional<Node>>(*stored);
        // A record holds an optional node, so a blank decodes successfully and still has no leaf.
        if (!node.ok() || !*node) return std::nullopt;
        const auto* l = std::get_if<LeafNode>(&(*node)->body);
        return l ? std::optional<LeafNode>(*l) : std::nullopt;
    }
    tls::Reader r(encoded_);
    tls::Reader body(ByteView{});
    if (!r.sub(body)) return std::nullopt;
    // Nodes have no index in the encoding, so x counts them, and those before the wanted leaf are
    // stepped over; later ones are not looked at.
    for (NodeIndex x = 0; !body.empty(); ++x) {
        std::uint8_t present = 0, type = 0;
        if (!body.u8(present)) return std::nullopt;
        if (present == 0) {
            if (x == tm::leaf_node(i)) return std::nullopt;
            continue;
        }
        if (present != 1 || !body.u8(type)) return std::nullopt;
        if (x == tm::leaf_node(i)) {
            LeafNode l;
            if (type != 1 || !tls::read(body, l)) return std::nullopt;
            return l;
        }
        bool ok = type == 1 ? skip_leaf(body)
                            : type == 2 && skip_opaque(body) && skip_opaque(body) && skip_opaque(body);
        if (!ok) return std::nullopt;
    }
    return std::nullopt;
}

// An undecoded tree goes out byte for byte as it was read. One still in node storage is decoded
// first.
void LazyTree::tls_write(tls::Writer& w) const {
    if (tree_ || read_) {
        get();
        tls::write(w, *tree_);
    } else {
        w.raw(encoded_);
    }
}

// Checks only the outer length and copies the bytes; faults inside show up at get(). Anything held
// before is discarded.
bool LazyTree::tls_read(tls::Reader& r) {
    std::size_t start = r.position();
    tls::Reader body(ByteView{});
    if (!r.sub(body)) return false;
    // Starts before the length prefix, so that encoded_ is a complete vector that a reader can
    // open and tls_write can emit as is.
    ByteView raw = r.consumed_since(start);
    encoded_.assign(raw.begin(), raw.end());
    read_ = nullptr;
    scan_ = nullptr;
    hashes_ = nullptr;
    node_count_ = 0;
    tree_.reset();
    corrupt_ = false;
    return true;
}

bool verify_leaf_signature(const CipherSuite& suite, const LeafNode& leaf, ByteView group_id,
                           LeafIndex index) {
    return suite.verify_with_label(leaf.signature_key, "LeafNodeTBS", leaf.to_be_signed(group_id, index),
                                   leaf.signature);
}

// Checks a tree that came from outside. The first loop covers uniqueness and unmerged lists and
// gathers the credential types; the second holds each leaf against the suite, those types and its
// signature.
Status RatchetTree::validate(const CipherSuite& suite, ByteView group_id) const {
    if (!parent_hashes_valid(suite)) return fail(Errc::Invalid, "ratchet tree: parent hash");

    std::set<Bytes> enc_keys, sig_keys;
    std::set<std::uint16_t> cred_types;
    for (NodeIndex x = 0; x < nodes_.size(); ++x) {
        if (!nodes_[x]) continue;
        // One set serves leaves and parents, so a key may not recur anywhere in the tree.
        if (!enc_keys.insert(encryption_key(x)).second)
            return fail(Errc::Invalid, "ratchet tree: duplicate encryption key");
        if (const ParentNode* p = parent(x)) {
            for (std::size_t k = 0; k < p->unmerged_leaves.size(); ++k) {
                LeafIndex u = p->unmerged_leaves[k];
                // Strictly ascending order also rules out duplicates.
                if (k > 0 && p->unmerged_leaves[k - 1] >= u)
                    return fail(Errc::Invalid, "ratchet tree: unmerged leaves order");
                NodeIndex ux = tm::leaf_node(u);
                // The range test must come first, as blank would otherwise look beyond the array.
                if (u >= leaf_count() || blank(ux) || !tm::in_subtree(ux, x))
                    return fail(Errc::Invalid, "ratchet tree: unmerged leaf");
                // A leaf unmerged at x must be listed by each filled parent between it and x. With
                // eight leaves, leaf 2 unmerged at node 7 must also be listed at nodes 5 and 3
                // unless they are blank.
                for (NodeIndex mid : tm::direct_path(ux, leaf_count())) {
                    if (mid == x) break;
                    const ParentNode* m = parent(mid);
                    if (m && !std::binary_search(m->unmerged_leaves.begin(), m->unmerged_leaves.end(), u))
                        return fail(Errc::Invalid, "ratchet tree: unmerged leaf missing below");
                }
            }
        } else {
            const LeafNode& l = *leaf(tm::node_leaf(x));
            if (!sig_keys.insert(l.signature_key).second)
                return fail(Errc::Invalid, "ratchet tree: duplicate signature key");
            cred_types.insert(static_cast<std::uint16_t>(l.credential.type));
        }
    }
    // A second loop, because each leaf must support the credential types of all members, known
    // only once the first has finished.
    for (LeafIndex i = 0; i < leaf_count(); ++i) {
        const LeafNode* l = leaf(i);
        if (!l) continue;
        const auto& caps = l->capabilities;
        if (std::find(caps.cipher_suites.begin(), caps.cipher_suites.end(), suite.id()) ==
            caps.cipher_suites.end())
            return fail(Errc::Invalid, "ratchet tree: leaf lacks the group's suite");
        for (auto ct : cred_types)
            if (std::find(caps.credentials.begin(), caps.credentials.end(), ct) == caps.credentials.end())
                return fail(Errc::Invalid, "ratchet tree: credential type not supported by a leaf");
        for (const auto& e : l->extensions)
            if (!is_default_extension(e.type) &&
                std::find(caps.extensions.begin(), caps.extensions.end(), e.type) == caps.extensions.end())
                return fail(Errc::Invalid, "ratchet tree: leaf extension not in capabilities");
        // Comes last for each leaf, so the costlier signature work is spent only on one that
        // passed the plain comparisons.
        if (!verify_leaf_signature(suite, *l, group_id, i))
            return fail(Errc::Invalid, "ratchet tree: leaf signature");
    }
    return {};
}

}  // namespace wexa_mls
