// The commands of team people and join requests: profiles, status, presence, the member list and
// requests to join.
#pragma once

#include "app/src/channel/commands.hpp"
#include "app/src/state/app_state.hpp"

namespace wexa_app_lib::teams {

// `state` must outlive `d`.
void attach_people_commands(commands::Dispatcher& d, AppState& state);

}  // namespace wexa_app_lib::teams
