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

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::required("mls_key", &PinnedDevice::mls_key),
                          j::required("first_seen", &PinnedDevice::first_seen),
                          j::optional("changed_to", &PinnedDevice::changed_to, j::Omit::never)};
    }
    bool operator==(const PinnedDevice&) const = default;
};

struct Contact {
    std::string account;
    std::map<std::string, PinnedDevice> devices;  // by device id
    bool verified = false;

    // Messages must wait while any device shows a key the user has not accepted, verified or not.
    bool blocked() const;

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::required("account", &Contact::account),
                          j::required("devices", &Contact::devices),
                          j::defaulted("verified", &Contact::verified)};
    }
    bool operator==(const Contact&) const = default;
};

}  // namespace wexa_client
