/*
 * Checks the buffer type for secrets, the comparison of byte strings and the random helpers. The
 * buffer tests look at raw memory through a saved pointer, because the wiped bytes lie outside the
 * size the buffer reports.
 */
#include "wexa-crypto/src/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "wexa-crypto/src/random.hpp"

namespace wexa_crypto {
namespace {

bool all_zero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

TEST(SecretBuffer, ShrinkAndClearWipeTheWholeCapacity) {
    SecretBuffer s(wexa_base::Bytes(64, 0xAB));
    const std::uint8_t* p = s.data();
    s.resize(8);
    ASSERT_EQ(s.data(), p);  // same block: shrinking keeps the allocation
    // Of the 64 bytes, 8 stay in use and the other 56 must already be zero.
    EXPECT_TRUE(all_zero(p + 8, 56));
    EXPECT_EQ(s[0], 0xAB);
    // The last check reads through p, so it needs clear() to keep the block as well.
    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_TRUE(all_zero(p, 64));
}

TEST(SecretBuffer, CopyMoveAndCompare) {
    SecretBuffer a(wexa_base::Bytes{1, 2, 3});
    SecretBuffer b = a;
    EXPECT_TRUE(a == b);
    b[2] = 4;
    EXPECT_FALSE(a == b);
    SecretBuffer c = std::move(b);
    EXPECT_EQ(c.size(), 3u);
    c = a;
    EXPECT_TRUE(c == a);
    c.append(wexa_base::Bytes{9});
    EXPECT_FALSE(c == a);  // different lengths
    // c holds 1, 2, 3, 9 here, so index 4 is the one byte this adds.
    c.resize(5);
    EXPECT_EQ(c[4], 0);  // growing zero-fills
}

TEST(CtEqual, ComparesContentsAndLengths) {
    const wexa_base::Bytes a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4}, d{1, 2};
    EXPECT_TRUE(ct_equal(a, b));
    EXPECT_FALSE(ct_equal(a, c));
    EXPECT_FALSE(ct_equal(a, d));
    EXPECT_TRUE(ct_equal({}, {}));
}

TEST(Random, FillsAndDiffers) {
    auto a = random(32), b = random(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_EQ(random_secret(16).size(), 16u);
    EXPECT_NE(random_array<32>(), random_array<32>());
}

}  // namespace
}  // namespace wexa_crypto
