// The comparison code between this device and one contact, as the safety dialog shows it.
#pragma once

#include <string>
#include <vector>

#include "wexa-base/src/json_fields.hpp"

namespace wexa_client {

struct SafetyCode {
    std::vector<std::string> words;  // 18 words of the BIP-39 English list
    std::string digits;              // twelve groups of five digits

    WEXA_JSON_OUT_OF_LINE(SafetyCode);
    bool operator==(const SafetyCode&) const = default;
};

}  // namespace wexa_client
