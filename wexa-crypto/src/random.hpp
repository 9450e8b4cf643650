// The one source of randomness: the operating system's CSPRNG (through libsodium).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "wexa-base/src/bytes.hpp"
#include "wexa-crypto/src/secret.hpp"

namespace wexa_crypto {

void random_bytes(std::span<std::uint8_t> out) noexcept;
wexa_base::Bytes random(std::size_t size);
SecretBuffer random_secret(std::size_t size);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() noexcept {
    std::array<std::uint8_t, N> out;
    random_bytes(out);
    return out;
}

}  // namespace wexa_crypto
