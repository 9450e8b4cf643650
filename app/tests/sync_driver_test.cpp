#include "app/src/sync_driver.hpp"

#include <gtest/gtest.h>

namespace wexa_app_lib::sync {
namespace {

TEST(SyncDriver, BackoffDoublesUpToAMinute) {
    const std::uint64_t want[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
    for (std::uint64_t i = 0; i < std::size(want); ++i) EXPECT_EQ(backoff_seconds(i + 1), want[i]) << i + 1;
    EXPECT_EQ(backoff_seconds(1000), 60u);
}

TEST(SyncDriver, LinkProgressPollsFastForTwoMinutes) {
    std::atomic<std::uint64_t> fast{0};
    const std::uint64_t t0 = 1'700'000'000;
    EXPECT_EQ(poll_wait(fast, t0), 50u);
    on_link_progress(fast, 10, 10, t0);  // done: no window
    EXPECT_EQ(fast.load(), 0u);
    on_link_progress(fast, 3, 10, t0);
    EXPECT_EQ(poll_wait(fast, t0), 2u);
    EXPECT_EQ(poll_wait(fast, t0 + 119), 2u);
    EXPECT_EQ(poll_wait(fast, t0 + 120), 50u);
    on_link_progress(fast, 4, 10, t0 - 60);  // an older stamp never shortens the window
    EXPECT_EQ(fast.load(), t0 + 120);
    on_link_done(fast);
    EXPECT_EQ(poll_wait(fast, t0), 50u);
}

}  // namespace
}  // namespace wexa_app_lib::sync
