// The command bodies of the update engine, push and text sharing.
#pragma once

#include "app/src/channel/commands.hpp"
#include "app/src/state/app_handle.hpp"

namespace wexa_app_lib {
struct AppState;
}

namespace wexa_app_lib::updates {

void attach_bodies(commands::Dispatcher& d, AppState& state, App app);

}  // namespace wexa_app_lib::updates
