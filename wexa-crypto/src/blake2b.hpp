// BLAKE2b with a 64-byte output and no key (libsodium's generic hash), one-shot and streaming.
#pragma once

#include <array>
#include <cstdint>

#include <sodium.h>

#include "wexa-base/src/bytes.hpp"

namespace wexa_crypto {

using Blake2b512Digest = std::array<std::uint8_t, 64>;

Blake2b512Digest blake2b512(wexa_base::ByteView data) noexcept;

class Blake2b512 {
  public:
    Blake2b512() noexcept;
    ~Blake2b512();
    Blake2b512(const Blake2b512&) = default;
    Blake2b512& operator=(const Blake2b512&) = default;
    Blake2b512& update(wexa_base::ByteView data) noexcept;
    // Leaves the object reset.
    Blake2b512Digest finish() noexcept;

  private:
    crypto_generichash_state state_;
};

}  // namespace wexa_crypto
