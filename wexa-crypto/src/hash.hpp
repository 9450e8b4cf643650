// SHA-2 hashes and HMAC-SHA256 (libsodium), plus the SHA-3 family from keccak.hpp.
#pragma once

#include <array>
#include <cstdint>

#include <sodium.h>

#include "wexa-base/src/bytes.hpp"
#include "wexa-crypto/src/keccak.hpp"

namespace wexa_crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha256Digest sha256(wexa_base::ByteView data) noexcept;
Sha512Digest sha512(wexa_base::ByteView data) noexcept;

// Streaming hashes. Copyable, so a running transcript hash can be forked; finish() leaves the object reset.
class Sha256 {
  public:
    Sha256() noexcept;
    ~Sha256();
    Sha256(const Sha256&) = default;
    Sha256& operator=(const Sha256&) = default;
    Sha256& update(wexa_base::ByteView data) noexcept;
    Sha256Digest finish() noexcept;

  private:
    crypto_hash_sha256_state state_;
};

class Sha512 {
  public:
    Sha512() noexcept;
    ~Sha512();
    Sha512(const Sha512&) = default;
    Sha512& operator=(const Sha512&) = default;
    Sha512& update(wexa_base::ByteView data) noexcept;
    Sha512Digest finish() noexcept;

  private:
    crypto_hash_sha512_state state_;
};

// HMAC-SHA256 with a key of any length (RFC 2104).
Sha256Digest hmac_sha256(wexa_base::ByteView key, wexa_base::ByteView message) noexcept;

}  // namespace wexa_crypto
