// Repair of a system's task tree before it is kept or shown: a bounded forest of well-formed tasks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wexa-client/src/records/tree.hpp"

namespace wexa_client::tree {

inline constexpr std::size_t kMaxTasks = 500;
inline constexpr std::size_t kMaxDepth = 8;

// One line: tabs and line breaks become spaces, other control characters go, White_Space trimmed at
// both ends, the first `max` characters kept, trailing White_Space trimmed again.
std::string clean(std::string_view text, std::size_t max);

// At most 500 tasks with unique valid ids and non-empty titles, known status words, parents that name
// another kept task with no cycle and at most 8 levels, and no time later than `now`. The order stays.
std::vector<TreeTask> sanitize_tree(std::vector<TreeTask> tasks, std::uint64_t now);
// The same at the process clock's now (team/tasks.cpp).
std::vector<TreeTask> sanitize_tree(std::vector<TreeTask> tasks);

}  // namespace wexa_client::tree
