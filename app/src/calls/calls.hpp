// The call layer's process-wide records kept for the page.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/state/app_handle.hpp"
#include "wexa-base/src/json_value.hpp"
#include "wexa-client/src/records/calls/book.hpp"
#include "wexa-client/src/records/ui_event.hpp"

namespace wexa_app_lib::calls {

// Set while a call is in progress.
extern std::atomic<bool> IN_CALL;
// Sets IN_CALL for `call`, the one call in progress here (empty: not known); only its end clears the
// flag, any end when the call is not known.
void enter_call(std::string call);
void leave_call();
// Whether IN_CALL is `want` within `bound`; each change made here wakes the wait.
bool in_call_becomes(bool want, std::chrono::milliseconds bound);
// The application handle for the call layer; stored once by the setup step.
App app();
void set_app_once(const App& app);
void reset_app_for_tests();

struct SupportReport {
    bool ok = false;
    std::string why;
    std::string agent;
};

// Replaces the latest support report.
void call_report_support(bool ok, std::string why, std::string agent);
std::optional<SupportReport> latest_support_report();

// Set while an incoming call rings; kept by `observe` alone.
extern std::atomic<bool> RINGING;

// Keeps the ringing and in-call flags from the call events: a ringing call sets RINGING, an ended one
// clears RINGING, and IN_CALL when it is the call that set it.
void observe(const std::vector<wexa_client::UiEvent>& events);

// Call diagnostics: the trail keeps the newest 40 entries, each cut to 300 characters.
void trail(std::string_view entry);
std::vector<std::string> trail_entries();
void call_debug(std::string_view msg);
void call_report_stats(wexa_base::json::Value stats, wexa_base::json::Value state);
std::optional<wexa_base::json::Value> latest_stats();
// Replaces the latest statistics as they came, with no trail line (the call window's report).
void store_stats(wexa_base::json::Value stats);
// The call id answered outside the page; nothing in this system fills it.
std::optional<std::string> take_pending();

// The external call window, attached by the window layer; nothing or the error text. Without one,
// nothing can carry a call outside the main window.
using WindowOpener =
    std::function<std::optional<std::string>(const App&, const wexa_client::calls::CallJoin&)>;
void set_window_opener(WindowOpener opener);
std::optional<std::string> open_call_window(const App& app, const wexa_client::calls::CallJoin& join);

// `observe`, then the events to the page as "wexa://events" unless there are none.
void emit_events(const App& app, const std::vector<wexa_client::UiEvent>& events);

// Switches the main webview's media features on; called once at start-up.
void linux_webview(const App& app);

// A ringing call brings the main window to the front.
void raise(const App& app);

}  // namespace wexa_app_lib::calls
