// Cleaning of the per-person notification rules shared by the account's and the conversations'
// preferences.
#pragma once

#include <map>
#include <string>

#include "wexa-client/src/records/team/workspace_records.hpp"

namespace wexa_client::workspace {

inline constexpr std::size_t kMaxPrefsPeople = 2000;
inline constexpr std::size_t kMaxSectionName = 40;
inline constexpr std::size_t kMaxSystemLabel = 40;
inline constexpr std::size_t kMaxSystems = 200;

// Entries holding "default" dropped, keys cleaned as accounts (invalid ones dropped), the first 2000 kept
// in key order; of two keys that clean alike the later one wins.
std::map<std::string, PersonNotify> clean_prefs_people(const std::map<std::string, PersonNotify>& people);

// A system's label: its first 40 characters that are not control characters; not trimmed.
std::string system_label(std::string_view text);

}  // namespace wexa_client::workspace
