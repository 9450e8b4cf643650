// The team_dir payload a device sends: its directory, newest entries first.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/records/team/records.hpp"

namespace wexa_client::team {

// At most 500 entries by `ts`, newest first; equal stamps keep channel-id order, so the cut keeps the
// smaller ids.
payload::TeamDir dir_payload(const std::map<std::string, DirEntry>& dir, std::vector<std::string> added,
                             std::vector<std::string> removed, std::uint64_t now);

}  // namespace wexa_client::team
