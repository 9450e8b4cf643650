// Hostile Ed25519 inputs shared by the fast-verification test and fuzz target: odd point encodings,
// signatures that hold only through a torsion component, and OpenSSL's verdict as the reference.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <sodium.h>

#include "wexa-base/src/bytes.hpp"
#include "wexa-crypto/src/ed25519.hpp"

namespace wexa_crypto::test::ed {

using Point = std::array<std::uint8_t, 32>;
using Scalar = std::array<std::uint8_t, 32>;

// The reference: OpenSSL alone, whatever verify() does first.
inline bool openssl_verify(wexa_base::ByteView pub, wexa_base::ByteView msg, wexa_base::ByteView sig) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()), EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

inline Point from_hex(const char* h) {
    Point p{};
    for (std::size_t i = 0; i < 32; ++i) {
        auto nib = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
        p[i] = static_cast<std::uint8_t>(nib(h[2 * i]) << 4 | nib(h[2 * i + 1]));
    }
    return p;
}

// y + p for a small y, with the sign bit given: y >= p, so never a canonical encoding.
inline Point above_p(std::uint8_t y, bool sign) {
    Point p;
    p.fill(0xff);
    p[0] = static_cast<std::uint8_t>(0xed + y);  // y <= 18, so no carry
    p[31] = sign ? 0xff : 0x7f;
    return p;
}

// The generator of the torsion subgroup (order 8); its multiples are kTorsion[i].
inline const std::array<Point, 8>& torsion() {
    static const std::array<Point, 8> t = [] {
        std::array<Point, 8> m{};
        m[0] = from_hex("0100000000000000000000000000000000000000000000000000000000000000");
        m[1] = from_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
        for (std::size_t i = 2; i < 8; ++i)
            crypto_core_ed25519_add(m[i].data(), m[i - 1].data(), m[1].data());
        return m;
    }();
    return t;
}

// Every small-order point, every y >= p encoding and both x = 0 points with the sign bit set.
inline const std::vector<Point>& odd_points() {
    static const std::vector<Point> pts = [] {
        std::vector<Point> v(torsion().begin(), torsion().end());
        for (std::uint8_t y = 0; y <= 18; ++y) {
            v.push_back(above_p(y, false));
            v.push_back(above_p(y, true));
        }
        Point one_neg = torsion()[0];
        one_neg[31] |= 0x80;  // y = 1, x = 0 "negative"
        v.push_back(one_neg);
        Point minus_one_neg = torsion()[4];
        minus_one_neg[31] |= 0x80;  // y = -1, x = 0 "negative"
        v.push_back(minus_one_neg);
        return v;
    }();
    return pts;
}

// Canonical as RFC 8032 decoding wants it: y < p, and no sign bit on x = 0 (y = 1 or y = p - 1).
inline bool canonical_point(const std::uint8_t* s) {
    bool all_ff = true;
    for (int i = 1; i < 31; ++i) all_ff = all_ff && s[i] == 0xff;
    const std::uint8_t top = s[31] & 0x7f;
    if (all_ff && top == 0x7f && s[0] >= 0xed) return false;  // y >= p
    bool low_zero = true;
    for (int i = 1; i < 31; ++i) low_zero = low_zero && s[i] == 0;
    const bool y_one = low_zero && s[0] == 1 && top == 0;
    const bool y_minus_one = all_ff && s[0] == 0xec && top == 0x7f;
    return !((y_one || y_minus_one) && (s[31] & 0x80) != 0);
}

// S + k L for k < 8: still fits in 32 bytes, and names the same scalar.
inline void add_order(std::uint8_t* s, unsigned k) {
    static const Point order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned v = s[i] + k * order[i] + carry;
        s[i] = static_cast<std::uint8_t>(v);
        carry = v >> 8;
    }
}

inline Scalar scalar_from(wexa_base::ByteView bytes, std::uint32_t tweak) {
    std::array<std::uint8_t, 64> wide;
    const std::uint8_t t[4] = {static_cast<std::uint8_t>(tweak), static_cast<std::uint8_t>(tweak >> 8),
                               static_cast<std::uint8_t>(tweak >> 16),
                               static_cast<std::uint8_t>(tweak >> 24)};
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, bytes.data(), bytes.size());
    crypto_hash_sha512_update(&st, t, sizeof t);
    crypto_hash_sha512_final(&st, wide.data());
    Scalar s;
    crypto_core_ed25519_scalar_reduce(s.data(), wide.data());
    return s;
}

struct Signed {
    Point pub;
    std::array<std::uint8_t, 64> sig;
    std::vector<std::uint8_t> msg;
};

// A signature that meets the cofactorless equation for the mixed-order key [a]B + T_k (a from the seed,
// or a = 0 for a purely small-order key) with R = [r]B - T_j: r is retried until h k = j (mod 8). Only
// an arithmetic that keeps the torsion parts right gets these. With a = 0, S = r, so a given `s` (below
// L) is taken as it is and the message gets a counter byte appended when it must be retried instead.
inline Signed torsion_signature(wexa_base::ByteView seed, wexa_base::ByteView msg, unsigned k, bool zero_a,
                                const Scalar* s = nullptr) {
    Signed out{};
    out.msg.assign(msg.begin(), msg.end());
    const Scalar a = zero_a || s != nullptr ? Scalar{} : scalar_from(seed, 0);
    if (zero_a || s != nullptr) {
        out.pub = torsion()[k % 8];
    } else {
        Point ab;
        crypto_scalarmult_ed25519_base_noclamp(ab.data(), a.data());
        crypto_core_ed25519_add(out.pub.data(), ab.data(), torsion()[k % 8].data());
    }
    for (std::uint32_t attempt = 1;; ++attempt) {
        const Scalar r = s != nullptr ? *s : scalar_from(seed, attempt);
        if (s != nullptr && attempt % 8 == 0) out.msg.push_back(static_cast<std::uint8_t>(attempt / 8));
        Point rb{};
        // noclamp refuses r = 0 (the identity), which is [0]B all the same.
        if (crypto_scalarmult_ed25519_base_noclamp(rb.data(), r.data()) != 0) rb = torsion()[0];
        // Guess j from the attempt; the retry ends when the hash agrees.
        const unsigned j = attempt % 8;
        crypto_core_ed25519_sub(out.sig.data(), rb.data(), torsion()[j].data());
        std::array<std::uint8_t, 64> digest;
        crypto_hash_sha512_state st;
        crypto_hash_sha512_init(&st);
        crypto_hash_sha512_update(&st, out.sig.data(), 32);
        crypto_hash_sha512_update(&st, out.pub.data(), 32);
        crypto_hash_sha512_update(&st, out.msg.data(), out.msg.size());
        crypto_hash_sha512_final(&st, digest.data());
        Scalar h;
        crypto_core_ed25519_scalar_reduce(h.data(), digest.data());
        if ((h[0] * (k % 8)) % 8 != j) continue;
        Scalar ha;
        crypto_core_ed25519_scalar_mul(ha.data(), h.data(), a.data());
        crypto_core_ed25519_scalar_add(out.sig.data() + 32, r.data(), ha.data());
        return out;
    }
}

}  // namespace wexa_crypto::test::ed
