// The record the call window's loopback bridge shares with the call glue: its secret and port, the
// joins kept for the windows and the queue of call events the window's page polls.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wexa-client/src/records/calls/book.hpp"
#include "wexa-client/src/records/ui_event.hpp"

namespace wexa_app_lib::call_window {

inline constexpr std::size_t kQueueMax = 2000;
inline constexpr std::size_t kQueueKeep = 1000;
inline constexpr std::uint64_t kTicketMs = 60'000;

struct Bridge {
    std::string secret;
    std::mutex joins_mu;
    std::map<std::string, wexa_client::calls::CallJoin> joins;
    std::mutex events_mu;
    std::vector<wexa_client::UiEvent> events;
    // Events dropped from the front of `events`: the feed's cursor counts from the bridge's start, so a
    // page open across a trim misses nothing that is still kept.
    std::uint64_t trimmed = 0;
    std::condition_variable wake;
    std::uint16_t port = 0;
    // One-time tickets of the windows' entry URLs, each naming its call, good until `expires` (Unix ms
    // of the process clock): a window that never came leaves no key to its page behind.
    struct Ticket {
        std::string call;
        std::uint64_t expires = 0;
    };
    std::mutex tickets_mu;
    std::map<std::string, Ticket> tickets;

    // Beyond 2000 queued events only the newest 1000 stay; every waiter is woken.
    void append(const std::vector<wexa_client::UiEvent>& batch);
    // Replaces an earlier join of the same call.
    void keep(wexa_client::calls::CallJoin join);
    std::optional<wexa_client::calls::CallJoin> take(const std::string& call);
};

// Set-once: the first writer wins, later writes are ignored. The application handle the bridge's threads
// use is the call layer's (`calls::app`).
std::shared_ptr<Bridge> bridge();
void set_bridge_once(std::shared_ptr<Bridge> b);

}  // namespace wexa_app_lib::call_window
