// Accounts ("user@home") and device ids ("user@home/device"). An identity is valid exactly as given or
// not at all: nothing here trims, lower-cases or otherwise repairs its input.
#pragma once

#include <string>
#include <string_view>

#include "wexa-base/src/result.hpp"
#include "wexa-proto/src/error.hpp"

namespace wexa_proto {

inline constexpr std::size_t kMaxPartBytes = 128;

// 1 to 128 UTF-8 bytes of well-formed UTF-8 without white space, control characters, "/" or "@".
bool valid_part(std::string_view text) noexcept;
// A part that also contains a ".", neither starts nor ends with one, and has no ASCII capital.
bool valid_home(std::string_view text) noexcept;

// Views into the parsed text.
struct AccountParts {
    std::string_view user;
    std::string_view home;
};
struct DeviceParts {
    std::string_view user;
    std::string_view home;
    std::string_view device;
};

// Both fail with InvalidIdentity carrying the whole input.
wexa_base::Result<AccountParts, Error> parse_account(std::string_view text);
wexa_base::Result<DeviceParts, Error> parse_device(std::string_view text);

// "user@home" of a device id, or parse_device's error.
wexa_base::Result<std::string, Error> account_of(std::string_view device_id);

}  // namespace wexa_proto
