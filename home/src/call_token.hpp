// Access tokens for the conferencing server: a JWT signed HS256 with the API key's secret, granting
// one identity the joining of one room.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wexa-base/src/result.hpp"

namespace wexa_home {

struct CallGrant {
    std::string key;       // the API key, the token's issuer
    std::string identity;  // the participant
    std::string room;
    bool create = false;    // may create the room
    std::uint64_t nbf = 0;  // Unix seconds
    std::uint64_t exp = 0;
};

std::string mint_call_token(const CallGrant& grant, std::string_view secret);

// The token's claims as JSON text once its header and signature check out with `secret`.
wexa_base::Result<std::string> read_call_token(std::string_view token, std::string_view secret);

}  // namespace wexa_home
