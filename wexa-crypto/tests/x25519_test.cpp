/*
 * Runs X25519 through its default functions and through each of the two libraries, and wants the
 * same bytes from all of them. Fixed vectors pin the results, a generated series of scalars
 * compares the implementations with each other, and points of small order pin the edge case where
 * the result is zero. Values are compared as hex so that a failure prints readably.
 */
#include "wexa-crypto/src/x25519.hpp"

#include <gtest/gtest.h>

#include <array>

#include "wexa-crypto/tests/hex.hpp"

namespace wexa_crypto::x25519 {
namespace {

using test::hex;
using test::unhex;

// Takes at most 64 hex digits, since the copy is bounded by the input and not by the array; a
// shorter input leaves zeros at the end.
std::array<std::uint8_t, 32> arr(const std::string& h) {
    auto b = unhex(h);
    std::array<std::uint8_t, 32> a{};
    std::copy(b.begin(), b.end(), a.begin());
    return a;
}

TEST(X25519, Rfc7748Vectors) {
    struct Case {
        const char *scalar, *point, *out;
    };
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        // Alice's private key times Bob's public key.
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(x25519(arr(c.scalar), arr(c.point))), c.out);
        for (auto lib : {Library::Sodium, Library::OpenSsl})
            EXPECT_EQ(hex(x25519_with(lib, arr(c.scalar), arr(c.point))), c.out);
    }
    // Alice's and Bob's public keys.
    const char* base_cases[][2] = {
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
        {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
    };
    // The second result is the point of the second case above, so together the vectors cover one
    // side of an exchange: public key first, then shared secret.
    for (const auto& c : base_cases) {
        EXPECT_EQ(hex(x25519_base(arr(c[0]))), c[1]);
        for (auto lib : {Library::Sodium, Library::OpenSsl})
            EXPECT_EQ(hex(x25519_base_with(lib, arr(c[0]))), c[1]);
    }
}

// The base multiplication through Ed25519's tables against both libraries' ladders, on scalars whose
// unclamped bits vary too.
TEST(X25519, BaseMultiplicationAgreesWithTheLadders) {
    Point scalar{};
    for (int i = 0; i < 200; ++i) {
        // Repeatable bytes, no random source: for i = 1, j = 2 this is (167 + 118 + 0) ^ 2 = 287,
        // cut to 31.
        for (std::size_t j = 0; j < scalar.size(); ++j)
            scalar[j] = static_cast<std::uint8_t>((i * 167 + static_cast<int>(j) * 59 + (i >> 3)) ^ (i * j));
        const Point want = x25519_base_with(Library::Sodium, scalar);
        ASSERT_EQ(hex(x25519_base(scalar)), hex(want)) << i;
        ASSERT_EQ(hex(x25519_base_with(Library::OpenSsl, scalar)), hex(want)) << i;
        // want is a public key, so it also serves as a varied, valid point for the general
        // multiplication.
        ASSERT_EQ(hex(x25519_with(Library::OpenSsl, scalar, want)), hex(x25519(scalar, want))) << i;
    }
}

// Clamping makes the scalar a multiple of 8, and the order of each of these points divides 8, so
// the product is the neutral element, which X25519 encodes as zero.
TEST(X25519, SmallOrderPointsGiveZeroInsteadOfFailing) {
    const auto scalar = arr("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    const std::string zero(64, '0');
    const char* points[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
    };
    for (const char* p : points) {
        EXPECT_EQ(hex(x25519(scalar, arr(p))), zero) << p;
        EXPECT_EQ(hex(x25519_with(Library::OpenSsl, scalar, arr(p))), zero) << p;
    }
}

}  // namespace
}  // namespace wexa_crypto::x25519
