// What this device has registered for sealed delivery.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "wexa-base/src/json_fields.hpp"

namespace wexa_client::sealed {

struct SealedState {
    // Conversation id to the epoch of this device's own capability and that capability's hash.
    std::map<std::string, std::pair<std::uint64_t, std::string>> current;
    std::map<std::string, std::string> previous;  // the hash `current` held before its last change
    std::string registered;  // base64 SHA-256 of the capability list the server last accepted

    WEXA_JSON_OUT_OF_LINE(SealedState);
    bool operator==(const SealedState&) const = default;
};

}  // namespace wexa_client::sealed
