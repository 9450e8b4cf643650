// A ratchet tree as one commit adding everyone leaves it: leaves with fresh keys, one signer for all,
// and no parent holding a key, so that a commit from leaf 0 encrypts to every other leaf.
#pragma once

#include <string>
#include <vector>

#include "wexa-mls/src/ratchet_tree.hpp"

namespace wexa_mls::test {

struct BulkTree {
    SignatureKeyPair signer;
    std::vector<HpkeKeyPair> keys;  // by leaf
    RatchetTree tree;
};

inline BulkTree bulk_tree(const CipherSuite& suite, LeafIndex leaves) {
    BulkTree out{suite.generate_signature_key(), {}, {}};
    for (LeafIndex i = 0; i < leaves; ++i) {
        out.keys.push_back(suite.generate_key_pair());
        LeafNode leaf;
        leaf.encryption_key = out.keys.back().public_key;
        leaf.signature_key = out.signer.public_key;
        leaf.credential = Credential::basic(wexa_base::to_bytes("m" + std::to_string(i)));
        if (i == 0) {
            out.tree = RatchetTree(std::move(leaf));
        } else {
            out.tree.add_leaf(std::move(leaf));
        }
    }
    return out;
}

}  // namespace wexa_mls::test
