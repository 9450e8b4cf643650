// The secret tree of one epoch and its per-sender hash ratchets. Secrets are derived lazily from the
// encryption secret and deleted as soon as they are consumed; a receiver keeps at most `tolerance`
// keys of skipped generations and refuses to jump more than `max_forward` generations ahead.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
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

// A tree kept one entry a record: a node secret (its raw bytes) or a leaf's ratchets (encoded
// LeafRatchets), so that a message reads and writes only its sender's entry however many members
// have talked in the epoch.
enum class SecretKind : std::uint8_t { Node = 0, Leaf = 1 };
// One stored entry; nullopt when there is none.
using SecretReader = std::function<std::optional<Bytes>(SecretKind, std::uint32_t index)>;
// Every stored entry of the tree, in one pass.
using SecretScan = std::function<void(const std::function<void(SecretKind, std::uint32_t, ByteView)>&)>;
struct StoredSecrets {
    SecretReader read;
    SecretScan scan;
};
// What an entry became since the tree was read or last written: its record, or nullopt to erase it.
struct SecretChange {
    SecretKind kind = SecretKind::Node;
    std::uint32_t index = 0;
    std::optional<Bytes> value;
};
struct SecretTreeWrites {
    std::optional<Bytes> head;  // the tree's own record (its size), when it must be written
    std::vector<SecretChange> entries;
};

// What reading one received generation does to its sender's ratchets, worked out once: the key that
// opens the message and the leaf's state once that key is spent. Applied only after the message passed
// every check, to the tree it was worked out from.
struct RatchetStep {
    tree_math::LeafIndex leaf = 0;
    RatchetType type = RatchetType::Application;
    KeyNonce key;
    SenderRatchet after;  // the ratchet of `type`
    // A leaf not derived before consumes its nearest stored ancestor and leaves the siblings' secrets
    // and its other ratchet.
    std::optional<tree_math::NodeIndex> consumed;
    std::vector<std::pair<tree_math::NodeIndex, Secret>> siblings;
    SenderRatchet other;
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
    // The key of a received generation and what spending it changes, without changing the tree.
    Result<RatchetStep> step(const CipherSuite& suite, tree_math::LeafIndex leaf, RatchetType type,
                             std::uint32_t generation, const RatchetLimits& limits) const;
    void apply(RatchetStep step);
    // Deletes the key of a received generation once its message decrypted.
    Status consume(const CipherSuite& suite, tree_math::LeafIndex leaf, RatchetType type,
                   std::uint32_t generation, const RatchetLimits& limits);

    // Entries not in memory are read from `store` when first needed. A tree read from its record
    // holds the entries written inline (an older form, a staged or past epoch) and reads the rest.
    void attach(StoredSecrets store) { store_ = std::move(store); }
    // The records that bring the stored entries up to date with this tree, and forgetting that they
    // differ; afterwards the tree's record holds only its size.
    SecretTreeWrites take_writes();
    // The whole tree in memory, detached from its store.
    SecretTree whole() const;

    // The whole tree in one record, stored entries included.
    void tls_write(tls::Writer& w) const;
    bool tls_read(tls::Reader& r);

  private:
    // The leaf's ratchet of `type` as it is, or as it would be derived from the nearest stored
    // ancestor with what deriving it changes.
    Result<RatchetStep> derive_leaf(const CipherSuite& suite, tree_math::LeafIndex leaf,
                                    RatchetType type) const;
    // Derives the leaf's ratchets and stores them, deleting consumed node secrets.
    Status materialise(const CipherSuite& suite, tree_math::LeafIndex leaf);
    Status readable() const;
    void load_all() const;

    const Secret* node(tree_math::NodeIndex x) const;
    LeafRatchets* leaf(tree_math::LeafIndex i);
    const LeafRatchets* leaf(tree_math::LeafIndex i) const;

    // An epoch only ever touches the paths of its senders, so a big group's tree stays small. A node
    // or leaf mapped to nullopt is known to hold nothing (consumed, or absent from the store); one not
    // mapped at all is in the store, if there is one.
    std::uint32_t leaf_count_ = 0;
    mutable std::map<tree_math::NodeIndex, std::optional<Secret>> nodes_;
    mutable std::map<tree_math::LeafIndex, std::optional<LeafRatchets>> leaves_;
    std::set<tree_math::NodeIndex> changed_nodes_;
    std::set<tree_math::LeafIndex> changed_leaves_;
    bool head_changed_ = false;
    mutable bool unreadable_ = false;
    StoredSecrets store_;
};

// The key and nonce of a sender-data ciphertext.
struct SenderDataKey {
    Secret key;
    Secret nonce;
};
SenderDataKey sender_data_key(const CipherSuite& suite, ByteView sender_data_secret, ByteView ciphertext);

}  // namespace wexa_mls
