/*
 * Pins which encodings is_ed25519_point accepts: 32 little-endian bytes holding y, with the sign
 * of x in the top bit, that name a curve point in canonical form. Generated public keys must pass
 * as well.
 */
#include "wexa-proto/src/point.hpp"

#include <gtest/gtest.h>

#include "wexa-crypto/src/ed25519.hpp"

namespace wexa_proto {
namespace {

// 32 little-endian bytes: low byte, 30 copies of the middle byte, top byte.
wexa_base::Bytes enc(std::uint8_t low, std::uint8_t mid, std::uint8_t top) {
    wexa_base::Bytes b(32, mid);
    b[0] = low;
    b[31] = top;
    return b;
}

TEST(PointTest, DecodesExactlyTheCurvePoints) {
    struct Case {
        const char* what;
        wexa_base::Bytes bytes;
        bool point;
    };
    // The prime p is 2^255 - 19, so its low byte is ed and p - 1 starts with ec. Values from p
    // upward are refused even where they reduce to a valid y, as p + 1 does to 1. Where x is 0
    // there is no odd twin, so a set sign bit is refused too.
    const Case cases[] = {
        {"base point", enc(0x58, 0x66, 0x66), true},
        {"y = 3", enc(3, 0, 0), true},
        {"y = 3, odd x", enc(3, 0, 0x80), true},
        {"y = 2, x^2 not a square", enc(2, 0, 0), false},
        {"y = 7, x^2 not a square", enc(7, 0, 0), false},
        {"identity", enc(1, 0, 0), true},
        {"identity with the sign of x set", enc(1, 0, 0x80), false},
        {"y = p - 1, x = 0", enc(0xec, 0xff, 0x7f), true},
        {"y = p - 1 with the sign of x set", enc(0xec, 0xff, 0xff), false},
        {"y = p", enc(0xed, 0xff, 0x7f), false},
        {"y = p + 1, non-canonical identity", enc(0xee, 0xff, 0x7f), false},
        {"y = 2^255 - 1", enc(0xff, 0xff, 0x7f), false},
        {"31 bytes", wexa_base::Bytes(31, 0), false},
        {"33 bytes", wexa_base::Bytes(33, 0), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_ed25519_point(c.bytes), c.point) << c.what;
}

TEST(PointTest, EveryGeneratedPublicKeyIsAPoint) {
    for (int i = 0; i < 32; ++i) {
        const auto pair = wexa_crypto::ed25519::generate();
        EXPECT_TRUE(is_ed25519_point(pair.pub));
    }
}

}  // namespace
}  // namespace wexa_proto
