/*
 * Carries call state between the threads that produce it and those that serve a window's page.
 * Events, joins and windows each have their own mutex, and no method here holds two of them. Polls
 * and browser exits update a window's record, and next_gone sleeps on those records until one has
 * been idle too long.
 */
#include "app/src/calls/bridge_record.hpp"

#include <atomic>

namespace wexa_app_lib::call_window {
namespace {

std::once_flag bridge_once;
std::shared_ptr<Bridge> bridge_slot;
std::atomic<bool> bridge_set{false};

}  // namespace

void Bridge::append(const std::vector<wexa_client::UiEvent>& batch) {
    if (batch.empty()) return;
    {
        std::lock_guard lock(events_mu);
        events.insert(events.end(), batch.begin(), batch.end());
        if (events.size() > kQueueMax) {
            // Counted before the erase, while the size is still the old one, so that trimmed plus
            // size, the feed's end, does not move. With 1990 queued, a batch of 20 makes 2010:
            // 1010 are added to trimmed and 1000 stay.
            trimmed += events.size() - kQueueKeep;
            events.erase(events.begin(), events.end() - kQueueKeep);
        }
    }
    wake.notify_all();
}

void Bridge::keep(wexa_client::calls::CallJoin join) {
    std::lock_guard lock(joins_mu);
    // Copied out first, so that the key is not read from a join that is being moved into the map.
    std::string id = join.call.id;
    joins.insert_or_assign(std::move(id), std::move(join));
}

std::optional<wexa_client::calls::CallJoin> Bridge::join_of(const std::string& call) {
    std::lock_guard lock(joins_mu);
    auto it = joins.find(call);
    if (it == joins.end()) return std::nullopt;
    return it->second;
}

std::optional<wexa_client::calls::CallJoin> Bridge::take(const std::string& call) {
    std::lock_guard lock(joins_mu);
    auto it = joins.find(call);
    if (it == joins.end()) return std::nullopt;
    auto join = std::move(it->second);
    joins.erase(it);
    return join;
}

void Bridge::window_opened(const std::string& call) {
    {
        std::lock_guard lock(windows_mu);
        windows.insert_or_assign(call, Window{});
    }
    windows_wake.notify_all();
}

void Bridge::poll_begins(std::string_view call) {
    {
        std::lock_guard lock(windows_mu);
        auto it = windows.find(std::string(call));
        if (it == windows.end()) return;
        ++it->second.polls;
        it->second.watched = true;
        // A poll within the grace, as after a reload, takes back the mark that the page left.
        it->second.left = false;
    }
    windows_wake.notify_all();
}

void Bridge::poll_ends(std::string_view call, bool left) {
    {
        std::lock_guard lock(windows_mu);
        auto it = windows.find(std::string(call));
        // A poll may end after its window was forgotten or opened afresh; without the check its
        // end could push the count to -1.
        if (it == windows.end() || it->second.polls == 0) return;
        if (--it->second.polls == 0) {
            it->second.idle_since = std::chrono::steady_clock::now();
            it->second.left = left;
        }
    }
    windows_wake.notify_all();
}

void Bridge::browser_exited(const std::string& call) {
    {
        std::lock_guard lock(windows_mu);
        auto it = windows.find(call);
        if (it == windows.end()) return;
        // A browser that handed the page to one already running exits at once: the page's polls
        // still count, and before the page's first poll only the watchdog ends it. Once its page
        // polled, a browser gone with no poll open took the page with it.
        if (!it->second.watched)
            it->second.idle_since = std::chrono::steady_clock::now();
        else if (it->second.polls == 0)
            it->second.left = true;
        // Set last, because the branches above test the old value. An unwatched record needs its
        // idle time started there: its idle_since is still the clock's epoch, which next_gone
        // could take as long overdue.
        it->second.watched = true;
    }
    windows_wake.notify_all();
}

std::string Bridge::next_gone(std::chrono::milliseconds wait, std::chrono::milliseconds grace) {
    std::unique_lock lock(windows_mu);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> soonest;
        for (auto it = windows.begin(); it != windows.end(); ++it) {
            if (!it->second.watched || it->second.polls > 0) continue;
            // With a wait of 10000 ms and a grace of 3000 ms, a window idle for 4 seconds is due
            // if its page left and has 6 seconds more if not. A grace longer than the wait counts
            // as the wait.
            const auto due = it->second.idle_since + (it->second.left ? std::min(grace, wait) : wait);
            if (due <= now) {
                // Copied before the erase destroys the key. With the record gone, the call is not
                // answered again unless window_opened adds it anew.
                std::string call = it->first;
                windows.erase(it);
                windows_wake.notify_all();
                return call;
            }
            if (!soonest || due < *soonest) soonest = due;
        }
        // Waiting releases the lock so that polls can change the records, and each wake scans them
        // all again. With no window counting down there is no deadline, only the next change.
        if (soonest)
            windows_wake.wait_until(lock, *soonest);
        else
            windows_wake.wait(lock);
    }
}

bool Bridge::windows_become(std::chrono::milliseconds bound,
                            const std::function<bool(const std::map<std::string, Window>&)>& done) {
    std::unique_lock lock(windows_mu);
    return windows_wake.wait_for(lock, bound, [&] { return done(windows); });
}

std::shared_ptr<Bridge> bridge() {
    // The flag is stored after the slot is written and the slot is not written again, so a reader
    // that sees it set can copy the pointer without a lock.
    return bridge_set.load() ? bridge_slot : nullptr;
}

void set_bridge_once(std::shared_ptr<Bridge> b) {
    std::call_once(bridge_once, [&] {
        bridge_slot = std::move(b);
        bridge_set.store(true);
    });
}

}  // namespace wexa_app_lib::call_window
