// HKDF with SHA-256 (RFC 5869).
#pragma once

#include <cstddef>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/result.hpp"
#include "wexa-crypto/src/error.hpp"
#include "wexa-crypto/src/secret.hpp"

namespace wexa_crypto {

inline constexpr std::size_t kHkdfSha256Size = 32;
inline constexpr std::size_t kHkdfSha256MaxOutput = 255 * kHkdfSha256Size;

// PRK = HMAC-SHA256(salt, ikm); an empty salt means 32 zero bytes, as the RFC says.
SecretBuffer hkdf_extract(wexa_base::ByteView salt, wexa_base::ByteView ikm);
// Fails with Error::BadKeyLength for a PRK shorter than 32 bytes and Error::BadOutputLength above 8160 bytes.
wexa_base::Result<SecretBuffer, Error> hkdf_expand(wexa_base::ByteView prk, wexa_base::ByteView info,
                                                   std::size_t length);

}  // namespace wexa_crypto
