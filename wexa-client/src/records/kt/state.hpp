// What the key-transparency checks keep between rounds, and the records of the log's lookup routes.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "wexa-base/src/json_fields.hpp"
#include "wexa-kt/src/log.hpp"
#include "wexa-proto/src/attestation.hpp"

namespace wexa_client::kt {

struct KtState {
    std::optional<wexa_kt::TreeHead> head;  // the last head accepted with the witness check
    std::uint64_t monitor_next = 0;
    std::set<std::string> known;    // auth keys of this account's devices the monitor knows
    std::set<std::string> checked;  // device ids whose attestation was found in the log
    std::uint64_t last_round = 0;   // Unix seconds
    bool monitor_started = false;

    WEXA_JSON_OUT_OF_LINE(KtState);
    static constexpr bool json_array_form = false;
    bool operator==(const KtState&) const = default;
};

// One entry of a leaves page.
struct LeafItem {
    std::uint64_t index{};
    wexa_proto::SignedAttestation attestation;

    WEXA_JSON_OUT_OF_LINE(LeafItem);
    static constexpr bool json_array_form = false;
    bool operator==(const LeafItem&) const = default;
};

// The answer of an index lookup.
struct IndexAnswer {
    std::uint64_t index{};

    WEXA_JSON_OUT_OF_LINE(IndexAnswer);
    static constexpr bool json_array_form = false;
    bool operator==(const IndexAnswer&) const = default;
};

// The log's lookup key of a leaf: base64 of SHA-256 of its leaf bytes, without the tree's leaf prefix.
std::string leaf_hash(const wexa_proto::SignedAttestation& attestation);

}  // namespace wexa_client::kt
