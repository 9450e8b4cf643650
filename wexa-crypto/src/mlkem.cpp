#include "wexa-crypto/src/mlkem.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "wexa-crypto/src/cpu.hpp"
#include "wexa-crypto/src/ct_check.hpp"
#include "wexa-crypto/src/keccak.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-crypto/src/secret.hpp"

namespace wexa_crypto::mlkem768 {
namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr std::uint32_t kQ = 3329;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr std::size_t kPolyBytes = 384;                   // one polynomial, 12 bits a coefficient
constexpr std::size_t kPkeSecretBytes = kK * kPolyBytes;  // 1152
constexpr std::size_t kU = kK * kN * kDu / 8;             // 960
constexpr std::size_t kV = kN * kDv / 8;                  // 128
static_assert(kEncapsulationKeySize == kPkeSecretBytes + 32);
static_assert(kDecapsulationKeySize == kPkeSecretBytes + kEncapsulationKeySize + 64);
static_assert(kCiphertextSize == kU + kV);

// Wipes a secret intermediate (a polynomial, a vector, a digest) before its stack slot is reused.
template <class T>
void wipe_value(T& v) {
    wipe(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
}

// ---- field arithmetic on coefficients kept in [0, q) ----

// Keeps the optimiser from turning mask arithmetic on secrets back into branches.
inline std::uint32_t value_barrier(std::uint32_t v) {
#if defined(__GNUC__)
    __asm__("" : "+r"(v));
#endif
    return v;
}

// x in [0, 2q) -> x mod q
inline std::uint32_t csub(std::uint32_t x) {
    const std::uint32_t r = x - kQ;
    return r + (kQ & (0u - (r >> 31)));
}
// The 16-bit forms below use only operations that the compiler can map to SIMD lanes.
inline std::uint16_t csub16(std::uint16_t x) {
    auto t = static_cast<std::int16_t>(x - kQ);
    t = static_cast<std::int16_t>(t + ((t >> 15) & kQ));
    return static_cast<std::uint16_t>(t);
}
inline std::uint16_t add(std::uint16_t a, std::uint16_t b) {
    return csub16(static_cast<std::uint16_t>(a + b));
}
inline std::uint16_t sub(std::uint16_t a, std::uint16_t b) {
    return csub16(static_cast<std::uint16_t>(a + kQ - b));
}
// x < 2^32 -> x mod q by Barrett: the quotient estimate is at most one short.
inline std::uint32_t reduce(std::uint32_t x) {
    constexpr std::uint64_t m = (std::uint64_t{1} << 32) / kQ;
    const auto quot = static_cast<std::uint32_t>((std::uint64_t{x} * m) >> 32);
    return csub(x - quot * kQ);
}

// floor(a / q) for a < 2^26 without a division instruction (whose timing can depend on the operand).
constexpr std::uint32_t div_q(std::uint32_t a) {
    constexpr std::uint64_t m = ((std::uint64_t{1} << 40) + kQ - 1) / kQ;
    return static_cast<std::uint32_t>((std::uint64_t{a} * m) >> 40);
}

// round(2^d / q * x) mod 2^d
template <int D>
constexpr std::uint16_t compress(std::uint16_t x) {
    return static_cast<std::uint16_t>(div_q((std::uint32_t{x} << D) + kQ / 2) & ((1u << D) - 1));
}
// round(q / 2^d * y)
template <int D>
constexpr std::uint16_t decompress(std::uint16_t y) {
    return static_cast<std::uint16_t>((std::uint32_t{y} * kQ + (1u << (D - 1))) >> D);
}

template <int D>
constexpr bool compress_is_exact() {
    for (std::uint32_t x = 0; x < kQ; ++x) {
        const std::uint32_t num = (x << D) * 2 + kQ, den = 2 * kQ;  // round half up, exactly
        if (compress<D>(static_cast<std::uint16_t>(x)) != (num / den) % (1u << D)) return false;
    }
    return true;
}
static_assert(compress_is_exact<1>() && compress_is_exact<kDu>() && compress_is_exact<kDv>());

// ---- NTT constants: zeta = 17 is a primitive 256th root of unity mod q ----

constexpr std::uint32_t pow_mod(std::uint32_t b, std::uint32_t e) {
    std::uint32_t r = 1;
    for (; e; e >>= 1, b = b * b % kQ)
        if (e & 1) r = r * b % kQ;
    return r;
}
constexpr std::uint32_t bitrev7(std::uint32_t i) {
    std::uint32_t r = 0;
    for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
    return r;
}
constexpr std::array<std::uint16_t, 128> make_zetas() {
    std::array<std::uint16_t, 128> z{};
    for (std::uint32_t i = 0; i < 128; ++i) z[i] = static_cast<std::uint16_t>(pow_mod(17, bitrev7(i)));
    return z;
}
constexpr std::array<std::uint16_t, 128> make_gammas() {
    std::array<std::uint16_t, 128> g{};
    for (std::uint32_t i = 0; i < 128; ++i)
        g[i] = static_cast<std::uint16_t>(pow_mod(17, 2 * bitrev7(i) + 1));
    return g;
}
constexpr auto kZetas = make_zetas();
constexpr auto kGammas = make_gammas();
constexpr std::uint16_t kInv128 = 3303;  // 128^-1 mod q
static_assert(pow_mod(17, 128) == kQ - 1 && 128 * kInv128 % kQ == 1);

// Multiplication by a constant w (Shoup): with w' = floor(w * 2^16 / q), a * w - floor(a * w' / 2^16) * q
// lies in [0, 2q), so it can be computed modulo 2^16.
struct Twiddle {
    std::uint16_t w, w_shoup;
};
constexpr Twiddle twiddle(std::uint32_t w) {
    return {static_cast<std::uint16_t>(w), static_cast<std::uint16_t>((w << 16) / kQ)};
}
inline std::uint16_t mul_const(std::uint16_t a, Twiddle tw) {
    const auto quot = static_cast<std::uint16_t>((std::uint32_t{a} * tw.w_shoup) >> 16);
    return csub16(static_cast<std::uint16_t>(a * tw.w - quot * kQ));
}
constexpr std::array<Twiddle, 128> make_twiddles() {
    std::array<Twiddle, 128> t{};
    for (std::size_t i = 0; i < 128; ++i) t[i] = twiddle(kZetas[i]);
    return t;
}
constexpr auto kTwiddles = make_twiddles();

struct Poly {
    std::array<std::uint16_t, kN> c;
};
using PolyVec = std::array<Poly, kK>;

void ntt_portable(Poly& f) {
    int i = 1;
    for (int len = 128; len >= 2; len /= 2) {
        for (int start = 0; start < kN; start += 2 * len) {
            const Twiddle zeta = kTwiddles[i++];
            for (int j = start; j < start + len; ++j) {
                const std::uint16_t t = mul_const(f.c[j + len], zeta);
                f.c[j + len] = sub(f.c[j], t);
                f.c[j] = add(f.c[j], t);
            }
        }
    }
}

void ntt_inverse_portable(Poly& f) {
    int i = 127;
    for (int len = 2; len <= 128; len *= 2) {
        for (int start = 0; start < kN; start += 2 * len) {
            const Twiddle zeta = kTwiddles[i--];
            for (int j = start; j < start + len; ++j) {
                const std::uint16_t t = f.c[j];
                f.c[j] = add(t, f.c[j + len]);
                f.c[j + len] = mul_const(sub(f.c[j + len], t), zeta);
            }
        }
    }
    constexpr Twiddle inv128 = twiddle(kInv128);
    for (auto& x : f.c) x = mul_const(x, inv128);
}

// out = sum over j of f[j] * g[j] in the NTT domain (pairs of degree-one products modulo X^2 - gamma).
// Each product is below q^2 < 2^24, so the k sums stay far below 2^32 and are reduced once.
void dot_ntt_portable(Poly& out, const PolyVec& f, const PolyVec& g) {
    for (int i = 0; i < 128; ++i) {
        std::uint32_t c0 = 0, c1 = 0;
        for (int j = 0; j < kK; ++j) {
            const std::uint32_t a0 = f[j].c[2 * i], a1 = f[j].c[2 * i + 1];
            const std::uint32_t b0 = g[j].c[2 * i], b1 = g[j].c[2 * i + 1];
            c0 += a0 * b0 + reduce(a1 * b1) * kGammas[i];
            c1 += a0 * b1 + a1 * b0;
        }
        out.c[2 * i] = static_cast<std::uint16_t>(reduce(c0));
        out.c[2 * i + 1] = static_cast<std::uint16_t>(reduce(c1));
    }
}

#if WEXA_HAVE_AVX2_PATH
// ---- the same transforms on sixteen coefficients at a time, with the same arithmetic, so every
// result is the portable one ----

WEXA_AVX2 inline __m256i v_csub(__m256i x) {
    const __m256i q = _mm256_set1_epi16(static_cast<short>(kQ));
    const __m256i t = _mm256_sub_epi16(x, q);
    return _mm256_add_epi16(t, _mm256_and_si256(_mm256_srai_epi16(t, 15), q));
}
WEXA_AVX2 inline __m256i v_add(__m256i a, __m256i b) {
    return v_csub(_mm256_add_epi16(a, b));
}
WEXA_AVX2 inline __m256i v_sub(__m256i a, __m256i b) {
    const __m256i q = _mm256_set1_epi16(static_cast<short>(kQ));
    return v_csub(_mm256_sub_epi16(_mm256_add_epi16(a, q), b));
}
WEXA_AVX2 inline __m256i v_mul_const(__m256i a, __m256i w, __m256i w_shoup) {
    const __m256i q = _mm256_set1_epi16(static_cast<short>(kQ));
    const __m256i quot = _mm256_mulhi_epu16(a, w_shoup);
    return v_csub(_mm256_sub_epi16(_mm256_mullo_epi16(a, w), _mm256_mullo_epi16(quot, q)));
}

// The layers whose butterflies span fewer than sixteen coefficients work on 32 coefficients (two
// vectors a, b) rearranged so that one vector holds the first element of each pair and the other the
// second; each rearrangement is its own inverse. pair_source gives, for lane l of the first vector,
// the coefficient (within the 32) it holds.
constexpr int pair_source(int len, int l) {
    if (len == 8) return l < 8 ? l : 16 + l - 8;
    if (len == 4) return l % 8 < 4 ? 8 * (l / 8) + l % 8 : 16 + 8 * (l / 8) + l % 8 - 4;
    const int u = l / 2, e = l % 2;  // len 2: 32-bit units
    return u % 2 == 0 ? 2 * u + e : 16 + 2 * (u - 1) + e;
}

template <int Len>
WEXA_AVX2 inline void v_split(__m256i& a, __m256i& b) {
    __m256i lo, hi;
    if constexpr (Len == 8) {
        lo = _mm256_permute2x128_si256(a, b, 0x20);
        hi = _mm256_permute2x128_si256(a, b, 0x31);
    } else if constexpr (Len == 4) {
        lo = _mm256_unpacklo_epi64(a, b);
        hi = _mm256_unpackhi_epi64(a, b);
    } else {
        lo = _mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xAA);
        hi = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), b, 0xAA);
    }
    a = lo;
    b = hi;
}

struct LaneTwiddles {
    std::uint16_t w[16], w_shoup[16];
};
// Per small layer (8, 4, 2) and 32-coefficient chunk: the twiddle of each lane's butterfly. The forward
// transform takes block b of layer len from index 128 / len + b, the inverse from 256 / len - 1 - b.
constexpr std::array<std::array<LaneTwiddles, 8>, 3> make_lane_twiddles(bool inverse) {
    std::array<std::array<LaneTwiddles, 8>, 3> t{};
    constexpr int lens[3] = {8, 4, 2};
    for (int layer = 0; layer < 3; ++layer)
        for (int chunk = 0; chunk < 8; ++chunk)
            for (int l = 0; l < 16; ++l) {
                const int len = lens[layer];
                const int block = (32 * chunk + pair_source(len, l)) / (2 * len);
                const int index = inverse ? 256 / len - 1 - block : 128 / len + block;
                t[layer][chunk].w[l] = kTwiddles[index].w;
                t[layer][chunk].w_shoup[l] = kTwiddles[index].w_shoup;
            }
    return t;
}
constexpr auto kLaneTwiddles = make_lane_twiddles(false);
constexpr auto kLaneTwiddlesInverse = make_lane_twiddles(true);

WEXA_AVX2 inline __m256i v_load(const std::uint16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
WEXA_AVX2 inline void v_store(std::uint16_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

template <int Len>
WEXA_AVX2 inline void v_small_layer(__m256i& a, __m256i& b, const LaneTwiddles& tw, bool inverse) {
    v_split<Len>(a, b);
    const __m256i w = v_load(tw.w), ws = v_load(tw.w_shoup);
    if (inverse) {
        const __m256i t = a;
        a = v_add(t, b);
        b = v_mul_const(v_sub(b, t), w, ws);
    } else {
        const __m256i t = v_mul_const(b, w, ws);
        b = v_sub(a, t);
        a = v_add(a, t);
    }
    v_split<Len>(a, b);
}

// The layers of length 8, 4 and 2 on each 32 coefficients in registers: forward in that order, the
// inverse in the reverse one.
template <bool Inverse>
WEXA_AVX2 inline void v_small_layers(std::uint16_t* c) {
    const auto& tw = Inverse ? kLaneTwiddlesInverse : kLaneTwiddles;
    for (int chunk = 0; chunk < 8; ++chunk) {
        __m256i a = v_load(c + 32 * chunk), b = v_load(c + 32 * chunk + 16);
        if (Inverse) {
            v_small_layer<2>(a, b, tw[2][chunk], true);
            v_small_layer<4>(a, b, tw[1][chunk], true);
            v_small_layer<8>(a, b, tw[0][chunk], true);
        } else {
            v_small_layer<8>(a, b, tw[0][chunk], false);
            v_small_layer<4>(a, b, tw[1][chunk], false);
            v_small_layer<2>(a, b, tw[2][chunk], false);
        }
        v_store(c + 32 * chunk, a);
        v_store(c + 32 * chunk + 16, b);
    }
}

WEXA_AVX2 void ntt_avx2(Poly& f) {
    std::uint16_t* c = f.c.data();
    for (int len = 128; len >= 16; len /= 2) {
        for (int start = 0, i = 128 / len; start < kN; start += 2 * len, ++i) {
            const __m256i w = _mm256_set1_epi16(static_cast<short>(kTwiddles[i].w));
            const __m256i ws = _mm256_set1_epi16(static_cast<short>(kTwiddles[i].w_shoup));
            for (int j = start; j < start + len; j += 16) {
                const __m256i a = v_load(c + j), t = v_mul_const(v_load(c + j + len), w, ws);
                v_store(c + j + len, v_sub(a, t));
                v_store(c + j, v_add(a, t));
            }
        }
    }
    v_small_layers<false>(c);
}

WEXA_AVX2 void ntt_inverse_avx2(Poly& f) {
    std::uint16_t* c = f.c.data();
    v_small_layers<true>(c);
    for (int len = 16; len <= 128; len *= 2) {
        for (int start = 0, i = 256 / len - 1; start < kN; start += 2 * len, --i) {
            const __m256i w = _mm256_set1_epi16(static_cast<short>(kTwiddles[i].w));
            const __m256i ws = _mm256_set1_epi16(static_cast<short>(kTwiddles[i].w_shoup));
            for (int j = start; j < start + len; j += 16) {
                const __m256i t = v_load(c + j), u = v_load(c + j + len);
                v_store(c + j, v_add(t, u));
                v_store(c + j + len, v_mul_const(v_sub(u, t), w, ws));
            }
        }
    }
    constexpr Twiddle inv128 = twiddle(kInv128);
    const __m256i w = _mm256_set1_epi16(static_cast<short>(inv128.w));
    const __m256i ws = _mm256_set1_epi16(static_cast<short>(inv128.w_shoup));
    for (int j = 0; j < kN; j += 16) v_store(c + j, v_mul_const(v_load(c + j), w, ws));
}

// x mod q for x < 2^26 in 32-bit lanes: fold the high half with 2^16 = 2285 (mod q), leaving y < 2^22,
// whose Barrett quotient with 629 / 2^21 is at most two short.
WEXA_AVX2 inline __m256i v_csub32(__m256i x) {
    const __m256i q = _mm256_set1_epi32(static_cast<int>(kQ));
    const __m256i t = _mm256_sub_epi32(x, q);
    return _mm256_add_epi32(t, _mm256_and_si256(_mm256_srai_epi32(t, 31), q));
}
WEXA_AVX2 inline __m256i v_reduce26(__m256i x) {
    static_assert((1u << 16) % kQ == 2285 && (1u << 21) / kQ == 629);
    const __m256i y = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_srli_epi32(x, 16), _mm256_set1_epi32(2285)),
                                       _mm256_and_si256(x, _mm256_set1_epi32(0xFFFF)));
    const __m256i quot = _mm256_srli_epi32(_mm256_mullo_epi32(y, _mm256_set1_epi32(629)), 21);
    const __m256i r = _mm256_sub_epi32(y, _mm256_mullo_epi32(quot, _mm256_set1_epi32(static_cast<int>(kQ))));
    return v_csub32(v_csub32(r));
}

constexpr std::array<std::uint32_t, 128> make_gammas32() {
    std::array<std::uint32_t, 128> g{};
    for (std::size_t i = 0; i < 128; ++i) g[i] = kGammas[i];
    return g;
}
constexpr auto kGammas32 = make_gammas32();

// Eight coefficient pairs at a time, each pair's two halves in the low and high 16 bits of a 32-bit
// lane. With coefficients below q each of the k sums stays below 3 * 2 * q^2 < 2^26.
WEXA_AVX2 void dot_ntt_avx2(Poly& out, const PolyVec& f, const PolyVec& g) {
    static_assert(3u * 2 * (kQ - 1) * (kQ - 1) < (1u << 26));
    const __m256i low = _mm256_set1_epi32(0xFFFF);
    for (int i = 0; i < kN; i += 16) {
        __m256i c0 = _mm256_setzero_si256(), c1 = _mm256_setzero_si256();
        const __m256i gamma = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kGammas32.data() + i / 2));
        for (int j = 0; j < kK; ++j) {
            const __m256i a = v_load(f[j].c.data() + i), b = v_load(g[j].c.data() + i);
            const __m256i a0 = _mm256_and_si256(a, low), a1 = _mm256_srli_epi32(a, 16);
            const __m256i b0 = _mm256_and_si256(b, low), b1 = _mm256_srli_epi32(b, 16);
            const __m256i odd = v_reduce26(_mm256_mullo_epi32(a1, b1));
            c0 = _mm256_add_epi32(
                c0, _mm256_add_epi32(_mm256_mullo_epi32(a0, b0), _mm256_mullo_epi32(odd, gamma)));
            c1 = _mm256_add_epi32(c1,
                                  _mm256_add_epi32(_mm256_mullo_epi32(a0, b1), _mm256_mullo_epi32(a1, b0)));
        }
        v_store(out.c.data() + i, _mm256_or_si256(v_reduce26(c0), _mm256_slli_epi32(v_reduce26(c1), 16)));
    }
}
#endif

void ntt(Poly& f) {
#if WEXA_HAVE_AVX2_PATH
    if (cpu::avx2()) return ntt_avx2(f);
#endif
    ntt_portable(f);
}

void ntt_inverse(Poly& f) {
#if WEXA_HAVE_AVX2_PATH
    if (cpu::avx2()) return ntt_inverse_avx2(f);
#endif
    ntt_inverse_portable(f);
}

void dot_ntt(Poly& out, const PolyVec& f, const PolyVec& g) {
#if WEXA_HAVE_AVX2_PATH
    if (cpu::avx2()) return dot_ntt_avx2(out, f, g);
#endif
    dot_ntt_portable(out, f, g);
}

void poly_add(Poly& a, const Poly& b) {
    for (int i = 0; i < kN; ++i) a.c[i] = add(a.c[i], b.c[i]);
}

// ---- encodings ----

// ByteEncode_d: 256 d-bit values, least significant bit first. For even d, four values fill d / 2 whole
// bytes, so each group goes through one 64-bit word.
template <int D>
void byte_encode(const Poly& f, std::uint8_t* out) {
    static_assert(D % 2 == 0 && D <= 12);
    for (int i = 0; i < kN; i += 4, out += D / 2) {
        std::uint64_t acc = 0;
        for (int k = 0; k < 4; ++k) acc |= std::uint64_t{f.c[i + k]} << (D * k);
        for (int k = 0; k < D / 2; ++k) out[k] = static_cast<std::uint8_t>(acc >> (8 * k));
    }
}

template <int D>
void byte_decode(const std::uint8_t* in, Poly& f) {
    static_assert(D % 2 == 0 && D <= 12);
    for (int i = 0; i < kN; i += 4, in += D / 2) {
        std::uint64_t acc = 0;
        for (int k = 0; k < D / 2; ++k) acc |= std::uint64_t{in[k]} << (8 * k);
        for (int k = 0; k < 4; ++k)
            f.c[i + k] = static_cast<std::uint16_t>((acc >> (D * k)) & ((1u << D) - 1));
    }
}

// ByteDecode_12 yields values mod q; a 12-bit value is below 2q, so one conditional subtraction reduces it.
void decode12_reduced(const std::uint8_t* in, Poly& f) {
    byte_decode<12>(in, f);
    for (auto& x : f.c) x = static_cast<std::uint16_t>(csub(x));
}

// ---- sampling ----

// SampleNTT: rejection sampling from SHAKE128(rho || j || i). Works on public data only; still written
// without a branch per candidate, which would be mispredicted about one time in five.
struct Uniform {
    std::uint16_t c[kN + 2];  // each step writes two candidates past the count
    int n = 0;
};

void take_uniform(const std::uint8_t* buf, std::size_t len, Uniform& u) {
    int n = u.n;
    for (std::size_t pos = 0; pos + 3 <= len && n < kN; pos += 3) {
        const std::uint16_t d1 = static_cast<std::uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0F) << 8));
        const std::uint16_t d2 = static_cast<std::uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
        u.c[n] = d1;
        n += d1 < kQ;
        u.c[n] = d2;
        n += d2 < kQ;
    }
    u.n = n;
}

// Three blocks nearly always hold the 256 coefficients.
constexpr std::size_t kFirstBlocks = 3;

void sample_ntt(const std::uint8_t seed[34], Poly& a) {
    Shake128 xof;
    xof.absorb(wexa_base::ByteView(seed, 34));
    std::uint8_t buf[kFirstBlocks * Shake128::rate];
    xof.squeeze(buf);
    Uniform u;
    take_uniform(buf, sizeof buf, u);
    while (u.n < kN) {
        xof.squeeze(std::span(buf, Shake128::rate));
        take_uniform(buf, Shake128::rate, u);
    }
    std::memcpy(a.c.data(), u.c, sizeof a.c);
}

// Four matrix entries from four SHAKE128 streams run together.
void sample_ntt_x4(const std::uint8_t (*seeds)[34], const std::array<Poly*, 4>& out) {
    Shake128X4 xof({wexa_base::ByteView(seeds[0]), wexa_base::ByteView(seeds[1]),
                    wexa_base::ByteView(seeds[2]), wexa_base::ByteView(seeds[3])});
    std::uint8_t buf[4][kFirstBlocks * Shake128::rate];
    xof.squeeze_blocks({buf[0], buf[1], buf[2], buf[3]}, kFirstBlocks);
    Uniform u[4];
    for (int k = 0; k < 4; ++k) take_uniform(buf[k], sizeof buf[k], u[k]);
    while (std::min({u[0].n, u[1].n, u[2].n, u[3].n}) < kN) {
        xof.squeeze_blocks({buf[0], buf[1], buf[2], buf[3]}, 1);
        for (int k = 0; k < 4; ++k) take_uniform(buf[k], Shake128::rate, u[k]);
    }
    for (int k = 0; k < 4; ++k) std::memcpy(out[k]->c.data(), u[k].c, sizeof out[k]->c);
}

// a[i][j] = A-hat[i, j] from seed bytes (j, i); the transpose swaps them.
void sample_matrix(const std::uint8_t rho[32], bool transposed, std::array<PolyVec, kK>& a) {
    constexpr int kEntries = kK * kK;
    std::uint8_t seeds[kEntries][34];
    Poly* out[kEntries];
    for (int e = 0; e < kEntries; ++e) {
        const int i = e / kK, j = e % kK;
        std::memcpy(seeds[e], rho, 32);
        seeds[e][32] = static_cast<std::uint8_t>(transposed ? i : j);
        seeds[e][33] = static_cast<std::uint8_t>(transposed ? j : i);
        out[e] = &a[i][j];
    }
    int e = 0;
    for (; e + 4 <= kEntries; e += 4) sample_ntt_x4(seeds + e, {out[e], out[e + 1], out[e + 2], out[e + 3]});
    for (; e < kEntries; ++e) sample_ntt(seeds[e], *out[e]);
}

// SamplePolyCBD_2 of one 128-byte PRF output: each nibble gives (bit0 + bit1) - (bit2 + bit3).
void cbd2(const std::uint8_t buf[128], Poly& f) {
    for (int i = 0; i < 128; ++i) {
        const std::uint32_t t = (buf[i] & 0x55u) + ((buf[i] >> 1) & 0x55u);
        f.c[2 * i] = static_cast<std::uint16_t>(csub((t & 3) + kQ - ((t >> 2) & 3)));
        f.c[2 * i + 1] = static_cast<std::uint16_t>(csub(((t >> 4) & 3) + kQ - ((t >> 6) & 3)));
    }
}

// out[i] = SamplePolyCBD_2(PRF_2(s, first + i)), PRF_2(s, b) = SHAKE256(s || b, 128), four PRF streams at a
// time. With AVX2 a group of two or three fills the spare lanes with a copy; the portable code, which
// permutes the lanes one by one, takes what is left over one at a time.
void sample_noise(const std::uint8_t s[32], std::uint8_t first, std::span<Poly* const> out) {
    static_assert(Shake256::rate >= 128);
    const std::size_t smallest_group = cpu::avx2() ? 2 : 4;
    std::size_t i = 0;
    while (i + smallest_group <= out.size()) {
        const std::size_t count = std::min<std::size_t>(4, out.size() - i);
        std::uint8_t seeds[4][33];
        for (std::size_t k = 0; k < 4; ++k) {
            std::memcpy(seeds[k], s, 32);
            seeds[k][32] = static_cast<std::uint8_t>(first + i + std::min(k, count - 1));
        }
        std::uint8_t buf[4][Shake256::rate];
        {
            Shake256X4 prf({wexa_base::ByteView(seeds[0]), wexa_base::ByteView(seeds[1]),
                            wexa_base::ByteView(seeds[2]), wexa_base::ByteView(seeds[3])});
            prf.squeeze_blocks({buf[0], buf[1], buf[2], buf[3]}, 1);
        }
        for (std::size_t k = 0; k < count; ++k) cbd2(buf[k], *out[i + k]);
        wipe_value(seeds);
        wipe_value(buf);
        i += count;
    }
    for (; i < out.size(); ++i) {
        std::uint8_t seed[33];
        std::memcpy(seed, s, 32);
        seed[32] = static_cast<std::uint8_t>(first + i);
        std::uint8_t buf[128];
        Shake256 prf;
        prf.absorb(seed);
        prf.squeeze(buf);
        cbd2(buf, *out[i]);
        wipe(seed);
        wipe(buf);
    }
}

// ---- K-PKE ----

// ek_pke = ByteEncode12(t-hat) || rho; dk_pke = ByteEncode12(s-hat).
void pke_keygen(const std::uint8_t d[32], std::uint8_t* ek_pke, std::uint8_t* dk_pke) {
    std::uint8_t gin[33];
    std::memcpy(gin, d, 32);
    gin[32] = kK;
    auto g = sha3_512(gin);
    const std::uint8_t* rho = g.data();
    const std::uint8_t* sigma = g.data() + 32;
    WEXA_DECLASSIFY(rho, 32);  // the matrix seed goes into the public key

    std::array<PolyVec, kK> a;
    sample_matrix(rho, false, a);
    PolyVec s, e, t;
    sample_noise(sigma, 0, std::array<Poly*, 2 * kK>{&s[0], &s[1], &s[2], &e[0], &e[1], &e[2]});
    for (auto& p : s) ntt(p);
    for (auto& p : e) ntt(p);
    for (int i = 0; i < kK; ++i) {
        dot_ntt(t[i], a[i], s);
        poly_add(t[i], e[i]);
    }
    for (int i = 0; i < kK; ++i) {
        byte_encode<12>(t[i], ek_pke + i * kPolyBytes);
        byte_encode<12>(s[i], dk_pke + i * kPolyBytes);
    }
    std::memcpy(ek_pke + kPkeSecretBytes, rho, 32);
    wipe(gin);
    wipe_value(g);
    wipe_value(s);
    wipe_value(e);
}

// ek_pke must have passed the modulus check.
void pke_encrypt(const std::uint8_t* ek_pke, const std::uint8_t m[32], const std::uint8_t r[32],
                 std::uint8_t* ct) {
    PolyVec t;
    for (int i = 0; i < kK; ++i) decode12_reduced(ek_pke + i * kPolyBytes, t[i]);
    std::array<PolyVec, kK> at;
    sample_matrix(ek_pke + kPkeSecretBytes, true, at);

    PolyVec y, e1, u;
    Poly e2, v, mu;
    sample_noise(r, 0, std::array<Poly*, 2 * kK + 1>{&y[0], &y[1], &y[2], &e1[0], &e1[1], &e1[2], &e2});
    for (auto& p : y) ntt(p);
    for (int i = 0; i < kK; ++i) {
        dot_ntt(u[i], at[i], y);
        ntt_inverse(u[i]);
        poly_add(u[i], e1[i]);
    }
    dot_ntt(v, t, y);
    ntt_inverse(v);
    poly_add(v, e2);
    // Decompress_1 of each message bit: 0 or (q + 1) / 2, selected by mask.
    for (int i = 0; i < kN; ++i) {
        const std::uint32_t bit = (m[i / 8] >> (i % 8)) & 1u;
        mu.c[i] = static_cast<std::uint16_t>((0u - bit) & ((kQ + 1) / 2));
    }
    poly_add(v, mu);

    for (int i = 0; i < kK; ++i) {
        for (auto& x : u[i].c) x = compress<kDu>(x);
        byte_encode<kDu>(u[i], ct + i * (kU / kK));
    }
    for (auto& x : v.c) x = compress<kDv>(x);
    byte_encode<kDv>(v, ct + kU);
    wipe_value(y);
    wipe_value(e1);
    wipe_value(e2);
    wipe_value(v);
    wipe_value(mu);
    wipe_value(u);
}

void pke_decrypt(const std::uint8_t* dk_pke, const std::uint8_t* ct, std::uint8_t m[32]) {
    PolyVec u, s;
    Poly v, w;
    for (int i = 0; i < kK; ++i) {
        byte_decode<kDu>(ct + i * (kU / kK), u[i]);
        for (auto& x : u[i].c) x = decompress<kDu>(x);
        ntt(u[i]);
        decode12_reduced(dk_pke + i * kPolyBytes, s[i]);
    }
    byte_decode<kDv>(ct + kU, v);
    for (auto& x : v.c) x = decompress<kDv>(x);
    dot_ntt(w, s, u);
    ntt_inverse(w);
    std::memset(m, 0, 32);
    for (int i = 0; i < kN; ++i)
        m[i / 8] = static_cast<std::uint8_t>(m[i / 8] | (compress<1>(sub(v.c[i], w.c[i])) << (i % 8)));
    wipe_value(s);
    wipe_value(w);
    wipe_value(v);
}

// Modulus check: every 12-bit coefficient of the encoded t-hat is below q.
bool ek_is_reduced(const std::uint8_t* ek) {
    for (int i = 0; i < kK; ++i) {
        Poly t;
        byte_decode<12>(ek + i * kPolyBytes, t);
        for (auto x : t.c)
            if (x >= kQ) return false;
    }
    return true;
}

// ss = kr[0..32) from G(m || H(ek)), ct = K-PKE.Encrypt(ek, m, kr[32..64)).
void encaps_internal(const std::uint8_t* ek, const std::uint8_t m[32], const std::uint8_t h_ek[32],
                     std::uint8_t* ct, std::uint8_t* ss) {
    std::uint8_t gin[64];
    std::memcpy(gin, m, 32);
    std::memcpy(gin + 32, h_ek, 32);
    auto kr = sha3_512(gin);
    pke_encrypt(ek, m, kr.data() + 32, ct);
    std::memcpy(ss, kr.data(), 32);
    wipe(gin);
    wipe_value(kr);
}

}  // namespace

KeyPair keygen(Seed d, Seed z) {
    KeyPair kp{wexa_base::Bytes(kEncapsulationKeySize), SecretBuffer(kDecapsulationKeySize)};
    std::uint8_t* dk = kp.dk.data();
    pke_keygen(d.data(), kp.ek.data(), dk);
    // dk = dk_pke || ek || H(ek) || z
    std::memcpy(dk + kPkeSecretBytes, kp.ek.data(), kEncapsulationKeySize);
    const auto h = sha3_256(kp.ek);
    std::memcpy(dk + kPkeSecretBytes + kEncapsulationKeySize, h.data(), 32);
    std::memcpy(dk + kPkeSecretBytes + kEncapsulationKeySize + 32, z.data(), 32);
    return kp;
}

KeyPair keygen() {
    std::array<std::uint8_t, 64> seeds;
    random_bytes(seeds);
    auto kp = keygen(Seed(seeds.data(), 32), Seed(seeds.data() + 32, 32));
    wipe_value(seeds);
    return kp;
}

wexa_base::Result<Encapsulation, Error> encaps(wexa_base::ByteView ek, Seed m) {
    if (ek.size() != kEncapsulationKeySize) return wexa_base::fail(Error::BadKeyLength);
    if (!ek_is_reduced(ek.data())) return wexa_base::fail(Error::InvalidPublicKey);
    Encapsulation out{wexa_base::Bytes(kCiphertextSize), {}};
    const auto h = sha3_256(ek);
    encaps_internal(ek.data(), m.data(), h.data(), out.ct.data(), out.ss.data());
    return out;
}

wexa_base::Result<Encapsulation, Error> encaps(wexa_base::ByteView ek) {
    std::array<std::uint8_t, 32> m;
    random_bytes(m);
    auto r = encaps(ek, Seed(m));
    wipe(m);
    return r;
}

wexa_base::Result<SharedSecret, Error> decaps(wexa_base::ByteView dk, wexa_base::ByteView ct) {
    if (dk.size() != kDecapsulationKeySize) return wexa_base::fail(Error::BadKeyLength);
    if (ct.size() != kCiphertextSize) return wexa_base::fail(Error::BadCiphertextLength);
    const std::uint8_t* dk_pke = dk.data();
    const std::uint8_t* ek = dk_pke + kPkeSecretBytes;
    const std::uint8_t* h = ek + kEncapsulationKeySize;
    const std::uint8_t* z = h + 32;
    // The stored hash covers public data only, so comparing it may branch.
    const auto h_check = sha3_256(wexa_base::ByteView(ek, kEncapsulationKeySize));
    if (std::memcmp(h_check.data(), h, 32) != 0) return wexa_base::fail(Error::InvalidPrivateKey);

    std::uint8_t m[32];
    pke_decrypt(dk_pke, ct.data(), m);
    std::uint8_t ct2[kCiphertextSize];
    SharedSecret k;
    encaps_internal(ek, m, h, ct2, k.data());

    // Implicit rejection: K-bar = J(z || c), chosen without branching when the re-encryption differs.
    SharedSecret k_bar;
    Shake256 j;
    j.absorb(wexa_base::ByteView(z, 32));
    j.absorb(ct);
    j.squeeze(k_bar);
    std::uint32_t diff = 0;
    for (std::size_t i = 0; i < kCiphertextSize; ++i) diff |= ct[i] ^ ct2[i];
    // keep = 0xff when the ciphertexts are equal, 0 otherwise
    const auto keep = static_cast<std::uint8_t>(value_barrier((diff - 1) >> 8) & 0xFF);
    SharedSecret ss;
    for (std::size_t i = 0; i < ss.size(); ++i)
        ss[i] = static_cast<std::uint8_t>(k_bar[i] ^ ((k[i] ^ k_bar[i]) & keep));
    wipe(m);
    wipe(ct2);
    wipe_value(k);
    wipe_value(k_bar);
    return ss;
}

}  // namespace wexa_crypto::mlkem768
