#include <gtest/gtest.h>

#include "wexa-mls/src/ratchet_tree.hpp"
#include "wexa-mls/tests/vectors.hpp"

namespace wexa_mls {
namespace {

using test::hex;

TEST(TreeValidation, Vectors) {
    int ran = 0;
    for (const auto& c : test::load_vectors("tree-validation.json")) {
        if (!test::runs_suite(c)) continue;
        SCOPED_TRACE(ran);
        ++ran;
        auto suite = *CipherSuite::get(c.at("cipher_suite").get<std::uint16_t>());
        auto tree = RatchetTree::decode(hex(c.at("tree")));
        ASSERT_TRUE(tree.ok()) << tree.error().text;
        const auto& res = c.at("resolutions");
        const auto& hashes = c.at("tree_hashes");
        ASSERT_EQ(res.size(), tree->node_count());
        auto computed = tree->tree_hashes(suite);
        for (NodeIndex x = 0; x < tree->node_count(); ++x) {
            EXPECT_EQ(tree->resolution(x), res[x].get<std::vector<NodeIndex>>()) << x;
            EXPECT_EQ(computed[x], hex(hashes[x])) << x;
        }
        EXPECT_TRUE(tree->parent_hashes_valid(suite));
        auto v = tree->validate(suite, hex(c.at("group_id")));
        EXPECT_TRUE(v.ok()) << v.error().text;
        // Another group id breaks the signatures of leaves that were signed inside the group.
        bool group_bound = false;
        for (LeafIndex i = 0; i < tree->leaf_count(); ++i)
            if (tree->leaf(i) && tree->leaf(i)->source != LeafNodeSource::KeyPackage) group_bound = true;
        if (group_bound) {
            EXPECT_FALSE(tree->validate(suite, hex("00")).ok());
        }
    }
    EXPECT_GT(ran, 0);
}

TEST(TreeValidation, TamperedParentIsRefused) {
    for (const auto& c : test::load_vectors("tree-validation.json")) {
        if (c.at("cipher_suite").get<int>() != 1) continue;
        auto suite = *CipherSuite::get(1);
        auto tree = *RatchetTree::decode(hex(c.at("tree")));
        // Flip a byte of the first non-blank parent's key: its parent-hash chain no longer holds.
        for (NodeIndex x = 1; x < tree.node_count(); x += 2) {
            if (tree.blank(x)) continue;
            ParentNode p = *tree.parent(x);
            p.encryption_key[0] ^= 1;
            tree.set_parent(x, p);
            EXPECT_FALSE(tree.parent_hashes_valid(suite));
            return;
        }
    }
}

// Cached tree hashes survive growing the tree (the old tree becomes the left half at the same
// indices), halving it, and a round trip through the packed stored form; each time they must equal
// hashing the same tree from scratch.
TEST(TreeValidation, CachedHashesMatchFreshHashing) {
    int ran = 0;
    for (const auto& c : test::load_vectors("tree-validation.json")) {
        if (!test::runs_suite(c)) continue;
        auto suite = *CipherSuite::get(c.at("cipher_suite").get<std::uint16_t>());
        auto tree = *RatchetTree::decode(hex(c.at("tree")));
        auto fresh = [&](const RatchetTree& t) { return RatchetTree::decode(t.encode())->tree_hash(suite); };
        tree.tree_hash(suite);
        LeafNode joiner;
        for (LeafIndex i = 0; i < tree.leaf_count(); ++i)
            if (tree.leaf(i)) joiner = *tree.leaf(i);
        const std::uint32_t before = tree.leaf_count();
        std::vector<LeafIndex> added;
        while (tree.leaf_count() == before) {
            joiner.encryption_key.push_back(1);
            added.push_back(tree.add_leaf(joiner));
        }
        EXPECT_EQ(tree.tree_hash(suite), fresh(tree)) << "grown";
        for (LeafIndex i : added) tree.blank_leaf_and_path(i);
        tree.truncate();
        EXPECT_EQ(tree.tree_hash(suite), fresh(tree)) << "halved";

        auto stored = *RatchetTree::decode(tree.encode());
        Bytes packed = tree.packed_hashes(suite);
        ASSERT_EQ(packed.size(), 32u * tree.node_count());
        stored.restore_hashes(ByteView(packed).first(packed.size() - 1));  // wrong size: ignored
        EXPECT_EQ(stored.tree_hash(suite), tree.tree_hash(suite));
        auto restored = *RatchetTree::decode(tree.encode());
        restored.restore_hashes(tree.packed_hashes(suite));
        EXPECT_EQ(restored.tree_hashes(suite), tree.tree_hashes(suite));
        ++ran;
    }
    EXPECT_GT(ran, 0);
}

}  // namespace
}  // namespace wexa_mls

namespace wexa_mls {
namespace {

TEST(LazyTree, LeafLookupWithoutDecodingMatchesTheDecodedTree) {
    int checked = 0;
    for (const auto& c : test::load_vectors("tree-validation.json")) {
        if (!test::runs_suite(c)) continue;
        auto tree = *RatchetTree::decode(test::hex(c.at("tree")));
        Bytes stored = encode(tree);
        auto lazy = decode<LazyTree>(stored);
        ASSERT_TRUE(lazy.ok());
        for (LeafIndex i = 0; i <= tree.leaf_count(); ++i) {
            auto l = lazy->leaf(i);
            ASSERT_EQ(l.has_value(), tree.leaf(i) != nullptr) << i;
            if (l) {
                EXPECT_EQ(*l, *tree.leaf(i));
            }
            ++checked;
        }
        // Written back unchanged while still undecoded, and decoding gives the same tree.
        EXPECT_EQ(encode(*lazy), stored);
        EXPECT_TRUE(lazy->ok());
        EXPECT_EQ(lazy->get(), tree);
    }
    EXPECT_GT(checked, 0);
    auto broken = decode<LazyTree>(test::hex("0201ff"));
    ASSERT_TRUE(broken.ok());
    EXPECT_FALSE(broken->ok());
    EXPECT_EQ(broken->get().node_count(), 0u);
}

// Stored one node a record: a leaf costs one read, the whole tree assembles from every record, and a
// missing record makes the tree unreadable rather than silently shorter.
TEST(LazyTree, TreeStoredNodeByNodeIsReadOnlyWhereNeeded) {
    int checked = 0;
    for (const auto& c : test::load_vectors("tree-validation.json")) {
        if (!test::runs_suite(c)) continue;
        auto tree = *RatchetTree::decode(test::hex(c.at("tree")));
        std::vector<Bytes> records;
        for (const auto& n : tree.nodes()) records.push_back(encode(n));
        int reads = 0;
        std::optional<NodeIndex> lost;
        NodeReader read = [&](NodeIndex x) -> std::optional<Bytes> {
            ++reads;
            if (x >= records.size() || x == lost) return std::nullopt;
            return records[x];
        };
        auto lazy = LazyTree::from_nodes(tree.node_count(), read);
        EXPECT_EQ(lazy.node_count(), tree.node_count());
        for (LeafIndex i = 0; i <= tree.leaf_count(); ++i) {
            reads = 0;
            auto l = lazy.leaf(i);
            ASSERT_EQ(l.has_value(), tree.leaf(i) != nullptr) << i;
            if (l) {
                EXPECT_EQ(*l, *tree.leaf(i));
            }
            EXPECT_EQ(reads, i < tree.leaf_count() ? 1 : 0);
            ++checked;
        }
        EXPECT_FALSE(lazy.decoded());
        EXPECT_TRUE(lazy.ok());
        EXPECT_EQ(lazy.get(), tree);
        EXPECT_EQ(encode(lazy), encode(tree));

        lost = tree.node_count() - 1;
        auto broken = LazyTree::from_nodes(tree.node_count(), read);
        EXPECT_FALSE(broken.ok());
        EXPECT_EQ(broken.get().node_count(), 0u);
    }
    EXPECT_GT(checked, 0);
}

// A tree from outside is counted before it is decoded: one byte a blank must not buy a whole node in
// memory past the member limit, however the nodes are laid out.
TEST(TreeLimits, ATreeWiderThanAGroupMayBeIsRefusedBeforeItIsDecoded) {
    Bytes leaf;
    for (const auto& c : test::load_vectors("tree-validation.json"))
        if (test::runs_suite(c)) {
            leaf = encode(RatchetTree::decode(test::hex(c.at("tree")))->nodes().front());
            break;
        }
    ASSERT_FALSE(leaf.empty());
    auto tree_of = [&](std::size_t last_leaf) {
        tls::Writer w;
        w.vec([&](tls::Writer& inner) {
            inner.raw(leaf);
            for (std::size_t x = 1; x < last_leaf; ++x) inner.u8(0);
            inner.raw(leaf);
        });
        return w.take();
    };
    auto widest = RatchetTree::decode(tree_of(kMaxNodes - 1));
    ASSERT_TRUE(widest.ok()) << widest.error().text;
    EXPECT_EQ(widest->leaf_count(), kMaxLeaves);
    for (std::size_t last : {std::size_t{kMaxNodes} + 1, std::size_t{4} << 20}) {
        auto wide = RatchetTree::decode(tree_of(last));
        ASSERT_FALSE(wide.ok()) << last;
        EXPECT_EQ(wide.error().code, Errc::Limit);
        EXPECT_EQ(wide.error().text, "ratchet tree: more members than a group may have");
    }
}

// A stored node count sizes the tree only when it is a tree's width and every node has its record;
// otherwise the tree reads as damaged, without asking for memory the records do not back.
TEST(TreeLimits, AStoredCountBeyondItsRecordsReadsAsDamaged) {
    std::optional<RatchetTree> tree;
    for (const auto& c : test::load_vectors("tree-validation.json"))
        if (test::runs_suite(c)) {
            auto t = *RatchetTree::decode(test::hex(c.at("tree")));
            if (!tree || t.node_count() > tree->node_count()) tree = std::move(t);
        }
    ASSERT_TRUE(tree && tree->node_count() >= 7);
    std::vector<Bytes> records;
    for (const auto& n : tree->nodes()) records.push_back(encode(n));
    NodeReader read = [&](NodeIndex x) -> std::optional<Bytes> {
        if (x >= records.size()) return std::nullopt;
        return records[x];
    };
    NodeScan scan = [&](const std::function<void(NodeIndex, ByteView)>& f) {
        for (NodeIndex x = 0; x < records.size(); ++x) f(x, records[x]);
    };
    const std::uint32_t n = tree->node_count();
    struct Case {
        std::uint32_t count;
        bool ok;
    } cases[] = {{n, true}, {n - 1, false}, {2 * n + 1, false}, {kMaxNodes, false}, {UINT32_MAX, false}};
    for (const auto& c : cases) {
        auto lazy = LazyTree::from_nodes(c.count, StoredNodes(read, scan, {}));
        EXPECT_EQ(lazy.ok(), c.ok) << c.count;
        auto plain = LazyTree::from_nodes(c.count, read);
        EXPECT_EQ(plain.ok(), c.ok) << c.count;
    }
    // The whole tree in one record: a run of blanks past the limit is refused before it is decoded.
    tls::Writer w;
    w.vec([](tls::Writer& inner) { inner.raw(Bytes(std::size_t{4} << 20, 0)); });
    auto blanks = decode<LazyTree>(w.take());
    ASSERT_TRUE(blanks.ok());
    EXPECT_FALSE(blanks->ok());
}

}  // namespace
}  // namespace wexa_mls
