// The command bodies that work on the signed-in client: conversations, reading, safety numbers.
#pragma once

#include "app/src/app_handle.hpp"
#include "app/src/app_state.hpp"
#include "app/src/commands.hpp"

namespace wexa_app_lib {

// `state` must outlive `d`.
void attach_client_commands(commands::Dispatcher& d, AppState& state, const App& app = nullptr);

}  // namespace wexa_app_lib
