/*
 * Decides which failures with_retries may try again and does its waiting, through the caller's
 * sleeper or else the process clock.
 */
#include "wexa-client/src/records/attachments/retries.hpp"

#include "wexa-base/src/runtime.hpp"

namespace wexa_client::attachments {

bool retryable(const Error& e) {
    if (e.is<Error::Network>()) return true;
    const auto* s = e.get<Error::Server>();
    // A 503 is tried again, a 404 is final.
    return s && s->status >= 500 && s->status <= 599;
}

void sleep_ms(const Sleeper& sleep, std::uint64_t ms) {
    if (sleep) return sleep(ms);
    wexa_base::rt::process_clock().sleep_ms(ms, wexa_base::rt::CancelToken{});
}

}  // namespace wexa_client::attachments
