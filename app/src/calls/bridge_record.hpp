// The record the call window's loopback bridge shares with the call glue: its secret and port, the
// joins kept for the windows and the queue of call events the window's page polls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wexa-client/src/records/calls/book.hpp"
#include "wexa-client/src/records/ui_event.hpp"

namespace wexa_app_lib::call_window {

inline constexpr std::size_t kQueueMax = 2000;
inline constexpr std::size_t kQueueKeep = 1000;
inline constexpr std::uint64_t kTicketMs = 60'000;

// A call window as the application sees it: the event polls its page holds open and since when none
// is. Watched from its page's first poll or its browser's exit on; before that the browser may still
// be starting. `left`: its page went rather than paused, so only a reload's grace is waited for.
struct Window {
    int polls = 0;
    bool watched = false;
    bool left = false;
    std::chrono::steady_clock::time_point idle_since{};
};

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
    // The windows opened, by call id; only these are watched. Every change wakes `windows_wake`.
    std::mutex windows_mu;
    std::condition_variable windows_wake;
    std::map<std::string, Window> windows;

    // Beyond 2000 queued events only the newest 1000 stay; every waiter is woken.
    void append(const std::vector<wexa_client::UiEvent>& batch);
    // Replaces an earlier join of the same call.
    void keep(wexa_client::calls::CallJoin join);
    // The join stays for a reload of the window's page; it goes with the window.
    std::optional<wexa_client::calls::CallJoin> join_of(const std::string& call);
    std::optional<wexa_client::calls::CallJoin> take(const std::string& call);

    // A window opened for `call` (again: a fresh record). Polls and exits of other calls are ignored.
    void window_opened(const std::string& call);
    void poll_begins(std::string_view call);
    // `left`: the poll ended because its page went.
    void poll_ends(std::string_view call, bool left = false);
    void browser_exited(const std::string& call);
    // Blocks until a watched window has had no poll open for `wait`, or for `grace` once its page left;
    // answers its call, forgotten.
    std::string next_gone(std::chrono::milliseconds wait, std::chrono::milliseconds grace);
    // Whether `done` holds of the windows within `bound`, looked at on each change.
    bool windows_become(std::chrono::milliseconds bound,
                        const std::function<bool(const std::map<std::string, Window>&)>& done);
};

// Set-once: the first writer wins, later writes are ignored. The application handle the bridge's threads
// use is the call layer's (`calls::app`).
std::shared_ptr<Bridge> bridge();
void set_bridge_once(std::shared_ptr<Bridge> b);

}  // namespace wexa_app_lib::call_window
