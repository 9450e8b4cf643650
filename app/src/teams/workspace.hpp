// The workspace commands: the account's preferences, the allowed systems, answers to task requests and
// the stored task trees. Each body only decodes its arguments and turns an error into its text.
#pragma once

#include "app/src/channel/commands.hpp"
#include "app/src/state/app_state.hpp"

namespace wexa_app_lib::workspace {

using BodyResult = wexa_base::Result<commands::Answer, std::string>;

BodyResult ws_prefs(AppState& state, const commands::Args& a);
BodyResult ws_set_prefs(AppState& state, const commands::Args& a);
BodyResult grant_system(AppState& state, const commands::Args& a);
BodyResult revoke_system(AppState& state, const commands::Args& a);
BodyResult answer_request(AppState& state, const commands::Args& a);
BodyResult task_tree(AppState& state, const commands::Args& a);

// `state` must outlive `d`.
void attach_commands(commands::Dispatcher& d, AppState& state);

}  // namespace wexa_app_lib::workspace
