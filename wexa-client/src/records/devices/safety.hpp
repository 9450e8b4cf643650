// The comparison code between this device and one contact, as the safety dialog shows it: with changes
// waiting, the code they make once accepted, so the user compares before anything is accepted.
#pragma once

#include <string>
#include <vector>

#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/records/conversations/contacts.hpp"

namespace wexa_client {

struct SafetyCode {
    std::vector<std::string> words;  // 18 words of the BIP-39 English list
    std::string digits;              // twelve groups of five digits
    std::vector<KeyChange> changes;  // what the accept applies

    WEXA_JSON_OUT_OF_LINE(SafetyCode);
    bool operator==(const SafetyCode&) const = default;
};

}  // namespace wexa_client
