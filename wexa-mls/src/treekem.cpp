/*
 * Builds, encrypts, merges and decrypts the chain of path secrets behind a commit. The committer
 * runs apply_new_path, which puts the new public keys into the tree, and then encrypt_path, which
 * reads that updated tree. A receiver runs merge_path first and decrypt_path second, because the
 * derived keys are compared with those already merged. Both sides share node_key and
 * chain_parent_hashes, so they arrive at the same keys and hashes.
 */
#include "wexa-mls/src/treekem.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "wexa-base/src/runtime.hpp"

namespace wexa_mls {

namespace tm = tree_math;

namespace {

// The key pair comes from a "node" secret, while the chain itself advances with "path", so a
// node's private key does not reveal the next path secret.
Result<HpkeKeyPair> node_key(const CipherSuite& suite, ByteView path_secret) {
    return suite.derive_key_pair(suite.derive_secret(path_secret, "node"));
}

// Sets parent hashes down the filtered path of `index` and returns the hash the leaf must carry.
Bytes chain_parent_hashes(const CipherSuite& suite, RatchetTree& tree, LeafIndex index,
                          const std::vector<NodeIndex>& nodes) {
    if (nodes.empty()) return {};
    // Computed once is enough: the loop rewrites only ancestors of the leaf, and these lie outside
    // every sibling subtree s whose hash is needed.
    std::vector<Bytes> hashes = tree.tree_hashes(suite);
    NodeIndex leaf_x = tm::leaf_node(index);
    Bytes above;  // parent hash for the node below the current one
    // Runs from the top down. The highest node gets an empty parent hash, and each node must have
    // its own stored before parent_hash_of is called on it, since that hash feeds the one beneath.
    for (std::size_t j = nodes.size(); j-- > 0;) {
        NodeIndex p = nodes[j];
        ParentNode pn = *tree.parent(p);
        pn.parent_hash = above;
        tree.set_parent(p, pn);
        // The child of p on the side away from the leaf: for leaf node 0 and p = 3 the left child
        // 1 contains the leaf, so s is 5.
        NodeIndex s = tm::in_subtree(leaf_x, tm::left(p)) ? tm::right(p) : tm::left(p);
        above = tree.parent_hash_of(suite, p, s, hashes);
    }
    return above;
}

}  // namespace

Result<NewPath> apply_new_path(const CipherSuite& suite, RatchetTree& tree, LeafIndex index, LeafNode leaf,
                               ByteView signature_private_key, ByteView group_id) {
    NewPath out;
    // The leaf key is drawn on its own and is not part of the path secret chain.
    HpkeKeyPair leaf_key = suite.generate_key_pair();
    if (leaf_key.public_key.empty()) return fail(Errc::Crypto, "key generation failed");
    out.nodes = tree.filtered_direct_path(index);

    // Clears the whole direct path, not just the filtered one; nodes the filter dropped stay
    // blank.
    for (NodeIndex p : tm::direct_path(tm::leaf_node(index), tree.leaf_count())) tree.clear_node(p);

    Secret secret = wexa_crypto::SecretBuffer(suite.random(suite.hash_size()));
    for (std::size_t j = 0; j < out.nodes.size(); ++j) {
        // Each secret derives from the one below it, so a member given the secret of node j can
        // compute those above but not those beneath.
        if (j > 0) secret = suite.derive_secret(secret, "path");
        WEXA_TRY(HpkeKeyPair kp, node_key(suite, secret));
        tree.set_parent(out.nodes[j], ParentNode{kp.public_key, {}, {}});
        out.keys.emplace(out.nodes[j], std::move(kp.private_key));
        out.path_secrets.push_back(secret);
    }
    // One step past the last node. Three nodes use two "path" steps between them and a third for
    // the commit secret; with no nodes the drawn secret goes unused.
    out.commit_secret = out.nodes.empty() ? Secret(suite.hash_size()) : suite.derive_secret(secret, "path");

    leaf.encryption_key = leaf_key.public_key;
    leaf.source = LeafNodeSource::Commit;
    leaf.parent_hash = chain_parent_hashes(suite, tree, index, out.nodes);
    // Signed last because the signature covers the key, source and parent hash set just above.
    WEXA_TRY_VOID(sign_leaf_node(suite, leaf, signature_private_key, group_id, index));
    tree.set_leaf(index, std::move(leaf));
    out.keys.emplace(tm::leaf_node(index), std::move(leaf_key.private_key));
    return out;
}

Result<UpdatePath> encrypt_path(const CipherSuite& suite, const RatchetTree& tree, LeafIndex index,
                                const NewPath& path, ByteView context, const std::vector<LeafIndex>& excluded,
                                const PathEncryption& how) {
    UpdatePath up;
    up.leaf_node = *tree.leaf(index);
    // Everything an encryption needs is looked up here, so the parallel part reads no tree.
    struct Recipient {
        std::size_t node;  // in path.nodes
        // Points into the tree, which must stay unchanged until the encryptions are done.
        const Bytes* key;
        Secret seed;
    };
    std::vector<Recipient> recipients;
    NodeIndex leaf_x = tm::leaf_node(index);
    for (std::size_t j = 0; j < path.nodes.size(); ++j) {
        NodeIndex p = path.nodes[j];
        NodeIndex s = tm::in_subtree(leaf_x, tm::left(p)) ? tm::right(p) : tm::left(p);
        up.nodes.push_back(UpdatePathNode{tree.parent(p)->encryption_key, {}});
        for (NodeIndex r : tree.resolution(s, excluded))
            recipients.push_back({j, &tree.encryption_key(r), how.draw(suite.encryption_seed_size())});
    }

    // Sized up front so that each job writes only its own slot and needs no lock; optional lets a
    // slot exist before its result does.
    std::vector<std::optional<Result<HpkeCiphertext>>> sealed(recipients.size());
    auto seal = [&](std::size_t i) {
        const Recipient& r = recipients[i];
        sealed[i] =
            suite.encrypt_with_label(*r.key, "UpdatePathNode", context, path.path_secrets[r.node], r.seed);
    };
    // With the default limit, 32 recipients run in the plain loop and 33 in parallel.
    if (recipients.size() > how.parallel_above) {
        wexa_base::rt::parallel_for(recipients.size(), seal);
    } else {
        for (std::size_t i = 0; i < recipients.size(); ++i) seal(i);
    }
    // Recipients were gathered in resolution order, so ciphertext k of a node belongs to entry k
    // of its resolution. decrypt_path depends on this pairing.
    for (std::size_t i = 0; i < recipients.size(); ++i) {
        WEXA_TRY(HpkeCiphertext ct, std::move(*sealed[i]));
        up.nodes[recipients[i].node].encrypted_path_secret.push_back(std::move(ct));
    }
    return up;
}

Status merge_path(const CipherSuite& suite, RatchetTree& tree, LeafIndex sender, const UpdatePath& path) {
    std::vector<NodeIndex> nodes = tree.filtered_direct_path(sender);
    if (nodes.size() != path.nodes.size()) return fail(Errc::Invalid, "update path: wrong length");
    const LeafNode* old_leaf = tree.leaf(sender);
    if (!old_leaf) return fail(Errc::Invalid, "update path: sender leaf is blank");
    if (old_leaf->encryption_key == path.leaf_node.encryption_key)
        return fail(Errc::Invalid, "update path: leaf key not fresh");

    // No key of the path may already be in the tree.
    auto less = [](ByteView a, ByteView b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    };
    // Holds views of the tree's keys, so it must not be consulted once the nodes are cleared
    // below.
    std::set<ByteView, decltype(less)> existing(less);
    for (NodeIndex x = 0; x < tree.node_count(); ++x)
        if (!tree.blank(x)) existing.insert(tree.encryption_key(x));
    if (existing.count(path.leaf_node.encryption_key))
        return fail(Errc::Invalid, "update path: key already in tree");
    // Inserting while checking also rejects a key that occurs twice among the path's own nodes.
    for (const auto& n : path.nodes)
        if (!existing.insert(n.encryption_key).second)
            return fail(Errc::Invalid, "update path: key already in tree");

    for (NodeIndex p : tm::direct_path(tm::leaf_node(sender), tree.leaf_count())) tree.clear_node(p);
    for (std::size_t j = 0; j < nodes.size(); ++j)
        tree.set_parent(nodes[j], ParentNode{path.nodes[j].encryption_key, {}, {}});
    // The hashes cover the new public keys, so they can be computed and compared only after those
    // keys are in the tree.
    Bytes expected = chain_parent_hashes(suite, tree, sender, nodes);
    if (path.leaf_node.source != LeafNodeSource::Commit || path.leaf_node.parent_hash != expected)
        return fail(Errc::Invalid, "update path: parent hash");
    tree.set_leaf(sender, path.leaf_node);
    return {};
}

Result<NodeKeys> keys_from_path_secret(const CipherSuite& suite, const RatchetTree& tree, LeafIndex sender,
                                       NodeIndex start, ByteView path_secret, Secret* commit_secret) {
    std::vector<NodeIndex> nodes = tree.filtered_direct_path(sender);
    auto it = std::find(nodes.begin(), nodes.end(), start);
    if (it == nodes.end()) return fail(Errc::Invalid, "path secret for a node off the path");
    NodeKeys keys;
    Secret secret(path_secret);
    for (; it != nodes.end(); ++it) {
        // The given secret already belongs to `start`; the chain advances only for the nodes after
        // it.
        if (it != std::find(nodes.begin(), nodes.end(), start)) secret = suite.derive_secret(secret, "path");
        WEXA_TRY(HpkeKeyPair kp, node_key(suite, secret));
        const ParentNode* pn = tree.parent(*it);
        if (!pn || pn->encryption_key != kp.public_key)
            return fail(Errc::Invalid, "update path: derived key mismatch");
        keys.emplace(*it, std::move(kp.private_key));
    }
    // The secret is now that of the topmost path node, so one more step yields the committer's
    // commit_secret.
    if (commit_secret) *commit_secret = suite.derive_secret(secret, "path");
    return keys;
}

Result<ReceivedPath> decrypt_path(const CipherSuite& suite, const RatchetTree& tree, LeafIndex sender,
                                  LeafIndex self, const UpdatePath& path, const NodeKeys& own_keys,
                                  ByteView context, const std::vector<LeafIndex>& excluded) {
    std::vector<NodeIndex> nodes = tree.filtered_direct_path(sender);
    NodeIndex sender_x = tm::leaf_node(sender), self_x = tm::leaf_node(self);
    for (std::size_t j = 0; j < nodes.size(); ++j) {
        NodeIndex p = nodes[j];
        NodeIndex s = tm::in_subtree(sender_x, tm::left(p)) ? tm::right(p) : tm::left(p);
        // The sibling subtrees along a path are disjoint, so at most one path node passes this
        // test for a given member.
        if (!tm::in_subtree(self_x, s)) continue;
        std::vector<NodeIndex> res = tree.resolution(s, excluded);
        // Indexing by j relies on the length check in merge_path. The count also differs if
        // `excluded` is not the list the committer used.
        if (res.size() != path.nodes[j].encrypted_path_secret.size())
            return fail(Errc::Invalid, "update path: wrong number of ciphertexts");
        for (std::size_t k = 0; k < res.size(); ++k) {
            auto key = own_keys.find(res[k]);
            // The resolution also names nodes held by other members; the first one with a key in
            // own_keys is used.
            if (key == own_keys.end()) continue;
            const HpkeCiphertext& ct = path.nodes[j].encrypted_path_secret[k];
            WEXA_TRY(Secret secret, suite.decrypt_with_label(key->second, "UpdatePathNode", context,
                                                             ct.kem_output, ct.ciphertext));
            ReceivedPath out;
            WEXA_TRY(out.keys, keys_from_path_secret(suite, tree, sender, p, secret, &out.commit_secret));
            // Moved only after the key derivation above has read it.
            out.path_secret_at_ancestor = std::move(secret);
            return out;
        }
        return fail(Errc::State, "update path: no key to decrypt with");
    }
    // Reached when `self` is the sender, for example, since a leaf is never on the far side of its
    // own path.
    return fail(Errc::Invalid, "update path: member not below the path");
}

}  // namespace wexa_mls
