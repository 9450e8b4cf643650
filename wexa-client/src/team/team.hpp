// The team fields of a conversation record: team and channel ids and the repair of a stored directory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "wexa-client/src/records/conversation.hpp"
#include "wexa-client/src/records/error.hpp"

namespace wexa_client::team {

inline constexpr std::size_t kMaxDirEntries = 500;

// Exactly 32 characters 0-9 a-f; team and channel ids alike.
bool valid_team_id(std::string_view id);

// Drops an invalid team id and keeps, in channel-id order, at most the first 500 directory entries that
// pass the checks of a received entry and sit under their own id.
void sanitize(ConversationInfo& c);

// Each entry trimmed, lower-cased and checked as user@home; ascending without repeats. The first bad
// entry refuses the whole list with "{} is not user@home", naming it trimmed.
Result<std::vector<std::string>> clean_accounts(const std::vector<std::string>& accounts);

// Base64 of SHA-256 over the entries' compact JSON.
std::string digest_of(const std::vector<DirEntry>& entries);

}  // namespace wexa_client::team
