// The team fields of a conversation record: team and channel ids and the repair of a stored directory.
#pragma once

#include <cstddef>
#include <string_view>

#include "wexa-client/src/records/conversation.hpp"

namespace wexa_client::team {

inline constexpr std::size_t kMaxDirEntries = 500;

// Exactly 32 characters 0-9 a-f; team and channel ids alike.
bool valid_team_id(std::string_view id);

// Drops an invalid team id and keeps, in channel-id order, at most the first 500 directory entries that
// pass the checks of a received entry and sit under their own id.
void sanitize(ConversationInfo& c);

}  // namespace wexa_client::team
