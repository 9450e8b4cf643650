// The parts of the round's team step that live in their own files.
#pragma once

namespace wexa_client {
class Inner;
}

namespace wexa_client::team {

// Refreshes each active team's own entries and sends its directory when they or, on the group's first
// device, its devices changed; whether the state changed.
bool directory_step(Inner& inner);

}  // namespace wexa_client::team
