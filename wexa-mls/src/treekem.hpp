// TreeKEM: a committer's fresh path of keys, its encryption to the rest of the group, and on the
// receiving side merging the path into the tree and decrypting the part of it this member may know.
#pragma once

#include <functional>
#include <map>

#include "wexa-crypto/src/random.hpp"
#include "wexa-mls/src/proposal.hpp"
#include "wexa-mls/src/ratchet_tree.hpp"

namespace wexa_mls {

// Private keys of tree nodes this member holds (its leaf and parents above it), by node index.
using NodeKeys = std::map<NodeIndex, Secret>;

struct NewPath {
    std::vector<NodeIndex> nodes;      // the filtered direct path
    std::vector<Secret> path_secrets;  // one per node
    Secret commit_secret;
    NodeKeys keys;  // the committer's new private keys, leaf included
};

// Replaces the leaf's key and its filtered direct path with fresh keys, computes the parent hashes and
// signs the new leaf (source commit). `leaf` carries everything but the keys, parent hash and
// signature. The tree is changed in place.
Result<NewPath> apply_new_path(const CipherSuite& suite, RatchetTree& tree, LeafIndex index, LeafNode leaf,
                               ByteView signature_private_key, ByteView group_id);

// How encrypt_path gets its randomness and spreads its work. Each recipient's randomness is drawn in
// recipient order before any encryption, so the result is the same whether or not it runs in parallel.
struct PathEncryption {
    // The randomness of one encryption, `size` bytes.
    std::function<Secret(std::size_t size)> draw = [](std::size_t size) {
        return wexa_crypto::random_secret(size);
    };
    // Above this many recipients the encryptions run in parallel; below it the threads cost more than
    // they save.
    std::size_t parallel_above = 32;
};

// Encrypts each path secret to the resolution of the copath child, leaving out `excluded` leaves
// (members added by the same commit). `context` is the provisional GroupContext.
Result<UpdatePath> encrypt_path(const CipherSuite& suite, const RatchetTree& tree, LeafIndex index,
                                const NewPath& path, ByteView context, const std::vector<LeafIndex>& excluded,
                                const PathEncryption& how = {});

// Merges a received path into the tree after checking its shape, its keys' freshness and the new
// leaf's parent hash.
Status merge_path(const CipherSuite& suite, RatchetTree& tree, LeafIndex sender, const UpdatePath& path);

struct ReceivedPath {
    Secret commit_secret;
    NodeKeys keys;                   // private keys of the path nodes above this member
    Secret path_secret_at_ancestor;  // the secret of the lowest path node shared with this member
};

// Decrypts the path secret meant for this member (the tree already has the path merged) and
// checks every derived public key against the tree.
Result<ReceivedPath> decrypt_path(const CipherSuite& suite, const RatchetTree& tree, LeafIndex sender,
                                  LeafIndex self, const UpdatePath& path, const NodeKeys& own_keys,
                                  ByteView context, const std::vector<LeafIndex>& excluded);

// Private keys of the path nodes from `start` upwards, derived from the path secret of `start`,
// checked against the tree's public keys. Used by joiners with the path secret of a Welcome.
Result<NodeKeys> keys_from_path_secret(const CipherSuite& suite, const RatchetTree& tree, LeafIndex sender,
                                       NodeIndex start, ByteView path_secret,
                                       Secret* commit_secret = nullptr);

}  // namespace wexa_mls
