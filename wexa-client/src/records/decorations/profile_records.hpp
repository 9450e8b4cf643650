// Profile pictures: this account's, other accounts', and the one the home offered at sign-in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "wexa-base/src/json_fields.hpp"

namespace wexa_client::profile {

struct Avatar {
    std::string b64;
    std::uint64_t ts = 0;  // Unix ms

    WEXA_JSON_OUT_OF_LINE(Avatar);
    bool operator==(const Avatar&) const = default;
};

struct ProfileState {
    std::optional<Avatar> mine;
    std::optional<std::string> from_home;  // base64 of the home's picture, until the front end takes it
    std::map<std::string, Avatar> others;
    std::map<std::string, std::string> announced;  // conversation to avatar digest at the last send
    std::uint64_t removed_at = 0;

    WEXA_JSON_OUT_OF_LINE(ProfileState);
    bool operator==(const ProfileState&) const = default;
};

}  // namespace wexa_client::profile
