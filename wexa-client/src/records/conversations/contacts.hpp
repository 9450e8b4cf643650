// Other accounts whose devices this device has met: the MLS key each device showed first (trust on first
// use), a different key seen since and not yet accepted, and the user's verification mark.
//
// Only an attestation and the user change what a contact's keys are: the home's list of devices is
// not signed as a whole, so a device it leaves out keeps its pin (marked) until the user accepts that.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wexa-base/src/json_fields.hpp"

namespace wexa_client {

struct PinnedDevice {
    // base64 of the 32-byte MLS signature key; empty for a new device that waits for the user, whose
    // key is then in `changed_to`
    std::string mls_key;
    std::uint64_t first_seen = 0;  // Unix seconds
    std::optional<std::string> changed_to;
    bool unlisted = false;  // the home's last list of the account's devices left it out

    WEXA_JSON_OUT_OF_LINE(PinnedDevice);
    bool operator==(const PinnedDevice&) const = default;
};

// One change of a contact's devices that waits for the user, as the safety dialog shows it.
struct KeyChange {
    static constexpr std::string_view kNew = "new";
    static constexpr std::string_view kChanged = "changed";
    static constexpr std::string_view kUnlisted = "not listed";

    std::string device;
    std::string change;              // kNew, kChanged or kUnlisted
    std::optional<std::string> key;  // what the accept pins; none for kUnlisted

    WEXA_JSON_OUT_OF_LINE(KeyChange);
    bool operator==(const KeyChange&) const = default;
};

struct Contact {
    std::string account;
    std::map<std::string, PinnedDevice> devices;  // by device id
    bool verified = false;

    // Messages must wait while any device shows a key the user has not accepted, verified or not.
    bool blocked() const;

    // An attested key of one of the account's devices. A new device is pinned, or waits while the
    // contact is verified or already waits for the user; a pinned device showing another key waits
    // as a change; with `ask`, a new device waits too. False when the key waits for the user.
    bool meet(const std::string& device, const std::string& key, std::uint64_t now_s, bool ask = false);
    // The devices the home attests now: a pin it leaves out is marked, never dropped.
    void listed(const std::set<std::string>& attested);
    // What waits for the user, in device order.
    std::vector<KeyChange> changes() const;
    // The keys the safety number covers (base64, device order), now or once `changes()` are accepted.
    std::vector<std::string> safety_keys(bool accepted) const;
    // Applies the shown changes that still stand; anything that came later keeps waiting.
    void accept(const std::vector<KeyChange>& shown);

    WEXA_JSON_OUT_OF_LINE(Contact);
    bool operator==(const Contact&) const = default;
};

}  // namespace wexa_client
