// The command bodies that work on the signed-in client: conversations, reading, safety numbers.
#pragma once

#include "app/src/channel/commands.hpp"
#include "app/src/state/app_handle.hpp"
#include "app/src/state/app_state.hpp"

namespace wexa_app_lib {

// `state` must outlive `d`. Alerts that a send or a retry raises go to `app` (when given) as soon as the
// command is done, not with the next sync round.
void attach_client_commands(commands::Dispatcher& d, AppState& state, App app = nullptr);

}  // namespace wexa_app_lib
