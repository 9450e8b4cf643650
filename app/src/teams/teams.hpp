// The team commands: the argument cleaning they share and their bodies on the signed-in client.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/src/channel/commands.hpp"
#include "app/src/state/app_state.hpp"
#include "wexa-base/src/result.hpp"

namespace wexa_app_lib::teams {

// Accounts typed in the page: trimmed, lower-cased, empty entries and repeats dropped, first order kept.
std::vector<std::string> clean(const std::vector<std::string>& accounts);
// Trimmed, leading "#" (and blanks among them) dropped; "give the {word} a name" when nothing is left.
wexa_base::Result<std::string, std::string> name_of(std::string_view name, std::string_view word);

// `state` must outlive `d`.
void attach_commands(commands::Dispatcher& d, AppState& state);

}  // namespace wexa_app_lib::teams
