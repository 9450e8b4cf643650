// The key-transparency log as the client sees it: leaves, tree heads, the bytes witnesses sign, the wire
// records of the log and the two proof checks. Pure functions of their arguments.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/json_fields.hpp"
#include "wexa-base/src/result.hpp"
#include "wexa-proto/src/attestation.hpp"

namespace wexa_kt {

// Named only in the results below (error.hpp).
class Error;

using Hash = std::array<std::uint8_t, 32>;

// The largest tree the log may hold.
inline constexpr std::uint64_t kMaxTreeSize = std::uint64_t{1} << 48;

// SHA-256(0x00 || leaf bytes) and SHA-256(0x01 || left || right).
Hash leaf_hash(wexa_base::ByteView leaf_bytes) noexcept;
Hash node_hash(const Hash& left, const Hash& right) noexcept;

// The bare proof walks over hashes: an audit path of leaf `index` in a tree of `size` leaves, and the
// nodes proving a tree of `old_size` leaves a prefix of one of `new_size` (0 < old_size < new_size).
bool inclusion_holds(const Hash& leaf, std::uint64_t index, std::uint64_t size, const std::vector<Hash>& path,
                     const Hash& root) noexcept;
bool consistency_holds(std::uint64_t old_size, const Hash& old_root, std::uint64_t new_size,
                       const Hash& new_root, std::vector<Hash> path);

struct Leaf {
    wexa_proto::SignedAttestation attestation;

    // Compact {"body","kid","sig"} with the log's own escaping; the leaf hash depends on these bytes exactly.
    std::string bytes() const;
    Hash hash() const;
    // Signature and home checks of the attestation, its validity judged at its own issue time, so an entry
    // that has expired since still verifies.
    wexa_base::Result<wexa_proto::Attestation, Error> verify(const wexa_proto::HomeKeys& keys) const;
};

struct TreeHead {
    std::uint64_t size{};
    std::string root;  // base64 of 32 bytes, kept as received

    // "WEXA-KT-TREEHEAD-v1", 0x00, size (8 bytes big-endian), root: 60 bytes.
    wexa_base::Result<wexa_base::Bytes, Error> to_signed_bytes() const;
    // The decoded root with the size, after the same checks.
    wexa_base::Result<std::pair<Hash, std::uint64_t>, Error> root_hash() const;

    static constexpr bool json_array_form = false;
    WEXA_JSON_OUT_OF_LINE(TreeHead);
    bool operator==(const TreeHead&) const = default;
};

struct Cosignature {
    std::string witness;  // key id
    std::uint64_t timestamp{};
    std::string sig;  // base64 of 64 bytes

    static constexpr bool json_array_form = false;
    WEXA_JSON_OUT_OF_LINE(Cosignature);
    bool operator==(const Cosignature&) const = default;
};

struct CosignedTreeHead {
    TreeHead head;
    std::vector<Cosignature> cosignatures;

    static constexpr bool json_array_form = false;
    WEXA_JSON_OUT_OF_LINE(CosignedTreeHead);
    bool operator==(const CosignedTreeHead&) const = default;
};

struct InclusionBundle {
    std::uint64_t index{};
    std::string proof;  // base64 of the audit path

    static constexpr bool json_array_form = false;
    WEXA_JSON_OUT_OF_LINE(InclusionBundle);
    bool operator==(const InclusionBundle&) const = default;
};

struct ConsistencyBundle {
    std::uint64_t old_size{};
    std::uint64_t new_size{};
    std::string proof;  // base64 of the consistency nodes

    static constexpr bool json_array_form = false;
    WEXA_JSON_OUT_OF_LINE(ConsistencyBundle);
    bool operator==(const ConsistencyBundle&) const = default;
};

// "WEXA-KT-COSIGN-v1", 0x00, timestamp (8 bytes big-endian), the tree-head bytes: 86 bytes.
wexa_base::Result<wexa_base::Bytes, Error> cosign_bytes(const TreeHead& head, std::uint64_t timestamp);

wexa_base::Result<void, Error> verify_inclusion(const TreeHead& head, const Leaf& leaf,
                                                const InclusionBundle& bundle);
wexa_base::Result<void, Error> verify_consistency(const TreeHead& old_head, const TreeHead& new_head,
                                                  const ConsistencyBundle& bundle);

}  // namespace wexa_kt
