// Wiping the texts and parsed records that carried a secret, before they are released.
#pragma once

#include <string>

#include "wexa-base/src/json_value.hpp"

namespace wexa_crypto {

// The whole allocation of a text (up to its capacity, so nothing is reallocated), then emptied.
void wipe(std::string& text) noexcept;

// Every string value (keys are names, not secrets).
void wipe_strings(wexa_base::json::Value& v) noexcept;

}  // namespace wexa_crypto
