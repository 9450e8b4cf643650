// A queued text refused for good: it stays in the outbox, with its text and error, to be shown as not
// sent until the user deletes it, and is never tried again.
#pragma once

#include <cstdint>
#include <limits>

#include "wexa-client/src/records/outbox.hpp"

namespace wexa_client::outbox {

// The next_try that marks such an item; no retry falls due then.
inline constexpr std::uint64_t kNotSent = std::numeric_limits<std::uint64_t>::max();

inline bool not_sent(const OutboxItem& item) {
    return item.next_try == kNotSent;
}

}  // namespace wexa_client::outbox
