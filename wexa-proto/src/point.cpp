/*
 * Decides whether 32 bytes are the encoding of a point on the Ed25519 curve. It reads y, forms x^2
 * = (y^2 - 1) / (d y^2 + 1) as a fraction u / v, and tries to take the square root; without a root
 * there is no such point. Sums and differences leave limbs unnormalised, products carry them back
 * to size, and only the packed form is unique, so comparisons go through it.
 */
#include "wexa-proto/src/point.hpp"

#include <array>
#include <cstdint>

namespace wexa_proto {
namespace {

// Field elements mod p = 2^255 - 19 as sixteen 16-bit limbs held in 64-bit integers. Only public data
// passes through here, so plain (not constant-time) code is fine.
using Fe = std::array<std::int64_t, 16>;
using Exponent = std::array<std::uint8_t, 32>;  // little-endian

void carry(Fe& a) {
    for (int i = 0; i < 16; ++i) {
        // The added 2^16 is taken back by the c - 1 passed on, so the value is unchanged and
        // negative limbs work too: -1 becomes 65535 with c = 0, and the next limb gets -1.
        a[i] += std::int64_t{1} << 16;
        const std::int64_t c = a[i] >> 16;
        a[i] -= c * 65536;
        if (i < 15) {
            a[i + 1] += c - 1;
        } else {
            a[0] += 38 * (c - 1);  // 2^256 = 38 mod p
        }
    }
}

Fe add(const Fe& a, const Fe& b) {
    Fe r;
    for (int i = 0; i < 16; ++i) r[i] = a[i] + b[i];
    return r;
}

Fe sub(const Fe& a, const Fe& b) {
    Fe r;
    for (int i = 0; i < 16; ++i) r[i] = a[i] - b[i];
    return r;
}

Fe mul(const Fe& a, const Fe& b) {
    std::array<std::int64_t, 31> t{};
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) t[i + j] += a[i] * b[j];
    }
    // Column i + 16 weighs 2^256 times column i, hence the factor 38. Column 15 has no partner, so
    // the loop stops at 14.
    for (int i = 0; i < 15; ++i) t[i] += 38 * t[i + 16];
    Fe r;
    for (int i = 0; i < 16; ++i) r[i] = t[i];
    carry(r);
    carry(r);
    return r;
}

// Square and multiply from the top bit down: exponent 5 (binary 101) goes through base, base^2,
// base^4 and base^5.
Fe pow(const Fe& base, const Exponent& e) {
    Fe r{};
    r[0] = 1;
    for (int bit = 255; bit >= 0; --bit) {
        r = mul(r, r);
        if ((e[bit / 8] >> (bit % 8)) & 1) r = mul(r, base);
    }
    return r;
}

// The canonical 32-byte encoding (fully reduced).
std::array<std::uint8_t, 32> pack(Fe a) {
    carry(a);
    carry(a);
    carry(a);
    // The carried value is below 2^256 = 2p + 38, so taking p off at most twice reduces it fully.
    // A borrow means the value was already below p and is kept.
    for (int round = 0; round < 2; ++round) {
        Fe m;
        m[0] = a[0] - 0xffed;
        for (int i = 1; i < 15; ++i) {
            m[i] = a[i] - 0xffff - ((m[i - 1] >> 16) & 1);
            m[i - 1] &= 0xffff;
        }
        m[15] = a[15] - 0x7fff - ((m[14] >> 16) & 1);
        const bool borrow = ((m[15] >> 16) & 1) != 0;
        m[14] &= 0xffff;
        if (!borrow) a = m;
    }
    std::array<std::uint8_t, 32> out;
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(a[i] & 0xff);
        out[2 * i + 1] = static_cast<std::uint8_t>((a[i] >> 8) & 0xff);
    }
    return out;
}

Fe small(std::int64_t v) {
    Fe r{};
    r[0] = v;
    return r;
}

Fe neg(const Fe& a) {
    return sub(small(0), a);
}

bool equal(const Fe& a, const Fe& b) {
    return pack(a) == pack(b);
}

// The exponents used here differ from all ones only in their end bytes; 0xeb and 0x7f give 2^255 -
// 21 = p - 2.
Exponent exponent(std::uint8_t low, std::uint8_t high) {
    Exponent e;
    e.fill(0xff);
    e[0] = low;
    e[31] = high;
    return e;
}

}  // namespace

bool is_ed25519_point(wexa_base::ByteView encoded) noexcept {
    if (encoded.size() != 32) return false;
    const bool x_sign = (encoded[31] & 0x80) != 0;

    // y must be below p: refuse p..2^255-1 (top byte 0x7f, 30 bytes of 0xff, low byte at least 0xed).
    bool all_ff = (encoded[31] & 0x7f) == 0x7f;
    for (int i = 1; i < 31 && all_ff; ++i) all_ff = encoded[i] == 0xff;
    if (all_ff && encoded[0] >= 0xed) return false;

    Fe y;
    for (int i = 0; i < 16; ++i) y[i] = encoded[2 * i] | (std::int64_t{encoded[2 * i + 1]} << 8);
    // The top bit is the sign of x, saved above, and is no part of y.
    y[15] &= 0x7fff;

    static const Fe d = [] {
        const Fe inv = pow(small(121666), exponent(0xeb, 0x7f));  // 121666^(p-2)
        return mul(neg(small(121665)), inv);
    }();
    static const Fe sqrt_m1 = pow(small(2), exponent(0xfb, 0x1f));  // 2^((p-1)/4)

    const Fe one = small(1);
    const Fe y2 = mul(y, y);
    const Fe u = sub(y2, one);
    const Fe v = add(mul(d, y2), one);
    // Candidate root x = u v^3 (u v^7)^((p-5)/8).
    const Fe v3 = mul(mul(v, v), v);
    const Fe v7 = mul(mul(v3, v3), v);
    Fe x = mul(mul(u, v3), pow(mul(u, v7), exponent(0xfd, 0x0f)));
    const Fe vx2 = mul(v, mul(x, x));
    // If v x^2 is -u, multiplying x by the root of -1 flips the sign and gives the root. If it is
    // neither u nor -u, u / v has no square root.
    if (!equal(vx2, u)) {
        if (!equal(vx2, neg(u))) return false;
        x = mul(x, sqrt_m1);
    }
    // Zero has no negative, so x = 0 with the sign bit set is refused. For y = 1, u and x are 0: a
    // last byte of 0x00 passes and 0x80 fails.
    const bool x_zero = pack(x) == std::array<std::uint8_t, 32>{};
    return !(x_zero && x_sign);
}

}  // namespace wexa_proto
