// The parts of the round's team step that live in their own files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wexa-client/src/records/error.hpp"

namespace wexa_client {
struct Inner;
}

namespace wexa_client::team {

// Refreshes each active team's own entries and sends its directory when they or, on the group's first
// device, its devices changed; whether the state changed.
bool directory_step(Inner& inner);

// The team's chain in payloads of at most 400 records, addressed to these member devices alone (all
// of them when null); the others only skip the message's generations.
Status send_log_to(Inner& inner, std::string_view team, const std::vector<std::string>* devices);

// Out of the workspace is out of its channels, or they would go on reading every one: the accounts'
// devices leave each channel of the team that this device cleans, in an ordinary removal commit of
// its own. With `committer` empty this device took them out of the workspace and cleans the channels
// where it is a channel admin; otherwise the device `committer` did, and this device cleans a channel
// only when the committer cannot and this device is the first there of a channel admin who may.
void remove_from_channels(Inner& inner, std::string_view team, const std::vector<std::string>& accounts,
                          std::string_view committer = {});

}  // namespace wexa_client::team
