/*
 * Answers the commands that a call window sends over the bridge. invoke first requires a signed-in
 * client, then picks the command by name: some run on that client, the recording ones go through
 * twin to the main window's command table, and others get a fixed answer. Success carries JSON
 * text, failure plain error text. Arguments are read leniently, so a missing or mistyped one
 * arrives at the command as an empty value. Call events that a command causes pass through the
 * call layer, which keeps the process-wide flags in step.
 */
#include "app/src/calls/dispatcher.hpp"

#include <future>
#include <utility>

#include "app/src/calls/calls.hpp"
#include "app/src/messaging/rich.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_app_lib::call_window {
namespace {

using Answer = wexa_base::Result<std::string, std::string>;
// The longest text a call window hands to the main window.
constexpr std::size_t kAlertMax = 2000;
using wexa_base::json::Value;

// A missing key and a wrong type look alike to the caller: {} and {"call":7} both give an empty
// string for "call".
std::string text(const Value& args, std::string_view key) {
    const Value* v = args.is_object() ? args.find(key) : nullptr;
    return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

std::vector<std::string> pids(const Value& args) {
    std::vector<std::string> out;
    const Value* v = args.is_object() ? args.find("pids") : nullptr;
    if (v == nullptr || !v->is_array()) return out;
    // Entries that are not strings are skipped without an error, so ["a",3,"b"] gives "a" and "b".
    for (const auto& e : v->as_array())
        if (e.is_string()) out.push_back(e.as_string());
    return out;
}

template <class T>
Answer answer(const wexa_client::Result<T>& r) {
    if (!r) return wexa_base::fail(e(r.error()));
    return wexa_base::json::write(*r);
}

// A recording command runs its main-window body with the text arguments read here.
Answer twin(const Dispatch& d, std::string_view name, const Value& args,
            std::initializer_list<std::string_view> keys) {
    if (d.commands == nullptr) return wexa_base::fail(std::string(commands::kNotAvailable));
    wexa_base::json::Writer w;
    w.begin_object();
    // Only the listed keys are passed on, each as a string. With the keys "call" and "mime",
    // {"call":"a","x":1} becomes {"call":"a","mime":""}.
    for (auto k : keys) {
        w.key(k);
        w.string(text(args, k));
    }
    w.end_object();
    // A promise cannot be copied. Behind a shared_ptr the callback can be, and the promise lives
    // as long as the callback does.
    auto reply = std::make_shared<std::promise<commands::Reply>>();
    auto done = reply->get_future();
    commands::Request req{std::string(name), w.take(), {}, {}};
    // A refused request has to return here, because the wait below relies on the callback being
    // run.
    if (!d.commands->dispatch(std::move(req), [reply](commands::Reply r) { reply->set_value(std::move(r)); }))
        return wexa_base::fail(std::string(commands::kNotAvailable));
    // Blocks the calling thread until the reply arrives, so twin must not be called on a thread
    // that the command's body needs in order to finish.
    auto r = done.get();
    if (!r.ok) return wexa_base::fail(std::move(r.text));
    return std::move(r.text);
}

}  // namespace

Answer invoke(const Dispatch& d, Bridge& bridge, std::string_view name, const Value& args) {
    // The sign-in checks come before any name is looked at, so even the fixed answers and unknown
    // names fail with the sign-in error when there is no client.
    if (d.state == nullptr) return wexa_base::fail(std::string(kNotSignedIn));
    auto signed_in = client(*d.state);
    if (!signed_in) return wexa_base::fail(std::move(signed_in).error());
    const wexa_client::Client& c = *signed_in;

    if (name == "calls") return wexa_base::json::write(c.calls());
    if (name == "status") {
        wexa_base::json::Writer w;
        w.begin_object();
        w.key("account");
        w.string(c.account());
        w.key("device");
        w.string(c.device_id());
        w.key("signed_in");
        w.boolean(true);
        w.end_object();
        return w.take();
    }
    if (name == "call_keys") {
        std::vector<wexa_client::UiEvent> ended;
        auto keys = c.call_keys(text(args, "call"), pids(args), &ended);
        // Runs before the result is examined, so the flags follow an ended call even when the keys
        // could not be had. Unlike the hang-up below, this sends nothing to the main page.
        calls::observe(ended);
        return answer(keys);
    }
    if (name == "calls_tick") return std::string("[]");
    if (name == "call_hangup") {
        auto r = c.call_hangup(text(args, "call"));
        // std::exchange empties the pending list as it hands it over, so the same events are not
        // delivered a second time from there.
        if (!r) {
            // The call ended all the same; its events wait among the pending ones.
            calls::emit_events(d.app, std::exchange(c.lock()->pending_events, {}));
            return wexa_base::fail(e(r.error()));
        }
        calls::emit_events(d.app, *r);
        return wexa_base::json::write(rich::scrub(*r));
    }
    // The page that asks is already running in a browser, so no search is made. The keys are those
    // of engine_json.
    if (name == "call_engine") return std::string(R"({"available":true,"browser":null,"install":[]})");
    if (name == "call_rec_start") return twin(d, name, args, {"call", "mime"});
    if (name == "call_rec_finish" || name == "call_rec_cancel") return twin(d, name, args, {"token"});
    if (name == "call_rec_save") return twin(d, name, args, {"token", "name"});
    if (name == "call_window_join") {
        // The join is there until the watch thread takes it for a window that has gone; a page
        // that asks later gets the error.
        auto join = bridge.join_of(text(args, "call"));
        if (!join) return wexa_base::fail(std::string("no such call window"));
        return wexa_base::json::write(*join);
    }
    if (name == "call_take_pending" || name == "call_audio_session" || name == "call_report_support")
        return std::string("null");
    if (name == "call_window_alert") {
        // A failed call window closes: what it would have said shows in the main window.
        std::string message = text(args, "message");
        // The limit counts bytes: 1000 two-byte characters pass, 1001 are refused.
        if (message.empty() || message.size() > kAlertMax)
            return wexa_base::fail(std::string("no alert text"));
        calls::emit_events(d.app, {wexa_client::UiEvent{wexa_client::UiEvent::Alert{
                                      std::nullopt, std::nullopt, std::move(message)}}});
        return std::string("null");
    }
    if (name == "call_report_stats") {
        // The arguments are stored whole and unchecked, replacing any earlier report.
        calls::store_stats(args);
        return std::string("null");
    }
    return wexa_base::fail("not available in the call window: " + std::string(name));
}

}  // namespace wexa_app_lib::call_window
