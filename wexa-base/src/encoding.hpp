// Text encodings of bytes: standard padded base64 and lower-case hex.
#pragma once

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/result.hpp"

#include <string>
#include <string_view>

namespace wexa_base {

// Standard alphabet, "=" padding.
std::string b64(ByteView data);
// Strict: the length must be a multiple of four with exactly the padding needed, only alphabet characters,
// and the bits below the last character zero.
Result<Bytes> unb64(std::string_view text);

// Lower-case hex.
std::string hex(ByteView data);
// Upper and lower case accepted; an odd length or another character fails.
Result<Bytes> unhex(std::string_view text);

}  // namespace wexa_base
