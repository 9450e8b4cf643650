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

// Four states side by side: lane i of state k is lanes[i][k]. One call permutes all four, with AVX2
// where the CPU has it.
struct alignas(32) KeccakX4State {
    std::uint64_t lanes[25][4];
};
void keccak_f1600_x4(KeccakX4State& state) noexcept;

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

// Four sponges of one kind run together: each absorbs its own input (all four of one length) at
// construction, then they are squeezed a whole block at a time. Each output stream is the one its own
// KeccakSponge would give.
template <std::size_t Rate, std::uint8_t Suffix>
class KeccakX4 {
  public:
    static constexpr std::size_t rate = Rate;

    explicit KeccakX4(const std::array<wexa_base::ByteView, 4>& in) noexcept;
    KeccakX4(const KeccakX4&) = delete;
    KeccakX4& operator=(const KeccakX4&) = delete;
    ~KeccakX4();

    // The next `blocks` blocks of each stream into out[k], which holds blocks * Rate bytes.
    void squeeze_blocks(const std::array<std::uint8_t*, 4>& out, std::size_t blocks) noexcept;

  private:
    KeccakX4State state_{};
    bool fresh_ = true;  // the state holds a block not yet squeezed
};

using Shake128 = KeccakSponge<168, 0x1F>;
using Shake256 = KeccakSponge<136, 0x1F>;
using Sha3_256 = KeccakSponge<136, 0x06>;  // squeeze exactly 32 bytes
using Sha3_512 = KeccakSponge<72, 0x06>;   // squeeze exactly 64 bytes

extern template class KeccakSponge<168, 0x1F>;
extern template class KeccakSponge<136, 0x1F>;
extern template class KeccakSponge<136, 0x06>;
extern template class KeccakSponge<72, 0x06>;

using Shake128X4 = KeccakX4<168, 0x1F>;
using Shake256X4 = KeccakX4<136, 0x1F>;
extern template class KeccakX4<168, 0x1F>;
extern template class KeccakX4<136, 0x1F>;

std::array<std::uint8_t, 32> sha3_256(wexa_base::ByteView data) noexcept;
std::array<std::uint8_t, 64> sha3_512(wexa_base::ByteView data) noexcept;
wexa_base::Bytes shake128(wexa_base::ByteView data, std::size_t out_len);
wexa_base::Bytes shake256(wexa_base::ByteView data, std::size_t out_len);

}  // namespace wexa_crypto
