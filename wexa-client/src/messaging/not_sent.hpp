// A queued text refused for good: it stays in the outbox, with its text and error, to be shown as not
// sent until the user deletes it, and is never tried again. And the items that fall due at once.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "wexa-client/src/records/outbox.hpp"

namespace wexa_client {
class Client;
}

namespace wexa_client::outbox {

// The next_try that marks such an item; no retry falls due then.
inline constexpr std::uint64_t kNotSent = std::numeric_limits<std::uint64_t>::max();

inline bool not_sent(const OutboxItem& item) {
    return item.next_try == kNotSent;
}

// After a send the home took, nothing waiting needs to wait for its back-off any longer.
inline void due_now(std::vector<OutboxItem>& items, std::uint64_t now) {
    for (auto& i : items)
        if (!not_sent(i) && i.next_try > now) i.next_try = now;
}
// The same for the client's outbox, and the outbox task started for them (outbox.cpp).
void send_waiting(const Client& client);

}  // namespace wexa_client::outbox
