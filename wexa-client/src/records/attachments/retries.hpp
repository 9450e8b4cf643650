// The retry wrapper of blob transfers: a few tries for failures that may pass on their own.
#pragma once

#include <cstdint>
#include <functional>

#include "wexa-client/src/records/error.hpp"

namespace wexa_client::attachments {

inline constexpr int kTries = 4;
inline constexpr std::uint64_t kFirstWaitMs = 500;

// Waits between tries; tests hand in one that only records the waits. Empty: the process clock.
using Sleeper = std::function<void(std::uint64_t ms)>;

// Transport failures and 5xx answers.
bool retryable(const Error& e);
void sleep_ms(const Sleeper& sleep, std::uint64_t ms);

// Calls `op` (which starts one fresh attempt per call) up to four times, waiting 500, 1000 and
// 2000 ms between tries; any other failure, or the last one, is returned as it is.
template <class Op>
auto with_retries(Op&& op, const Sleeper& sleep = {}) -> decltype(op()) {
    std::uint64_t wait = kFirstWaitMs;
    for (int attempt = 0;; ++attempt) {
        auto r = op();
        if (r || !retryable(r.error()) || attempt + 1 >= kTries) return r;
        sleep_ms(sleep, wait);
        wait *= 2;
    }
}

}  // namespace wexa_client::attachments
