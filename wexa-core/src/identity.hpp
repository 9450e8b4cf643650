// The device id check of the MLS layer and the display fingerprint of a key.
#pragma once

#include <string>
#include <string_view>

#include "wexa-base/src/bytes.hpp"
#include "wexa-core/src/error.hpp"

namespace wexa_core {

// Views into the checked text.
struct IdentityParts {
    std::string_view user;
    std::string_view home;
    std::string_view device;
};

// "user@home/device". Unlike the protocol layer's device rule, a home that begins or ends with a dot
// passes, since credentials made under that rule must keep working. Fails with InvalidIdentity
// carrying the whole text.
Result<IdentityParts> parse_identity(std::string_view text);

// The first 16 bytes in lower-case hex, four digits to a group, groups joined by single spaces.
std::string fingerprint(wexa_base::ByteView key);

// Credential content as text; invalid UTF-8 sequences become U+FFFD.
std::string identity_text(wexa_base::ByteView content);

}  // namespace wexa_core
