/*
 * Tests how a commit's fresh secrets travel through the ratchet tree, along with the proposals
 * that reshape it and the Welcome that lets a newcomer in. A sender makes a new path with
 * apply_new_path and encrypts it with encrypt_path; a receiver calls merge_path on its own copy of
 * the tree and then decrypt_path with the private keys it holds. Both sides must reach the same
 * tree, because the group context used for encryption contains the tree hash. The path tests then
 * compare the commit secrets of sender and receivers.
 */
#include <gtest/gtest.h>

#include "wexa-mls/src/group.hpp"
#include "wexa-mls/tests/bulk_tree.hpp"
#include "wexa-mls/tests/vectors.hpp"

namespace wexa_mls {
namespace {

using test::bytes;
using test::hex;

TEST(TreeKem, Vectors) {
    int ran = 0;
    for (const auto& c : test::load_vectors("treekem.json")) {
        if (!test::runs_suite(c)) continue;
        SCOPED_TRACE(ran);
        ++ran;
        auto suite = *CipherSuite::get(c.at("cipher_suite").get<std::uint16_t>());
        auto tree = *RatchetTree::decode(hex(c.at("ratchet_tree")));
        Bytes group_id = hex(c.at("group_id"));
        // The tree hash is taken from the tree passed in, so the caller must hand over the tree as
        // it stands after the path is applied.
        auto context_for = [&](const RatchetTree& t) {
            return encode(GroupContext{kMls10,
                                       suite.id(),
                                       group_id,
                                       c.at("epoch").get<std::uint64_t>(),
                                       t.tree_hash(suite),
                                       hex(c.at("confirmed_transcript_hash")),
                                       {}});
        };

        // Each member's private view: its leaf key and the path secrets it holds.
        std::map<LeafIndex, NodeKeys> views;
        // Signature keys are kept apart by leaf index because only the sender of a new path needs
        // one.
        std::map<LeafIndex, Bytes> signers;
        for (const auto& lp : c.at("leaves_private")) {
            auto i = lp.at("index").get<LeafIndex>();
            NodeKeys keys;
            // Keys are stored by node index, not leaf index: leaf 3, for example, is node 6.
            keys.emplace(tree_math::leaf_node(i), Secret(hex(lp.at("encryption_priv"))));
            for (const auto& ps : lp.at("path_secrets")) {
                // A path secret is not a key itself. The node's secret is derived from it first,
                // and the key pair from that.
                auto kp = suite.derive_key_pair(suite.derive_secret(hex(ps.at("path_secret")), "node"));
                ASSERT_TRUE(kp.ok());
                auto node = ps.at("node").get<NodeIndex>();
                ASSERT_FALSE(tree.blank(node));
                // The derived public key must be the one in the tree, otherwise the private key
                // stored next would open nothing.
                EXPECT_EQ(kp->public_key, tree.encryption_key(node));
                keys.emplace(node, std::move(kp->private_key));
            }
            views[i] = std::move(keys);
            signers[i] = hex(lp.at("signature_priv"));
        }

        for (const auto& u : c.at("update_paths")) {
            auto sender = u.at("sender").get<LeafIndex>();
            SCOPED_TRACE(sender);
            auto path = decode<UpdatePath>(hex(u.at("update_path")));
            ASSERT_TRUE(path.ok()) << path.error().text;
            // Each update path starts from the same original tree, so the merge works on a copy.
            RatchetTree after = tree;
            auto merged = merge_path(suite, after, sender, *path);
            ASSERT_TRUE(merged.ok()) << merged.error().text;
            EXPECT_EQ(after.tree_hash(suite), hex(u.at("tree_hash_after")));
            // The context has to be computed after the merge; with the old tree hash the
            // ciphertexts would not open.
            Bytes ctx = context_for(after);
            for (const auto& [j, keys] : views) {
                // The path is encrypted to the other members, so the sender has nothing to
                // decrypt.
                if (j == sender) continue;
                auto rp = decrypt_path(suite, after, sender, j, *path, keys, ctx, {});
                ASSERT_TRUE(rp.ok()) << rp.error().text;
                // The expected secrets are indexed by receiver, since members meet the sender's
                // path at different ancestors.
                EXPECT_EQ(bytes(rp->path_secret_at_ancestor), hex(u.at("path_secrets")[j]));
                EXPECT_EQ(bytes(rp->commit_secret), hex(u.at("commit_secret")));
            }

            // Our own path from the same position is readable by every other member.
            RatchetTree mine = tree;
            // Alters mine in place, so encrypt_path and its context below already work on the new
            // tree.
            auto np = apply_new_path(suite, mine, sender, *tree.leaf(sender), signers[sender], group_id);
            ASSERT_TRUE(np.ok()) << np.error().text;
            auto up = encrypt_path(suite, mine, sender, *np, context_for(mine), {});
            ASSERT_TRUE(up.ok());
            EXPECT_TRUE(mine.parent_hashes_valid(suite));
            for (const auto& [j, keys] : views) {
                if (j == sender) continue;
                RatchetTree theirs = tree;
                ASSERT_TRUE(merge_path(suite, theirs, sender, *up).ok());
                // The receiver sees only public keys, yet must arrive at the same tree as the
                // sender, including parent hashes.
                EXPECT_EQ(theirs, mine);
                auto rp = decrypt_path(suite, theirs, sender, j, *up, keys, context_for(theirs), {});
                ASSERT_TRUE(rp.ok()) << rp.error().text;
                EXPECT_EQ(bytes(rp->commit_secret), bytes(np->commit_secret));
            }
        }
    }
    EXPECT_GT(ran, 0);
}

// After a bulk add no parent holds a key, so a commit encrypts to every other leaf. Spread over
// threads it must make exactly what one thread makes from the same draws, and stay readable.
TEST(TreeKem, ParallelPathIsTheSerialOneFromTheSameDraws) {
    constexpr LeafIndex kLeaves = 40;
    for (std::uint16_t id : {kSuiteX25519Aes128, kSuiteXWing}) {
        SCOPED_TRACE(id);
        auto suite = *CipherSuite::get(id);
        const auto [signer, keys, tree] = test::bulk_tree(suite, kLeaves);
        const Bytes group_id = wexa_base::to_bytes("g");
        RatchetTree mine = tree;
        auto np = apply_new_path(suite, mine, 0, *tree.leaf(0), signer.private_key, group_id);
        ASSERT_TRUE(np.ok()) << np.error().text;
        const Bytes context = wexa_base::to_bytes("provisional context");

        // Stands in for the random source: the first draw is all zeros, the second all ones, and
        // so on. A draw taken in a different order would therefore change the output. The counter
        // is held by reference so that the test can read the number of draws afterwards.
        auto counted = [](std::uint8_t& n) {
            return [&n](std::size_t size) { return Secret(Bytes(size, n++)); };
        };
        std::uint8_t serial_draws = 0, parallel_draws = 0;
        // The two calls differ only in the last value, SIZE_MAX for the serial run and 0 for the
        // parallel one. Each has its own counter, so both start from draw 0.
        auto serial = encrypt_path(suite, mine, 0, *np, context, {}, {counted(serial_draws), SIZE_MAX});
        auto parallel = encrypt_path(suite, mine, 0, *np, context, {}, {counted(parallel_draws), 0});
        ASSERT_TRUE(serial.ok() && parallel.ok());
        // One draw for each of the 39 other leaves, since no parent key can stand for several of
        // them.
        EXPECT_EQ(serial_draws, kLeaves - 1);
        EXPECT_EQ(parallel_draws, kLeaves - 1);
        // Equal bytes show that the ciphertexts were also placed in the same order, whichever
        // thread finished first.
        EXPECT_EQ(encode(*parallel), encode(*serial));

        // Samples the sender's neighbour, a leaf in the middle and the last one.
        for (LeafIndex j : {1u, 20u, kLeaves - 1}) {
            SCOPED_TRACE(j);
            RatchetTree theirs = tree;
            ASSERT_TRUE(merge_path(suite, theirs, 0, *parallel).ok());
            // A leaf key is all a member holds here, because the parents above it were blank
            // before the commit.
            NodeKeys own;
            own.emplace(tree_math::leaf_node(j), keys[j].private_key);
            auto rp = decrypt_path(suite, theirs, 0, j, *parallel, own, context, {});
            ASSERT_TRUE(rp.ok()) << rp.error().text;
            EXPECT_EQ(bytes(rp->commit_secret), bytes(np->commit_secret));
        }
    }
}

TEST(TreeOperations, Vectors) {
    int ran = 0;
    for (const auto& c : test::load_vectors("tree-operations.json")) {
        if (!test::runs_suite(c)) continue;
        SCOPED_TRACE(ran);
        ++ran;
        auto suite = *CipherSuite::get(c.at("cipher_suite").get<std::uint16_t>());
        auto tree = *RatchetTree::decode(hex(c.at("tree_before")));
        EXPECT_EQ(tree.tree_hash(suite), hex(c.at("tree_hash_before")));
        auto proposal = decode<Proposal>(hex(c.at("proposal")));
        ASSERT_TRUE(proposal.ok());
        auto sender = c.at("proposal_sender").get<LeafIndex>();
        if (const auto* a = std::get_if<Add>(&proposal->body)) {
            tree.add_leaf(a->key_package.leaf_node);
        } else if (const auto* u = std::get_if<Update>(&proposal->body)) {
            // An Update does not say which leaf it replaces; that is always the sender's own.
            tree.update_leaf(sender, u->leaf_node);
        } else {
            // std::get throws for any other proposal type, so a new kind of vector cannot pass
            // unnoticed. Blanking comes before truncation, which can drop the right half only once
            // its leaves are blank.
            tree.blank_leaf_and_path(std::get<Remove>(proposal->body).removed);
            tree.truncate();
        }
        EXPECT_EQ(test::to_hex(tree.encode()), test::to_hex(hex(c.at("tree_after"))));
        EXPECT_EQ(tree.tree_hash(suite), hex(c.at("tree_hash_after")));
    }
    EXPECT_GT(ran, 0);
}

TEST(Welcome, Vectors) {
    int ran = 0;
    for (const auto& c : test::load_vectors("welcome.json")) {
        if (!test::runs_suite(c)) continue;
        ++ran;
        auto suite = *CipherSuite::get(c.at("cipher_suite").get<std::uint16_t>());
        auto kp = decode<MlsMessage>(hex(c.at("key_package")));
        auto w = decode<MlsMessage>(hex(c.at("welcome")));
        ASSERT_TRUE(kp.ok() && w.ok());
        // The key package is needed as well as the init key, since a Welcome may carry secrets for
        // several newcomers and the right entry is found by the package's reference.
        auto opened =
            open_welcome(std::get<Welcome>(w->body), std::get<KeyPackage>(kp->body), hex(c.at("init_priv")));
        ASSERT_TRUE(opened.ok()) << opened.error().text;
        const GroupInfo& gi = opened->group_info;
        // Uses the signer key from the vector, so the group info is checked independently of the
        // tree.
        EXPECT_TRUE(suite.verify_with_label(hex(c.at("signer_pub")), "GroupInfoTBS", gi.to_be_signed(),
                                            gi.signature));
        auto ks =
            key_schedule_from_joiner(suite, opened->secrets.joiner_secret, {}, encode(gi.group_context));
        // The confirmation key comes from the joiner secret and the group context, so a matching
        // tag shows that both were recovered correctly.
        EXPECT_TRUE(suite.verify_mac(ks.epoch.confirmation_key, gi.group_context.confirmed_transcript_hash,
                                     gi.confirmation_tag));
    }
    EXPECT_GT(ran, 0);
}

}  // namespace
}  // namespace wexa_mls
