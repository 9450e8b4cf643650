/*
 * Checks that saturating addition and multiplication give the exact result while it fits and the
 * type's maximum once it does not, in either order of operands.
 */
#include "wexa-base/src/saturating.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

TEST(Saturating, StopsAtTheMaximum) {
    struct Case {
        std::uint64_t a, b, sum, product;
    };
    // The row with kMax / 1000 + 1 is the smallest factor whose product with 1000 no longer fits,
    // as the division drops a remainder; its sum is still exact.
    const Case cases[] = {
        {0, 0, 0, 0},
        {2, 3, 5, 6},
        {kMax, 0, kMax, 0},
        {kMax - 1, 1, kMax, kMax - 1},
        {kMax - 1, 2, kMax, kMax},
        {kMax / 1000 + 1, 1000, kMax / 1000 + 1001, kMax},
        {1ULL << 32, 1ULL << 32, (1ULL << 33), kMax},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wexa_base::sat_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(wexa_base::sat_add(c.b, c.a), c.sum) << c.b << " + " << c.a;
        EXPECT_EQ(wexa_base::sat_mul(c.a, c.b), c.product) << c.a << " * " << c.b;
        EXPECT_EQ(wexa_base::sat_mul(c.b, c.a), c.product) << c.b << " * " << c.a;
    }
    // The true sum is 0x100000010, which needs 33 bits, so the limit follows the chosen type and
    // not 64 bits.
    EXPECT_EQ(wexa_base::sat_add<std::uint32_t>(0xffff'fff0U, 0x20U), 0xffff'ffffU);
}

}  // namespace
