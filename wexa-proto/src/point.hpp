// Whether 32 bytes are the encoding of a point on edwards25519 (RFC 8032 section 5.1.3). The signature
// check itself accepts any key its decoding accepts; this is the separate validity check of a published
// or attested key.
#pragma once

#include "wexa-base/src/bytes.hpp"

namespace wexa_proto {

// False for any length other than 32.
bool is_ed25519_point(wexa_base::ByteView encoded) noexcept;

}  // namespace wexa_proto
