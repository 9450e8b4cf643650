#include "wexa-crypto/src/mlkem.hpp"

#include <algorithm>
#include <cstring>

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

void ntt(Poly& f) {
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

void ntt_inverse(Poly& f) {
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
void dot_ntt(Poly& out, const PolyVec& f, const PolyVec& g) {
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

void poly_add(Poly& a, const Poly& b) {
    for (int i = 0; i < kN; ++i) a.c[i] = add(a.c[i], b.c[i]);
}

// ---- encodings ----

// ByteEncode_d: 256 d-bit values, least significant bit first.
template <int D>
void byte_encode(const Poly& f, std::uint8_t* out) {
    std::uint64_t acc = 0;
    int bits = 0;
    for (int i = 0; i < kN; ++i) {
        acc |= std::uint64_t{f.c[i]} << bits;
        bits += D;
        while (bits >= 8) {
            *out++ = static_cast<std::uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
}

template <int D>
void byte_decode(const std::uint8_t* in, Poly& f) {
    std::uint64_t acc = 0;
    int bits = 0;
    for (int i = 0; i < kN; ++i) {
        while (bits < D) {
            acc |= std::uint64_t{*in++} << bits;
            bits += 8;
        }
        f.c[i] = static_cast<std::uint16_t>(acc & ((1u << D) - 1));
        acc >>= D;
        bits -= D;
    }
}

// ByteDecode_12 yields values mod q; a 12-bit value is below 2q, so one conditional subtraction reduces it.
void decode12_reduced(const std::uint8_t* in, Poly& f) {
    byte_decode<12>(in, f);
    for (auto& x : f.c) x = static_cast<std::uint16_t>(csub(x));
}

// ---- sampling ----

// SampleNTT: rejection sampling from SHAKE128(rho || j || i). Works on public data only.
void sample_ntt(const std::uint8_t rho[32], std::uint8_t j, std::uint8_t i, Poly& a) {
    std::uint8_t seed[34];
    std::memcpy(seed, rho, 32);
    seed[32] = j;
    seed[33] = i;
    Shake128 xof;
    xof.absorb(seed);
    std::uint8_t buf[3 * Shake128::rate];
    xof.squeeze(buf);
    std::size_t pos = 0, have = sizeof buf;
    int n = 0;
    while (n < kN) {
        if (pos == have) {
            xof.squeeze(std::span(buf, Shake128::rate));
            pos = 0;
            have = Shake128::rate;
        }
        const std::uint16_t d1 = static_cast<std::uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0F) << 8));
        const std::uint16_t d2 = static_cast<std::uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
        pos += 3;
        if (d1 < kQ) a.c[n++] = d1;
        if (d2 < kQ && n < kN) a.c[n++] = d2;
    }
}

// a[i][j] = A-hat[i, j] from seed bytes (j, i); the transpose swaps them.
void sample_matrix(const std::uint8_t rho[32], bool transposed, std::array<PolyVec, kK>& a) {
    for (int i = 0; i < kK; ++i)
        for (int j = 0; j < kK; ++j) {
            const auto bi = static_cast<std::uint8_t>(i), bj = static_cast<std::uint8_t>(j);
            if (transposed)
                sample_ntt(rho, bi, bj, a[i][j]);
            else
                sample_ntt(rho, bj, bi, a[i][j]);
        }
}

// SamplePolyCBD_2 over PRF_2(s, b) = SHAKE256(s || b, 128): each nibble gives (bit0 + bit1) - (bit2 + bit3).
void sample_cbd2(const std::uint8_t s[32], std::uint8_t b, Poly& f) {
    std::uint8_t seed[33];
    std::memcpy(seed, s, 32);
    seed[32] = b;
    std::uint8_t buf[128];
    Shake256 prf;
    prf.absorb(seed);
    prf.squeeze(buf);
    for (int i = 0; i < 128; ++i) {
        const std::uint32_t t = (buf[i] & 0x55u) + ((buf[i] >> 1) & 0x55u);
        f.c[2 * i] = static_cast<std::uint16_t>(csub((t & 3) + kQ - ((t >> 2) & 3)));
        f.c[2 * i + 1] = static_cast<std::uint16_t>(csub(((t >> 4) & 3) + kQ - ((t >> 6) & 3)));
    }
    wipe(seed);
    wipe(buf);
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

    std::array<PolyVec, kK> a;
    sample_matrix(rho, false, a);
    PolyVec s, e, t;
    std::uint8_t n = 0;
    for (auto& p : s) sample_cbd2(sigma, n++, p);
    for (auto& p : e) sample_cbd2(sigma, n++, p);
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
    std::uint8_t n = 0;
    for (auto& p : y) sample_cbd2(r, n++, p);
    for (auto& p : e1) sample_cbd2(r, n++, p);
    sample_cbd2(r, n, e2);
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
