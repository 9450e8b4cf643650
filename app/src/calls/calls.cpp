/*
 * Holds the call layer's state for the whole process and passes call events to the call window's
 * bridge and the main page. The state is split into small groups with a mutex for each, while the
 * two flags are atomics that can be read without a lock. IN_CALL rises through enter_call, which
 * open_call_window runs once its opener has succeeded, and falls in leave_call or when observe
 * sees the call end. Events enter through emit_events, which brings the flags up to date before
 * the page hears of them.
 */
#include "app/src/calls/calls.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "app/src/calls/bridge_record.hpp"
#include "app/src/messaging/rich.hpp"
#include "app/src/webview/csp.hpp"
#include "app/src/webview/utf8.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"

namespace wexa_app_lib::calls {

// Reads need no lock, but each write here happens under g_in_call_mu, because the flag and
// g_in_call have to change as a pair.
std::atomic<bool> IN_CALL{false};

namespace {
std::mutex g_app_mu;
App g_app;
std::mutex g_in_call_mu;
std::condition_variable g_in_call_changed;
std::string g_in_call;  // the call that set IN_CALL, when known
}  // namespace

void enter_call(std::string call) {
    {
        std::lock_guard l(g_in_call_mu);
        g_in_call = std::move(call);
        // Storing under the mutex keeps a waiter in in_call_becomes from missing the change
        // between its test of the flag and its sleep.
        IN_CALL.store(true);
    }
    g_in_call_changed.notify_all();
}

void leave_call() {
    {
        std::lock_guard l(g_in_call_mu);
        g_in_call.clear();
        IN_CALL.store(false);
    }
    g_in_call_changed.notify_all();
}

bool in_call_becomes(bool want, std::chrono::milliseconds bound) {
    std::unique_lock l(g_in_call_mu);
    // The predicate is tested before the first sleep, so a flag that already has the wanted value
    // returns true at once. After a timeout the result is one last test.
    return g_in_call_changed.wait_for(l, bound, [want] { return IN_CALL.load() == want; });
}

App app() {
    std::lock_guard l(g_app_mu);
    return g_app;
}

void set_app_once(const App& a) {
    std::lock_guard l(g_app_mu);
    // The first handle wins and later ones are ignored. Storing a null handle leaves the slot open
    // for the next call.
    if (!g_app) g_app = a;
}

void reset_app_for_tests() {
    std::lock_guard l(g_app_mu);
    g_app.reset();
}

namespace {

std::mutex report_mu;
std::optional<SupportReport> report;

std::mutex trail_mu;
std::deque<std::string> trail_list;
std::mutex stats_mu;
std::optional<wexa_base::json::Value> stats_report;
std::mutex pending_mu;
std::optional<std::string> pending_answer;

std::mutex opener_mu;
WindowOpener opener;

constexpr std::size_t kTrailEntries = 40;
constexpr std::size_t kTrailChars = 300;

// The first `n` characters; a byte that starts no valid sequence counts as one.
std::string first_chars(std::string_view s, std::size_t n) {
    // `at` counts bytes and `i` characters: for a two-byte character and n = 1 the cut falls after
    // byte 2, not inside the sequence. The limit is therefore no byte limit; 300 characters of
    // four bytes keep 1200 bytes.
    std::size_t at = 0;
    for (std::size_t i = 0; i < n && at < s.size(); ++i)
        at += std::max<std::size_t>(1, utf8::sequence(s.substr(at)));
    return std::string(s.substr(0, at));
}

}  // namespace

void call_report_support(bool ok, std::string why, std::string agent) {
    std::lock_guard lock(report_mu);
    report = SupportReport{ok, std::move(why), std::move(agent)};
}

std::optional<SupportReport> latest_support_report() {
    std::lock_guard lock(report_mu);
    return report;
}

std::atomic<bool> RINGING{false};

void observe(const std::vector<wexa_client::UiEvent>& events) {
    if (auto b = call_window::bridge()) {
        std::vector<wexa_client::UiEvent> feed;
        for (const auto& e : events)
            if (std::holds_alternative<wexa_client::UiEvent::Call>(e.value) ||
                std::holds_alternative<wexa_client::UiEvent::Members>(e.value))
                feed.push_back(e);
        b->append(feed);
    }
    // Events are applied in their order, so a batch with a ringing call followed by its end leaves
    // RINGING clear.
    for (const auto& e : events) {
        const auto* call = std::get_if<wexa_client::UiEvent::Call>(&e.value);
        if (call == nullptr) continue;
        if (call->call.state == wexa_client::calls::CallState::ringing) {
            RINGING.store(true);
        } else if (call->call.state == wexa_client::calls::CallState::ended) {
            RINGING.store(false);
            {
                std::lock_guard l(g_in_call_mu);
                // With "a" in g_in_call, the end of "b" changes nothing here and wakes nobody;
                // with an empty g_in_call any end clears the flag. Test and clearing share one
                // lock, so an enter_call for a new call cannot slip in between.
                if (!g_in_call.empty() && g_in_call != call->call.id) continue;
                g_in_call.clear();
                IN_CALL.store(false);
            }
            g_in_call_changed.notify_all();
        }
    }
}

void trail(std::string_view entry) {
    std::lock_guard lock(trail_mu);
    trail_list.emplace_back(first_chars(entry, kTrailChars));
    while (trail_list.size() > kTrailEntries) trail_list.pop_front();
}

std::vector<std::string> trail_entries() {
    std::lock_guard lock(trail_mu);
    return {trail_list.begin(), trail_list.end()};
}

void call_debug(std::string_view msg) {
    // Page text: quoted and escaped so that it stays one line of the log, and cut short.
    std::string quoted;
    wexa_base::json::append_string(quoted, first_chars(msg, kTrailChars));
    wexa_base::log::info("wexa_app_lib::calls", "call screen: {}", quoted);
    // The trail gets the unquoted text and cuts it itself; the quoting is for the log line alone.
    trail(msg);
}

void call_report_stats(wexa_base::json::Value stats, wexa_base::json::Value state) {
    trail("stats reported");
    wexa_base::json::Value::Object o;
    o.push_back({"stats", std::move(stats)});
    o.push_back({"state", std::move(state)});
    std::lock_guard lock(stats_mu);
    // latest_stats returns whichever report came last: this object with "stats" and "state", or
    // the value store_stats kept in its own shape.
    stats_report = wexa_base::json::Value(std::move(o));
}

void store_stats(wexa_base::json::Value stats) {
    std::lock_guard lock(stats_mu);
    stats_report = std::move(stats);
}

std::optional<wexa_base::json::Value> latest_stats() {
    std::lock_guard lock(stats_mu);
    return stats_report;
}

std::optional<std::string> take_pending() {
    std::lock_guard lock(pending_mu);
    return std::exchange(pending_answer, std::nullopt);
}

void set_window_opener(WindowOpener o) {
    std::lock_guard lock(opener_mu);
    opener = std::move(o);
}

std::optional<std::string> open_call_window(const App& app, const wexa_client::calls::CallJoin& join) {
    WindowOpener o;
    {
        std::lock_guard lock(opener_mu);
        // The opener is copied under the lock and called after its release, so a slow launch does
        // not block set_window_opener.
        o = opener;
    }
    // The signed-in home's conferencing server, as its last token answer names it: the main window's
    // pages may reach it from their next load on.
    csp::set_conferencing(join.url);
    if (!o) return std::string("no WebRTC-capable browser is installed");
    auto failed = o(app, join);
    // An empty `failed` means success, and only then does the call count as in progress; after an
    // error IN_CALL stays as it was.
    if (!failed) enter_call(join.call.id);
    return failed;
}

void emit_events(const App& app, const std::vector<wexa_client::UiEvent>& events) {
    // This runs even without an app handle or with no events, so the flags do not depend on there
    // being a page to tell.
    observe(events);
    if (app && !events.empty())
        app->emit_json(sync::kEventsEvent, wexa_base::json::write(rich::scrub(events)));
}

void linux_webview(const App& app) {
    if (app) app->main_call_media();
}

void raise(const App& app) {
    if (app) app->raise_main();
}

}  // namespace wexa_app_lib::calls
