// Base64 as the protocol carries every byte value, and the protocol clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/result.hpp"
#include "wexa-proto/src/error.hpp"

namespace wexa_proto {

// Standard padded base64 (RFC 4648 section 4).
std::string b64(wexa_base::ByteView bytes);
// Strict: canonical padding, standard alphabet only, no white space, zero unused bits;
// anything else is BadEncoding "base64".
wexa_base::Result<wexa_base::Bytes, Error> unb64(std::string_view text);

// Whole Unix seconds of the system clock (fraction dropped); 0 when the clock is set before 1970.
std::uint64_t now() noexcept;

}  // namespace wexa_proto
