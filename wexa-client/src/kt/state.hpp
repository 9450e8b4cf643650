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

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::optional("head", &KtState::head, j::Omit::never),
                          j::defaulted("monitor_next", &KtState::monitor_next),
                          j::defaulted("known", &KtState::known),
                          j::defaulted("checked", &KtState::checked),
                          j::defaulted("last_round", &KtState::last_round),
                          j::defaulted("monitor_started", &KtState::monitor_started)};
    }
    static constexpr bool json_array_form = false;
    bool operator==(const KtState&) const = default;
};

// One entry of a leaves page.
struct LeafItem {
    std::uint64_t index{};
    wexa_proto::SignedAttestation attestation;

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::required("index", &LeafItem::index),
                          j::required("attestation", &LeafItem::attestation)};
    }
    static constexpr bool json_array_form = false;
    bool operator==(const LeafItem&) const = default;
};

// The answer of an index lookup.
struct IndexAnswer {
    std::uint64_t index{};

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::required("index", &IndexAnswer::index)};
    }
    static constexpr bool json_array_form = false;
    bool operator==(const IndexAnswer&) const = default;
};

// The log's lookup key of a leaf: base64 of SHA-256 of its leaf bytes, without the tree's leaf prefix.
std::string leaf_hash(const wexa_proto::SignedAttestation& attestation);

}  // namespace wexa_client::kt
