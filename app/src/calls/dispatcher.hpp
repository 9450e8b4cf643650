// The call window's commands: the few the call screen needs, read leniently from the bridge's JSON,
// run on the signed-in client as the main window's are, or answered as fits a window that is not the
// main one.
#pragma once

#include <string>
#include <string_view>

#include "app/src/calls/bridge_record.hpp"
#include "app/src/channel/commands.hpp"
#include "app/src/state/app_handle.hpp"
#include "app/src/state/app_state.hpp"
#include "wexa-base/src/json_value.hpp"
#include "wexa-base/src/result.hpp"

namespace wexa_app_lib::call_window {

struct Dispatch {
    App app;
    AppState* state = nullptr;
    // The main window's table, for the commands whose bodies live there (recording).
    const commands::Dispatcher* commands = nullptr;
};

// The answer's JSON text or the error text.
wexa_base::Result<std::string, std::string> invoke(const Dispatch& d, Bridge& bridge, std::string_view name,
                                                   const wexa_base::json::Value& args);

}  // namespace wexa_app_lib::call_window
