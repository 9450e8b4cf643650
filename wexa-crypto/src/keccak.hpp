// Keccak-f[1600] sponge: SHA3-256, SHA3-512, SHAKE128 and SHAKE256 (FIPS 202).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "wexa-base/src/bytes.hpp"

namespace wexa_crypto {

// The permutation itself, on 25 little-endian lanes.
void keccak_f1600(std::array<std::uint64_t, 25>& state) noexcept;

// A sponge with a fixed rate (bytes) and domain-separation suffix. Absorb any number of times, then squeeze
// any number of times; the output stream does not depend on how absorb and squeeze calls are split. Absorbing
// after the first squeeze is a programming error (asserted).
template <std::size_t Rate, std::uint8_t Suffix>
class KeccakSponge {
  public:
    static constexpr std::size_t rate = Rate;

    KeccakSponge() = default;
    KeccakSponge(const KeccakSponge&) = default;
    KeccakSponge& operator=(const KeccakSponge&) = default;
    ~KeccakSponge() { wipe(); }

    void absorb(wexa_base::ByteView data) noexcept;
    void squeeze(std::span<std::uint8_t> out) noexcept;
    // Back to the empty state, wiping what was absorbed.
    void reset() noexcept;

  private:
    void finish() noexcept;
    void wipe() noexcept;

    std::array<std::uint64_t, 25> state_{};
    std::size_t pos_ = 0;  // byte offset within the current block
    bool squeezing_ = false;
};

using Shake128 = KeccakSponge<168, 0x1F>;
using Shake256 = KeccakSponge<136, 0x1F>;
using Sha3_256 = KeccakSponge<136, 0x06>;  // squeeze exactly 32 bytes
using Sha3_512 = KeccakSponge<72, 0x06>;   // squeeze exactly 64 bytes

extern template class KeccakSponge<168, 0x1F>;
extern template class KeccakSponge<136, 0x1F>;
extern template class KeccakSponge<136, 0x06>;
extern template class KeccakSponge<72, 0x06>;

std::array<std::uint8_t, 32> sha3_256(wexa_base::ByteView data) noexcept;
std::array<std::uint8_t, 64> sha3_512(wexa_base::ByteView data) noexcept;
wexa_base::Bytes shake128(wexa_base::ByteView data, std::size_t out_len);
wexa_base::Bytes shake256(wexa_base::ByteView data, std::size_t out_len);

}  // namespace wexa_crypto
