/*
 * Computes the sync waits from a failure count and a shared atomic deadline, which link progress
 * extends, link completion clears and poll_wait() compares with `now`.
 */
#include "app/src/sync_driver.hpp"

namespace wexa_app_lib::sync {

std::uint64_t backoff_seconds(std::uint64_t failures) {
    if (failures <= 1) return 1;
    if (failures > 7) return kMaxBackoffSeconds;
    // 6 failures give 32; 7 give 64, cut to 60.
    std::uint64_t s = std::uint64_t{1} << (failures - 1);
    return s < kMaxBackoffSeconds ? s : kMaxBackoffSeconds;
}

std::uint64_t poll_wait(const std::atomic<std::uint64_t>& fast_until, std::uint64_t now) {
    return fast_until.load() > now ? kFastWait : kSlowWait;
}

void on_link_progress(std::atomic<std::uint64_t>& fast_until, std::uint64_t done, std::uint64_t total,
                      std::uint64_t now) {
    if (done >= total) return;
    std::uint64_t until = now + kFastWindowSeconds;
    std::uint64_t cur = fast_until.load();
    // A failed exchange reloads `cur`, so another thread's later deadline is kept.
    while (cur < until && !fast_until.compare_exchange_weak(cur, until)) {
    }
}

void on_link_done(std::atomic<std::uint64_t>& fast_until) {
    fast_until.exchange(0);
}

}  // namespace wexa_app_lib::sync
