// The parts of the round's team step that live in their own files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wexa-client/src/state/error.hpp"

namespace wexa_client {
class Inner;
}

namespace wexa_client::team {

// Refreshes each active team's own entries and sends its directory when they or, on the group's first
// device, its devices changed; whether the state changed.
bool directory_step(Inner& inner);

// The team's chain in payloads of at most 400 records, addressed to these member devices alone (all
// of them when null); the others only skip the message's generations.
Status send_log_to(Inner& inner, std::string_view team, const std::vector<std::string>* devices);

}  // namespace wexa_client::team
