// The sync driver's timing rules: the back-off after failed rounds and the long-poll wait, which is
// short while a device link is in progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace wexa_app_lib::sync {

inline constexpr std::uint64_t kMaxBackoffSeconds = 60;
inline constexpr std::uint64_t kFastWindowSeconds = 120;
inline constexpr std::uint64_t kFastWait = 2;
inline constexpr std::uint64_t kSlowWait = 50;

// While messages wait in the outbox, the home is probed this often (and never more than once a
// second), so they go within a few seconds of its return whatever the back-off has reached.
inline constexpr std::uint64_t kOutboxProbeSeconds = 2;

// Seconds to wait after `failures` consecutive failed rounds (at least 1): 1, 2, 4, ... capped at 60.
std::uint64_t backoff_seconds(std::uint64_t failures);
// The wait before the next round after failed ones: the back-off, or the probe while the outbox waits.
std::uint64_t retry_seconds(std::uint64_t failures, bool outbox_waiting);

// The `wait` of the next inbox long poll.
std::uint64_t poll_wait(const std::atomic<std::uint64_t>& fast_until, std::uint64_t now);
// That wait (seconds) shortened so the poll ends by `due` (ms), the next reminder or scheduled message.
std::uint64_t until_due(std::uint64_t wait, std::optional<std::uint64_t> due, std::uint64_t now_ms);

// Raises the fast-poll deadline to at least now + 120 s; concurrent raises never lower it.
void raise_fast(std::atomic<std::uint64_t>& fast_until, std::uint64_t now);
// Link progress seen in a batch: an unfinished link polls fast for the next 120 s.
void on_link_progress(std::atomic<std::uint64_t>& fast_until, std::uint64_t done, std::uint64_t total,
                      std::uint64_t now);
// A finished link returns to the slow poll at once.
void on_link_done(std::atomic<std::uint64_t>& fast_until);
// Raises `fast_until` to `until` in one atomic maximum: a later value already there stays.
void raise_fast_until(std::atomic<std::uint64_t>& fast_until, std::uint64_t until);

}  // namespace wexa_app_lib::sync

#include <functional>
#include <memory>
#include <vector>

#include "app/src/state/app_handle.hpp"
#include "app/src/state/app_state.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"

typedef struct _GNetworkMonitor GNetworkMonitor;

namespace wexa_app_lib::sync {

inline constexpr std::string_view kNetEvent = "wexa://net";

using Events = std::vector<wexa_client::UiEvent>;

// The parts of a sync loop that tests replace. Every member left empty takes the real one.
struct Driver {
    // One round: the inbox long-poll with that wait (seconds) and everything the client does with it.
    std::function<wexa_client::Result<Events>(const wexa_client::Client&, std::uint64_t wait)> round;
    // The call timers after a good round; their events join the batch.
    std::function<Events(const wexa_client::Client&)> calls_tick;
    // The back-off: waits that many seconds or until `wake` is notified.
    std::function<void(std::uint64_t seconds, Notifier& wake)> back_off;
    std::function<std::uint64_t()> now_s;
    // The idle wait while the gate is shut: until `wake` is notified or a bound passes.
    std::function<void(Notifier& wake)> idle_wait;
    // Called once when the loop ends (tests).
    std::function<void()> ended;
};

// A command's request to the home succeeded: "online" at once when the loop last saw the home
// unreachable, and a loop in its back-off starts the next round now.
void home_reached(const App& app, AppState& state);
// The desktop's network came back: a loop in its back-off starts the next round now.
void network_changed(AppState& state, bool available);
// Calls `network_changed` on every "network-changed" of `monitor` (the desktop's: GIO's default);
// the handler's id, for g_signal_handler_disconnect.
unsigned long watch_network(AppState& state, GNetworkMonitor* monitor);

// Whether the loop waits idle instead of polling: only while paused and no call rings or runs.
bool idle(const AppState& state);

// The loop of generation `gen`, on the calling thread, until `sync_gen` moves on.
void run(const App& app, AppState& state, wexa_client::Client client, std::uint64_t gen,
         const Driver& driver);

}  // namespace wexa_app_lib::sync

namespace wexa_app_lib {

// Starts the sync loop of `client` on the job pool as the only current one; older loops end after
// their current round. `state` must outlive the loop.
void start_sync(const App& app, AppState& state, const wexa_client::Client& client,
                std::shared_ptr<const sync::Driver> driver = nullptr);

}  // namespace wexa_app_lib
