// The sync driver's timing rules: the back-off after failed rounds and the long-poll wait, which is
// short while a device link is in progress.
#pragma once

#include <atomic>
#include <cstdint>

namespace wexa_app_lib::sync {

inline constexpr std::uint64_t kMaxBackoffSeconds = 60;
inline constexpr std::uint64_t kFastWindowSeconds = 120;
inline constexpr std::uint64_t kFastWait = 2;
inline constexpr std::uint64_t kSlowWait = 50;

// Seconds to wait after `failures` consecutive failed rounds (at least 1): 1, 2, 4, ... capped at 60.
std::uint64_t backoff_seconds(std::uint64_t failures);

// The `wait` of the next inbox long poll.
std::uint64_t poll_wait(const std::atomic<std::uint64_t>& fast_until, std::uint64_t now);

// Link progress seen in a batch: an unfinished link polls fast for the next 120 s.
void on_link_progress(std::atomic<std::uint64_t>& fast_until, std::uint64_t done, std::uint64_t total,
                      std::uint64_t now);
// A finished link returns to the slow poll at once.
void on_link_done(std::atomic<std::uint64_t>& fast_until);

}  // namespace wexa_app_lib::sync
