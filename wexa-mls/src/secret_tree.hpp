// The secret tree of one epoch and its per-sender hash ratchets. Secrets are derived lazily from the
// encryption secret and deleted as soon as they are consumed; a receiver keeps at most `tolerance`
// keys of skipped generations and refuses to jump more than `max_forward` generations ahead.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "wexa-mls/src/suite.hpp"
#include "wexa-mls/src/tree_math.hpp"

namespace wexa_mls {

enum class RatchetType : std::uint8_t { Handshake = 0, Application = 1 };

struct KeyNonce {
    std::uint32_t generation = 0;
    Secret key;
    Secret nonce;
    WEXA_TLS_FIELDS(generation, key, nonce)
};

struct SenderRatchet {
    std::uint32_t next_generation = 0;
    Secret secret;               // ratchet secret of next_generation
    std::vector<KeyNonce> kept;  // skipped generations still decryptable, ascending
    WEXA_TLS_FIELDS(next_generation, secret, kept)
};

struct LeafRatchets {
    SenderRatchet handshake;
    SenderRatchet application;
    WEXA_TLS_FIELDS(handshake, application)
};

struct RatchetLimits {
    std::uint32_t tolerance = 5;
    std::uint32_t max_forward = 1000;
};

class SecretTree {
  public:
    SecretTree() = default;
    SecretTree(const CipherSuite& suite, ByteView encryption_secret, std::uint32_t leaf_count);

    std::uint32_t leaf_count() const { return leaf_count_; }

    // The next key of the leaf's own ratchet; consumes it.
    Result<KeyNonce> next_for_sending(const CipherSuite& suite, tree_math::LeafIndex leaf, RatchetType type);
    // The key of a received generation, without changing the tree.
    Result<KeyNonce> key_for(const CipherSuite& suite, tree_math::LeafIndex leaf, RatchetType type,
                             std::uint32_t generation, const RatchetLimits& limits) const;
    // Deletes the key of a received generation once its message decrypted.
    Status consume(const CipherSuite& suite, tree_math::LeafIndex leaf, RatchetType type,
                   std::uint32_t generation, const RatchetLimits& limits);

    void tls_write(tls::Writer& w) const;
    bool tls_read(tls::Reader& r);

  private:
    // The leaf's ratchets as they are, or as they would be derived from the nearest stored ancestor.
    Result<LeafRatchets> ratchets(const CipherSuite& suite, tree_math::LeafIndex leaf) const;
    // Derives the leaf's ratchets and stores them, deleting consumed node secrets.
    Status materialise(const CipherSuite& suite, tree_math::LeafIndex leaf);

    const Secret* node(tree_math::NodeIndex x) const;
    LeafRatchets* leaf(tree_math::LeafIndex i);
    const LeafRatchets* leaf(tree_math::LeafIndex i) const;

    // Sparse and ascending by index: an epoch only ever touches the paths of its senders, so a big
    // group's tree stays small in memory and in storage.
    std::uint32_t leaf_count_ = 0;
    std::vector<std::pair<tree_math::NodeIndex, Secret>> nodes_;         // node secrets not yet consumed
    std::vector<std::pair<tree_math::LeafIndex, LeafRatchets>> leaves_;  // ratchets of materialised leaves
};

// The key and nonce of a sender-data ciphertext.
struct SenderDataKey {
    Secret key;
    Secret nonce;
};
SenderDataKey sender_data_key(const CipherSuite& suite, ByteView sender_data_secret, ByteView ciphertext);

}  // namespace wexa_mls
