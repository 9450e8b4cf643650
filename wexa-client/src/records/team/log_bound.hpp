// The bound on a team's chain, which every device applies alike: where the chain is chosen, where a
// received record is judged and where this device appends.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "wexa-client/src/records/team/log_rules.hpp"

namespace wexa_client::team_log {

// Past this many chained records only admins add more: no member grows every device's log, and its
// rebuilds and re-sends, without end, and the admins are never stopped.
inline constexpr std::size_t kMaxChain = 5000;

// The bound's phrase when `actor` may not add the record at `position` of a chain whose state is
// `state`, whatever the record.
std::optional<std::string_view> past_bound(const LogState& state, std::size_t position,
                                           std::string_view actor);

// Why `actor` may not add `op` as the record at `position` of a chain (the length before it) whose
// state is `state`: the rules' phrase, or the bound's; nothing when allowed.
std::optional<std::string_view> refusal_at(const LogState& state, std::size_t position,
                                           std::string_view actor, const Op& op);

}  // namespace wexa_client::team_log
