// What the key-transparency checks keep between rounds.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "wexa-base/src/json_fields.hpp"

namespace wexa_client::kt {

struct KtState {
    // The last tree head accepted with the witness check, kept as the log sent it until the log's own
    // record type reads it.
    std::optional<wexa_base::json::Value> head;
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
    bool operator==(const KtState&) const = default;
};

}  // namespace wexa_client::kt
