// A Welcome whose delivery failed after its commit was merged: kept until a later round delivers it;
// a text held back until its sender's changed keys are accepted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wexa-base/src/json_fields.hpp"

namespace wexa_client::rich {

struct LostWelcome {
    std::string conversation;
    std::vector<std::string> to;  // the devices the Welcome adds
    std::string welcome;          // base64
    std::uint64_t since = 0;      // Unix ms of the first failed send
    std::uint32_t tries = 0;

    WEXA_JSON_OUT_OF_LINE(LostWelcome);
    bool operator==(const LostWelcome&) const = default;
};

// A text from a contact whose keys changed, kept unread until the user accepts the change.
struct HeldText {
    std::string from;      // the sending device
    std::string payload;   // base64 of the decrypted payload
    std::uint64_t at = 0;  // Unix ms of its arrival

    WEXA_JSON_OUT_OF_LINE(HeldText);
    bool operator==(const HeldText&) const = default;
};

}  // namespace wexa_client::rich
