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

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::required("b64", &Avatar::b64), j::required("ts", &Avatar::ts)};
    }
    bool operator==(const Avatar&) const = default;
};

struct ProfileState {
    std::optional<Avatar> mine;
    std::optional<std::string> from_home;  // base64 of the home's picture, until the front end takes it
    std::map<std::string, Avatar> others;
    std::map<std::string, std::string> announced;  // conversation to avatar digest at the last send
    std::uint64_t removed_at = 0;

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        using P = ProfileState;
        return std::tuple{j::lenient("mine", &P::mine), j::lenient("from_home", &P::from_home),
                          j::lenient("others", &P::others), j::lenient("announced", &P::announced),
                          j::lenient("removed_at", &P::removed_at)};
    }
    bool operator==(const ProfileState&) const = default;
};

}  // namespace wexa_client::profile
