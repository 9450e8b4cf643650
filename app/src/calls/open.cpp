/*
 * Gives a call a browser window of its own, watches that window and ends the call once it has
 * gone. attach has to run before the first open: it supplies the state and command table that
 * process_bridge copies, and registers open with the call layer. open finds a browser and gets the
 * process's single bridge, then launch keeps the join and starts the browser. The watch thread
 * takes each vanished window through end_window, which sees to the recording and then hangs up.
 */
#include "app/src/calls/open.hpp"

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "app/src/calls/calls.hpp"
#include "app/src/calls/dispatcher.hpp"
#include "app/src/webview/csp.hpp"

namespace wexa_app_lib::call_window {
namespace {

// Guards the five values below. Hooks are copied out under it and called after its release, so a
// slow hook holds up no other thread here.
std::mutex hooks_mu;
AppState* attached_state = nullptr;
const commands::Dispatcher* attached_commands = nullptr;
ChunkSink chunk_sink;
LeftRecording left_recording;
std::optional<std::chrono::milliseconds> window_gone;

// Bridges are made one at a time, so two first opens cannot both bind.
std::mutex start_mu;

wexa_base::Result<std::shared_ptr<Bridge>, std::string> process_bridge(const App& app) {
    std::lock_guard lock(start_mu);
    if (auto b = bridge()) return b;
    auto settings = std::make_shared<Settings>();
    settings->uid = static_cast<std::uint32_t>(::getuid());
    Dispatch d;
    {
        std::lock_guard hooks(hooks_mu);
        // The handlers below keep this copy for the life of the bridge, so a later attach does not
        // reach a bridge that already exists.
        d = Dispatch{app, attached_state, attached_commands};
        if (window_gone) settings->window_gone = *window_gone;
    }
    settings->invoke = [d](Bridge& b, std::string_view name, const wexa_base::json::Value& args) {
        return invoke(d, b, name, args);
    };
    settings->hang_up = [d](Bridge& b, const std::string& call) { end_window(d, b, call); };
    // The sink is looked up for each chunk, unlike the copied Dispatch, so one set after the
    // bridge was made still takes effect.
    settings->chunk = [](const std::string& token, wexa_base::Bytes chunk) -> wexa_base::Status {
        ChunkSink sink;
        {
            std::lock_guard hooks(hooks_mu);
            sink = chunk_sink;
        }
        if (!sink) return wexa_base::fail(std::string("no such recording"));
        return sink(token, std::move(chunk));
    };
    auto started = start(settings);
    // A failed start registers nothing, so the next open tries again from the beginning.
    if (!started) return started;
    watch(*started, settings);
    set_bridge_once(*started);
    return bridge();
}

// Ends the call of a window that went away without hanging up, as its page would have.
void hang_up_window(const Dispatch& d, Bridge& bridge, const std::string& call) {
    wexa_base::json::Value::Object args;
    args.push_back({"call", wexa_base::json::Value(call)});
    // Going through invoke gives the same effects as the page's own hang-up: the events reach the
    // main window and the in-call flag can clear. No page is left to receive the result, so it
    // goes to the trail.
    auto r = invoke(d, bridge, "call_hangup", wexa_base::json::Value(std::move(args)));
    calls::trail("call window gone: " + (r ? std::string("hung up") : r.error()));
}

}  // namespace

wexa_base::Status launch(const std::shared_ptr<Bridge>& bridge, const App& app,
                         const wexa_client::calls::CallJoin& join, const std::filesystem::path& browser,
                         const std::vector<std::string>& environment) {
    Bridge& b = *bridge;
    // The join must be in place before the browser starts, because the page asks for it by call id
    // with call_window_join.
    b.keep(join);
    const std::string url = entry_url(b, join.call.id);
    const std::filesystem::path data = app ? app->data_dir() : std::filesystem::path();
    if (data.empty()) return wexa_base::fail(std::string("no data directory"));
    const auto profile = data / "call-browser";
    // One error code covers both steps: permissions are set only if the directory could be made,
    // and the test after them catches either failure. A directory that already exists is no error.
    std::error_code ec;
    std::filesystem::create_directories(profile, ec);
    // The profile holds the call pages' storage: this user's alone.
    if (!ec) std::filesystem::permissions(profile, std::filesystem::perms::owner_all, ec);
    if (ec) return wexa_base::fail(ec.message());
    // Recorded before the spawn, so that a browser which exits at once cannot report its end for a
    // window not yet known.
    b.window_opened(join.call.id);
    // Plain ws:// is allowed for a loopback server alone.
    const auto sources = csp::conferencing_sources(join.url);
    const bool loopback = sources && sources->starts_with("ws://");
    // The callback runs later on the reaping thread, so it owns what it needs: a shared pointer to
    // the bridge and a copy of the call id.
    return start_browser(browser, browser_args(url, profile, loopback), child_environment(environment),
                         [bridge, call = join.call.id] { bridge->browser_exited(call); });
}

wexa_base::Status open(const App& app, const wexa_client::calls::CallJoin& join) {
    // The search comes before the bridge, so a machine without a browser never starts one.
    auto browser = find_browser(Discovery::from_environment());
    if (!browser) return wexa_base::fail(std::string("no WebRTC-capable browser is installed"));
    auto b = process_bridge(app);
    if (!b) return wexa_base::fail(std::move(b).error());
    return launch(*b, app, join, *browser, process_environment());
}

void attach(AppState& state, const commands::Dispatcher& commands) {
    {
        std::lock_guard hooks(hooks_mu);
        attached_state = &state;
        attached_commands = &commands;
    }
    // Registered only after the pointers are set, so an open that comes through the opener finds
    // them.
    calls::set_window_opener(
        [](const App& app, const wexa_client::calls::CallJoin& join) -> std::optional<std::string> {
            auto opened = open(app, join);
            if (!opened) return opened.error();
            return std::nullopt;
        });
}

void set_chunk_sink(ChunkSink sink) {
    std::lock_guard hooks(hooks_mu);
    chunk_sink = std::move(sink);
}

void end_window(const Dispatch& d, Bridge& b, const std::string& call) {
    LeftRecording keep;
    {
        std::lock_guard hooks(hooks_mu);
        keep = left_recording;
    }
    // The recording is handled while the call has not yet been hung up. Without a signed-in client
    // this step is skipped, but the hang-up is still tried and its error noted in the trail.
    if (keep && d.state != nullptr)
        if (auto c = client(*d.state)) keep(*c, call);
    hang_up_window(d, b, call);
}

void watch(std::shared_ptr<Bridge> bridge, std::shared_ptr<const Settings> settings) {
    // The thread holds shared pointers to the bridge and the settings, so both last as long as its
    // endless loop. Linux allows a thread name 15 characters; this one has 14.
    std::thread([bridge = std::move(bridge), settings = std::move(settings)] {
        ::pthread_setname_np(::pthread_self(), "wexa-call-gone");
        for (;;) {
            // Waits for the next vanished window. They are handled one after another, so a slow
            // hang_up delays the end of the following call.
            const std::string call = bridge->next_gone(settings->window_gone, settings->window_left);
            (void)bridge->take(call);  // a later page for it finds no join
            if (settings->hang_up) settings->hang_up(*bridge, call);
        }
    }).detach();
}

void set_left_recording(LeftRecording f) {
    std::lock_guard hooks(hooks_mu);
    left_recording = std::move(f);
}

void set_window_gone(std::chrono::milliseconds wait) {
    std::lock_guard hooks(hooks_mu);
    window_gone = wait;
}

std::string call_engine() {
    // Searches afresh on each call with the same steps as open, so a browser installed in a PATH
    // directory meanwhile is found without a restart.
    return engine_json(find_browser(Discovery::from_environment()));
}

}  // namespace wexa_app_lib::call_window
