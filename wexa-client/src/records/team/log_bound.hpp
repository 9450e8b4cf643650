// The bound on a team's chain, which every device applies alike: where the chain is chosen, where a
// received record is judged and where this device appends.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "wexa-client/src/records/team/log_rules.hpp"

namespace wexa_client::team_log {

// Past this many chained records of her own signed while not an admin, an account adds no more until
// an admin: no member grows every device's log, its rebuilds and re-sends without end, and one
// member's share is hers alone, so her flood never refuses another's records. Admins are never
// stopped.
inline constexpr std::uint32_t kMemberShare = 500;

// The bound's phrase when `actor` may not add a record to a chain whose state is `state`, whatever
// the record.
std::optional<std::string_view> past_bound(const LogState& state, std::string_view actor);

// Why `actor` may not add `op` as the record at `position` of a chain (the length before it) whose
// state is `state`: the rules' phrase, or the bound's; nothing when allowed. The bound is one of the
// state, not of the position, so every device judges it alike.
std::optional<std::string_view> refusal_at(const LogState& state, std::size_t position,
                                           std::string_view actor, const Op& op);

}  // namespace wexa_client::team_log
