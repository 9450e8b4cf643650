// A member's leaf: keys, credential, capabilities and how the leaf came to be, signed by the member.
#pragma once

#include <cstdint>
#include <optional>

#include "wexa-mls/src/credential.hpp"
#include "wexa-mls/src/suite.hpp"

namespace wexa_mls {

enum class LeafNodeSource : std::uint8_t { KeyPackage = 1, Update = 2, Commit = 3 };

struct LeafNode {
    Bytes encryption_key;
    Bytes signature_key;
    Credential credential;
    Capabilities capabilities;
    LeafNodeSource source = LeafNodeSource::KeyPackage;
    Lifetime lifetime;  // with source KeyPackage
    Bytes parent_hash;  // with source Commit
    Extensions extensions;
    Bytes signature;

    // Everything the signature covers except the group binding.
    void write_content(tls::Writer& w) const;
    // LeafNodeTBS: the content plus group id and leaf index for update and commit leaves.
    Bytes to_be_signed(ByteView group_id, std::uint32_t leaf_index) const;

    void tls_write(tls::Writer& w) const;
    bool tls_read(tls::Reader& r);
    bool operator==(const LeafNode&) const = default;
};

// What a leaf is checked against where it appears.
struct LeafContext {
    LeafNodeSource source = LeafNodeSource::KeyPackage;
    ByteView group_id;                 // update and commit leaves
    std::uint32_t leaf_index = 0;      // update and commit leaves
    std::optional<std::uint64_t> now;  // key-package leaves: check the lifetime at this time
};

// Longest lifetime accepted for a key-package leaf (90 days).
inline constexpr std::uint64_t kMaxLeafLifetime = 90ull * 24 * 3600;

// Signs the leaf in place for its source and position.
Status sign_leaf_node(const CipherSuite& suite, LeafNode& leaf, ByteView signature_private_key,
                      ByteView group_id, std::uint32_t leaf_index);

// Key sizes, source, signature, the suite and credential type in the capabilities, extensions
// listed in the capabilities, and for key-package leaves the lifetime.
Status validate_leaf_node(const CipherSuite& suite, const LeafNode& leaf, const LeafContext& ctx);

}  // namespace wexa_mls
