#include "wexa-crypto/src/keccak.hpp"

#include <cassert>
#include <cstring>

#include "wexa-crypto/src/cpu.hpp"

namespace wexa_crypto {
namespace {

// Tables derived at compile time from the step-mapping definitions, so no constant is typed in by hand.
constexpr int lane(int x, int y) {
    return x + 5 * y;
}

// rc(t): the LFSR bit that feeds the round constants.
constexpr bool rc_bit(int t) {
    if (t % 255 == 0) return true;
    unsigned r = 1;
    for (int i = 1; i <= t % 255; ++i) {
        r <<= 1;
        if (r & 0x100) r ^= 0x171;
    }
    return (r & 1) != 0;
}

constexpr std::array<std::uint64_t, 24> make_round_constants() {
    std::array<std::uint64_t, 24> rc{};
    for (int i = 0; i < 24; ++i)
        for (int j = 0; j <= 6; ++j)
            if (rc_bit(j + 7 * i)) rc[i] |= std::uint64_t{1} << ((1 << j) - 1);
    return rc;
}

// rho offsets per lane index.
constexpr std::array<int, 25> make_rho() {
    std::array<int, 25> r{};
    int x = 1, y = 0;
    for (int t = 0; t < 24; ++t) {
        r[lane(x, y)] = ((t + 1) * (t + 2) / 2) % 64;
        int nx = y, ny = (2 * x + 3 * y) % 5;
        x = nx;
        y = ny;
    }
    return r;
}

// pi: destination lane (x, y) takes source lane ((x + 3y) mod 5, x).
constexpr std::array<int, 25> make_pi_source() {
    std::array<int, 25> s{};
    for (int x = 0; x < 5; ++x)
        for (int y = 0; y < 5; ++y) s[lane(x, y)] = lane((x + 3 * y) % 5, x);
    return s;
}

constexpr auto kRoundConstants = make_round_constants();
constexpr auto kRho = make_rho();
constexpr auto kPiSource = make_pi_source();
static_assert(kRoundConstants[0] == 1 && kRoundConstants[23] == 0x8000000080008008ULL);

// In place, on a 64-bit lane or on GCC's vector of four, whose shifts and logic act lane by lane (by
// reference: a vector passed by value outside AVX2 code would change the calling convention).
template <class Lane>
[[gnu::always_inline]] inline void rotl(Lane& v, int n) {
    if (n != 0) v = (v << n) | (v >> (64 - n));
}

inline std::uint64_t load64le(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

inline void store64le(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

namespace {

// One round from `in` to `out`. Rho, pi and chi are done one output row at a time, so only five
// temporaries are live; fully unrolled, every index is a constant. Lane is one state's 64-bit lane or
// the same lane of four states.
template <class Lane>
[[gnu::always_inline]] inline void keccak_round(const Lane* in, Lane* out, std::uint64_t rc) {
    Lane c[5], d[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = in[x] ^ in[x + 5] ^ in[x + 10] ^ in[x + 15] ^ in[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
        d[x] = c[(x + 1) % 5];
        rotl(d[x], 1);
        d[x] ^= c[(x + 4) % 5];
    }
#pragma GCC unroll 5
    for (int y = 0; y < 5; ++y) {
        Lane b[5];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) {
            const int src = kPiSource[lane(x, y)];
            b[x] = in[src] ^ d[src % 5];
            rotl(b[x], kRho[src]);
        }
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) out[lane(x, y)] = b[x] ^ (~b[(x + 1) % 5] & b[(x + 2) % 5]);
    }
    out[0] ^= rc;
}

template <class Lane>
[[gnu::always_inline]] inline void keccak_rounds(Lane* a) {
    Lane e[25];
    for (int round = 0; round < 24; round += 2) {
        keccak_round(a, e, kRoundConstants[round]);
        keccak_round(e, a, kRoundConstants[round + 1]);
    }
}

// The same code where the CPU has BMI (and-not) and BMI2 (rotate without flags).
#if WEXA_HAVE_AVX2_PATH
WEXA_AVX2 void keccak_f1600_bmi(std::uint64_t* a) noexcept {
    keccak_rounds(a);
}

using Lanes4 = std::uint64_t __attribute__((vector_size(32)));

WEXA_AVX2 void keccak_f1600_x4_avx2(KeccakX4State& state) noexcept {
    Lanes4 a[25];
    for (int i = 0; i < 25; ++i) std::memcpy(&a[i], state.lanes[i], sizeof a[i]);
    keccak_rounds(a);
    for (int i = 0; i < 25; ++i) std::memcpy(state.lanes[i], &a[i], sizeof a[i]);
}
#endif

}  // namespace

void keccak_f1600_x4(KeccakX4State& state) noexcept {
#if WEXA_HAVE_AVX2_PATH
    if (cpu::avx2()) {
        keccak_f1600_x4_avx2(state);
        return;
    }
#endif
    for (int k = 0; k < 4; ++k) {
        std::array<std::uint64_t, 25> one;
        for (int i = 0; i < 25; ++i) one[i] = state.lanes[i][k];
        keccak_f1600(one);
        for (int i = 0; i < 25; ++i) state.lanes[i][k] = one[i];
    }
}

void keccak_f1600(std::array<std::uint64_t, 25>& state) noexcept {
#if WEXA_HAVE_AVX2_PATH
    if (cpu::avx2()) return keccak_f1600_bmi(state.data());
#endif
    keccak_rounds(state.data());
}

template <std::size_t Rate, std::uint8_t Suffix>
void KeccakSponge<Rate, Suffix>::absorb(wexa_base::ByteView data) noexcept {
    assert(!squeezing_);
    if (squeezing_) return;  // release builds: never write past the rate into the state
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    // Finish a partial block byte by byte, then whole lanes, then the tail.
    while (n > 0 && pos_ % 8 != 0) {
        state_[pos_ / 8] ^= std::uint64_t{*p++} << (8 * (pos_ % 8));
        --n;
        if (++pos_ == Rate) {
            keccak_f1600(state_);
            pos_ = 0;
        }
    }
    while (n >= 8) {
        state_[pos_ / 8] ^= load64le(p);
        p += 8;
        n -= 8;
        pos_ += 8;
        if (pos_ == Rate) {
            keccak_f1600(state_);
            pos_ = 0;
        }
    }
    for (; n > 0; --n, ++pos_) state_[pos_ / 8] ^= std::uint64_t{*p++} << (8 * (pos_ % 8));
}

template <std::size_t Rate, std::uint8_t Suffix>
void KeccakSponge<Rate, Suffix>::finish() noexcept {
    // pad10*1 after the suffix bits; pos_ < Rate always holds here.
    state_[pos_ / 8] ^= std::uint64_t{Suffix} << (8 * (pos_ % 8));
    state_[(Rate - 1) / 8] ^= std::uint64_t{0x80} << (8 * ((Rate - 1) % 8));
    keccak_f1600(state_);
    pos_ = 0;
    squeezing_ = true;
}

template <std::size_t Rate, std::uint8_t Suffix>
void KeccakSponge<Rate, Suffix>::squeeze(std::span<std::uint8_t> out) noexcept {
    if (!squeezing_) finish();
    std::uint8_t* p = out.data();
    std::size_t n = out.size();
    while (n > 0) {
        if (pos_ == Rate) {
            keccak_f1600(state_);
            pos_ = 0;
        }
        if (pos_ % 8 == 0 && n >= 8) {
            const std::size_t lanes = std::min(n / 8, (Rate - pos_) / 8);
            for (std::size_t i = 0; i < lanes; ++i) store64le(p + 8 * i, state_[pos_ / 8 + i]);
            p += 8 * lanes;
            n -= 8 * lanes;
            pos_ += 8 * lanes;
        } else {
            *p++ = static_cast<std::uint8_t>(state_[pos_ / 8] >> (8 * (pos_ % 8)));
            --n;
            ++pos_;
        }
    }
}

template <std::size_t Rate, std::uint8_t Suffix>
void KeccakSponge<Rate, Suffix>::wipe() noexcept {
    // volatile stores so the wipe of a dying object is not optimised away
    volatile std::uint64_t* s = state_.data();
    for (std::size_t i = 0; i < state_.size(); ++i) s[i] = 0;
    pos_ = 0;
    squeezing_ = false;
}

template <std::size_t Rate, std::uint8_t Suffix>
void KeccakSponge<Rate, Suffix>::reset() noexcept {
    wipe();
}

template class KeccakSponge<168, 0x1F>;
template class KeccakSponge<136, 0x1F>;
template class KeccakSponge<136, 0x06>;
template class KeccakSponge<72, 0x06>;

template <std::size_t Rate, std::uint8_t Suffix>
KeccakX4<Rate, Suffix>::KeccakX4(const std::array<wexa_base::ByteView, 4>& in) noexcept {
    const std::size_t n = in[0].size();
    assert(in[1].size() == n && in[2].size() == n && in[3].size() == n);
    std::size_t off = 0;
    for (; n - off >= Rate; off += Rate) {
        for (int k = 0; k < 4; ++k)
            for (std::size_t i = 0; i < Rate / 8; ++i)
                state_.lanes[i][k] ^= load64le(in[k].data() + off + 8 * i);
        keccak_f1600_x4(state_);
    }
    // The last partial block straight into the lanes, then pad10*1 after the suffix bits.
    const std::size_t tail = n - off;
    for (int k = 0; k < 4; ++k) {
        const std::uint8_t* p = in[k].data() + off;
        std::size_t i = 0;
        for (; i + 8 <= tail; i += 8) state_.lanes[i / 8][k] ^= load64le(p + i);
        for (; i < tail; ++i) state_.lanes[i / 8][k] ^= std::uint64_t{p[i]} << (8 * (i % 8));
        state_.lanes[tail / 8][k] ^= std::uint64_t{Suffix} << (8 * (tail % 8));
        state_.lanes[(Rate - 1) / 8][k] ^= std::uint64_t{0x80} << (8 * ((Rate - 1) % 8));
    }
    keccak_f1600_x4(state_);
}

template <std::size_t Rate, std::uint8_t Suffix>
KeccakX4<Rate, Suffix>::~KeccakX4() {
    volatile std::uint64_t* s = &state_.lanes[0][0];
    for (std::size_t i = 0; i < 100; ++i) s[i] = 0;
}

template <std::size_t Rate, std::uint8_t Suffix>
void KeccakX4<Rate, Suffix>::squeeze_blocks(const std::array<std::uint8_t*, 4>& out,
                                            std::size_t blocks) noexcept {
    for (std::size_t b = 0; b < blocks; ++b) {
        if (!fresh_) keccak_f1600_x4(state_);
        fresh_ = false;
        for (int k = 0; k < 4; ++k)
            for (std::size_t i = 0; i < Rate / 8; ++i)
                store64le(out[k] + b * Rate + 8 * i, state_.lanes[i][k]);
    }
}

template class KeccakX4<168, 0x1F>;
template class KeccakX4<136, 0x1F>;

namespace {

template <class Sponge, class Out>
void one_shot(wexa_base::ByteView data, Out& out) noexcept {
    Sponge s;
    s.absorb(data);
    s.squeeze(out);
}

}  // namespace

std::array<std::uint8_t, 32> sha3_256(wexa_base::ByteView data) noexcept {
    std::array<std::uint8_t, 32> out;
    one_shot<Sha3_256>(data, out);
    return out;
}

std::array<std::uint8_t, 64> sha3_512(wexa_base::ByteView data) noexcept {
    std::array<std::uint8_t, 64> out;
    one_shot<Sha3_512>(data, out);
    return out;
}

wexa_base::Bytes shake128(wexa_base::ByteView data, std::size_t out_len) {
    wexa_base::Bytes out(out_len);
    one_shot<Shake128>(data, out);
    return out;
}

wexa_base::Bytes shake256(wexa_base::ByteView data, std::size_t out_len) {
    wexa_base::Bytes out(out_len);
    one_shot<Shake256>(data, out);
    return out;
}

}  // namespace wexa_crypto
