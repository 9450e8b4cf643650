// A call window's life: the process's one bridge, made on the first open, a browser per window, the
// watch over the windows and the end of a window's call when it goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/src/calls/bridge.hpp"
#include "app/src/calls/dispatcher.hpp"
#include "app/src/channel/commands.hpp"
#include "app/src/state/app_handle.hpp"
#include "app/src/state/app_state.hpp"
#include "wexa-base/src/result.hpp"
#include "wexa-client/src/records/calls/book.hpp"

namespace wexa_app_lib::call_window {

// Keeps the join for the window, then starts `browser` on a one-time entry URL of `bridge` with the
// shared profile in the data directory, and watches the window from then on.
wexa_base::Status launch(const std::shared_ptr<Bridge>& bridge, const App& app,
                         const wexa_client::calls::CallJoin& join, const std::filesystem::path& browser,
                         const std::vector<std::string>& environment);

// The main window's call flow: the process's bridge (made on the first open) and a browser found on
// this machine.
wexa_base::Status open(const App& app, const wexa_client::calls::CallJoin& join);

// Makes `open` the call layer's window opener; the bridge's commands run on `state`'s client and, for
// recording, through `commands`. Both outlive the process's windows.
void attach(AppState& state, const commands::Dispatcher& commands);

// Where the bridge hands recording chunks; without one every chunk is refused.
void set_chunk_sink(ChunkSink sink);
// What becomes of the recording of a call whose window went, before the call is hung up.
using LeftRecording = std::function<void(const wexa_client::Client&, const std::string& call)>;
void set_left_recording(LeftRecording f);
// A window gone: its recording as set above, then its call hung up as its page would have.
void end_window(const Dispatch& d, Bridge& b, const std::string& call);

// Watches the windows of `bridge` on the thread "wexa-call-gone" until the process ends: the call of a
// window that went away without hanging up (closed, crashed, its browser gone) is ended with
// `settings.hang_up`, and its join dropped.
void watch(std::shared_ptr<Bridge> bridge, std::shared_ptr<const Settings> settings);

// The watchdog of the windows of a bridge made after this (Settings::window_gone).
void set_window_gone(std::chrono::milliseconds wait);

// The main window's `call_engine` answer.
std::string call_engine();

}  // namespace wexa_app_lib::call_window
