// A record of a team's log as stored and sent: the body text and its signature (log_records.hpp reads
// and checks them).
#pragma once

#include <string>

#include "wexa-base/src/json_fields.hpp"

namespace wexa_client::team_log {

struct SignedRecord {
    std::string body;  // the body's JSON text, byte for byte as signed
    std::string sig;   // base64 of the Ed25519 signature of signed_text(body)

    WEXA_JSON_OUT_OF_LINE(SignedRecord);
    bool operator==(const SignedRecord&) const = default;
};

}  // namespace wexa_client::team_log
