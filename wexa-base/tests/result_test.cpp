/*
 * Checks that a Result carries either a value or the first error out of nested calls, and that it
 * can hold a value that cannot be copied.
 */
#include "wexa-base/src/result.hpp"

#include <gtest/gtest.h>

#include <memory>

using wexa_base::fail;
using wexa_base::Result;

namespace {

Result<int> half(int v) {
    if (v % 2) return fail(std::string("odd"));
    return v / 2;
}

// 8 gives 4 and then 2; 6 gives 3, whose halving fails, and that error is returned unchanged.
Result<int> quarter(int v) {
    WEXA_TRY(int h, half(v));
    WEXA_TRY(int q, half(h));
    return q;
}

}  // namespace

TEST(Result, PropagatesFirstError) {
    EXPECT_EQ(*quarter(8), 2);
    auto r = quarter(6);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "odd");
}

TEST(Result, HoldsMoveOnlyValues) {
    Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
    ASSERT_TRUE(r);
    auto p = std::move(r).value();
    EXPECT_EQ(*p, 7);
}
