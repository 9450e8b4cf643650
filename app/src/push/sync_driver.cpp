/*
 * Runs the sync loop: long-poll the home, hand the events on, and wait longer after each failure
 * in a row. Starting a loop raises a generation number shared through the app state; a loop
 * compares it with its own at the top, after the round and after the call timers, and ends once
 * they differ. A good round's events adjust the poll speed, gain those of the call timers, and
 * then go to calls, notifications and the page. Commands and network changes cut a wait short
 * through a shared wake-up.
 */
#include "app/src/push/sync_driver.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <string>

#include "app/src/calls/calls.hpp"
#include "app/src/messaging/rich.hpp"
#include "app/src/push/notify.hpp"
#include "app/src/push/push.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/messaging/not_sent.hpp"
#include "wexa-client/src/state/inner.hpp"

namespace wexa_app_lib::sync {

// Five failures give 1 << 4 = 16 s; seven give 64, capped to 60. Larger counts return before the
// shift, which would be undefined from 64 bits on.
std::uint64_t backoff_seconds(std::uint64_t failures) {
    if (failures <= 1) return 1;
    if (failures > 7) return kMaxBackoffSeconds;
    std::uint64_t s = std::uint64_t{1} << (failures - 1);
    return s < kMaxBackoffSeconds ? s : kMaxBackoffSeconds;
}

// After six failures the back-off is 32 s, but 2 s with messages waiting; after one it stays at 1
// s either way.
std::uint64_t retry_seconds(std::uint64_t failures, bool outbox_waiting) {
    const std::uint64_t s = backoff_seconds(failures);
    return outbox_waiting ? std::min(s, kOutboxProbeSeconds) : s;
}

// The deadline itself no longer counts as fast: at now == fast_until the slow wait applies.
std::uint64_t poll_wait(const std::atomic<std::uint64_t>& fast_until, std::uint64_t now) {
    return fast_until.load() > now ? kFastWait : kSlowWait;
}

std::uint64_t until_due(std::uint64_t wait, std::optional<std::uint64_t> due, std::uint64_t now_ms) {
    if (!due) return wait;
    if (*due <= now_ms) return 0;
    // Rounded up so the poll does not end before the due time: 1500 ms ahead gives (1500 + 999) /
    // 1000 = 2 s. The check above keeps the unsigned subtraction from wrapping.
    const std::uint64_t seconds = (*due - now_ms + 999) / 1000;
    return seconds < wait ? seconds : wait;
}

void raise_fast_until(std::atomic<std::uint64_t>& fast_until, std::uint64_t until) {
    std::uint64_t cur = fast_until.load();
    // A failed exchange reloads cur, so the loop stops as soon as another thread has stored an
    // equal or later deadline.
    while (cur < until && !fast_until.compare_exchange_weak(cur, until)) {
    }
}

void raise_fast(std::atomic<std::uint64_t>& fast_until, std::uint64_t now) {
    raise_fast_until(fast_until, now + kFastWindowSeconds);
}

void on_link_progress(std::atomic<std::uint64_t>& fast_until, std::uint64_t done, std::uint64_t total,
                      std::uint64_t now) {
    // Also leaves the deadline alone when both numbers are 0.
    if (done >= total) return;
    raise_fast(fast_until, now);
}

void on_link_done(std::atomic<std::uint64_t>& fast_until) {
    // Zero is never later than now, so poll_wait picks the slow wait straight away.
    fast_until.exchange(0);
}

}  // namespace wexa_app_lib::sync

namespace wexa_app_lib::sync {
namespace {

// The client's sync round once it is part of the build; until then every round fails plainly.
template <class C>
wexa_client::Result<Events> client_round(const C& client, std::uint64_t wait) {
    // The test depends on the template parameter, so a client type without sync still compiles and
    // takes the other branch.
    if constexpr (requires { client.sync(wait); }) {
        return client.sync(wait);
    } else {
        (void)client;
        (void)wait;
        return wexa_base::fail(
            wexa_client::Error(wexa_client::Error::Refused{"sync is not available in this build"}));
    }
}

template <class C>
Events client_calls_tick(const C& client) {
    if constexpr (requires { client.calls_tick(); }) {
        return client.calls_tick();
    } else {
        (void)client;
        return {};
    }
}

std::uint64_t system_now_s() {
    return wexa_base::rt::process_clock().now_s();
}

// Whether messages wait in the outbox for the home (not those refused for good).
bool outbox_waiting(const wexa_client::Client& client) {
    auto in = client.lock();
    return std::any_of(in->rich.outbox.begin(), in->rich.outbox.end(),
                       [](const auto& item) { return !wexa_client::outbox::not_sent(item); });
}

bool ringing(const wexa_client::UiEvent& e) {
    const auto* call = std::get_if<wexa_client::UiEvent::Call>(&e.value);
    return call != nullptr && call->call.state == wexa_client::calls::CallState::ringing;
}

void emit_text(const App& app, std::string_view event, std::string_view text) {
    if (app) app->emit(event, nlohmann::json(std::string(text)));
}

}  // namespace

void home_reached(const App& app, AppState& state) {
    // The exchange lets just one of several concurrent callers see true, so "online" is emitted
    // once per recovery here.
    if (state.offline.exchange(false)) emit_text(app, kNetEvent, "online");
    state.sync_wake.notify();
}

void network_changed(AppState& state, bool available) {
    if (available) state.sync_wake.notify();
}

unsigned long watch_network(AppState& state, GNetworkMonitor* monitor) {
    // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
    // The handler keeps the address of state, so disconnect it before state goes away.
    return g_signal_connect(monitor, "network-changed",
                            G_CALLBACK(+[](GNetworkMonitor*, gboolean available, gpointer d) {
                                network_changed(*static_cast<AppState*>(d), available != FALSE);
                            }),
                            &state);
}

bool idle(const AppState& state) {
    return state.paused.load() && !calls::IN_CALL.load() && !calls::RINGING.load();
}

void run(const App& app, AppState& state, wexa_client::Client client, std::uint64_t gen, const Driver& d) {
    wexa_base::rt::BlockingScope waiting;
    auto now = d.now_s ? d.now_s : system_now_s;
    std::uint64_t failures = 0;
    while (state.sync_gen.load() == gen) {
        if (idle(state)) {
            // Bounded, so a sign-out or a newer loop is noticed without a wake-up.
            if (d.idle_wait) {
                d.idle_wait(state.sync_wake);
            } else {
                state.sync_wake.wait_for(std::chrono::seconds(kSlowWait));
            }
            continue;
        }
        // The clock for the fast window counts seconds, while the due time and its clock are in
        // milliseconds.
        const std::uint64_t wait =
            until_due(poll_wait(state.fast_until, now()), client.next_due(), wexa_client::now_ms());
        auto round = d.round ? d.round(client, wait) : client_round(client, wait);
        // A sign-out or a newer loop during the round: this one says nothing more.
        if (state.sync_gen.load() != gen) break;
        if (!round) {
            state.offline.store(true);
            // Raised before the wait is worked out, so the first failure counts as 1 and waits 1
            // s.
            ++failures;
            const auto seconds = retry_seconds(failures, outbox_waiting(client));
            // The page counts down to the next round from this.
            emit_text(
                app, kNetEvent,
                "offline: " + round.error().to_string() + " · next try in " + std::to_string(seconds) + " s");
            if (d.back_off) {
                d.back_off(seconds, state.sync_wake);
            } else {
                state.sync_wake.wait_for(std::chrono::seconds(seconds));
            }
            continue;
        }
        failures = 0;
        state.offline.store(false);
        Events events = std::move(round).value();
        // Batch order matters: a finished link clears the fast window, and unfinished progress
        // later in the same batch opens it again.
        for (const auto& e : events) {
            if (const auto* p = std::get_if<wexa_client::UiEvent::LinkProgress>(&e.value)) {
                on_link_progress(state.fast_until, p->done, p->total, now());
            } else if (std::holds_alternative<wexa_client::UiEvent::LinkDone>(e.value)) {
                on_link_done(state.fast_until);
            }
        }
        auto ticked = d.calls_tick ? d.calls_tick(client) : client_calls_tick(client);
        // Joined before the steps below, so calls, notifications and the page see timer events
        // like those of the round.
        for (auto& e : ticked) events.push_back(std::move(e));
        // The generation may have moved on during the timers; an outdated loop then drops the
        // whole batch.
        if (state.sync_gen.load() != gen) break;
        calls::observe(events);
        if (app && std::any_of(events.begin(), events.end(), ringing)) calls::raise(app);
        emit_text(app, kNetEvent, "online");
        // Collected before the events are moved into the page's message at the end; the items hold
        // their own copies of the strings.
        auto due = workspace::due_items(events);
        push::synced(due, false);
        workspace::show(app, state, due);
        if (!events.empty() && app)
            app->emit_json(kEventsEvent, wexa_base::json::write(rich::scrub(std::move(events))));
    }
    if (d.ended) d.ended();
}

}  // namespace wexa_app_lib::sync

namespace wexa_app_lib {

void start_sync(const App& app, AppState& state, const wexa_client::Client& client,
                std::shared_ptr<const sync::Driver> driver) {
    // fetch_add returns the old value, so 4 becomes 5 and this loop is number 5; a loop still
    // running as 4 sees the mismatch and ends. This happens before the exit check, so older loops
    // are retired even when no new one starts.
    const std::uint64_t gen = state.sync_gen.fetch_add(1) + 1;
    if (state.exiting.load()) return;
    if (!driver) driver = std::make_shared<const sync::Driver>();
    AppState* st = &state;
    // Counted from now, so an exit that comes before the job runs still waits for it.
    auto running = std::make_shared<Tasks::Running>(state.tasks.start());
    wexa_base::rt::jobs().submit(
        [app, st, client, gen, driver, running] { sync::run(app, *st, client, gen, *driver); });
    // Without a handle kept by push::init there is no reconciliation run.
    if (auto kept = push::kept_app())
        wexa_base::rt::jobs().submit([kept, st] { push::reconcile(kept, *st); });
}

}  // namespace wexa_app_lib
