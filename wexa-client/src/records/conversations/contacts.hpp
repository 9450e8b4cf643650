// Other accounts whose devices this device has met: the MLS key each device showed first (trust on first
// use), a different key seen since and not yet accepted, and the user's verification mark.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "wexa-base/src/json_fields.hpp"

namespace wexa_client {

struct PinnedDevice {
    std::string mls_key;           // base64 of the 32-byte MLS signature key
    std::uint64_t first_seen = 0;  // Unix seconds
    std::optional<std::string> changed_to;

    WEXA_JSON_OUT_OF_LINE(PinnedDevice);
    bool operator==(const PinnedDevice&) const = default;
};

struct Contact {
    std::string account;
    std::map<std::string, PinnedDevice> devices;  // by device id
    bool verified = false;

    // Messages must wait while any device shows a key the user has not accepted, verified or not.
    bool blocked() const;

    WEXA_JSON_OUT_OF_LINE(Contact);
    bool operator==(const Contact&) const = default;
};

}  // namespace wexa_client
