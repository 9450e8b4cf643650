// What the front end is told about a team: its summary and the rows of its channel list. Built per
// call from the client state and never read back.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/records/team/log_rules.hpp"

namespace wexa_client::team {

struct DirChannel {
    std::string id;
    std::string name;
    std::string topic;
    bool public_ = false;
    bool archived = false;
    bool default_ = false;
    std::uint32_t members = 0;
    bool joined = false;
    bool pending = false;
    team_log::Allowed posting = team_log::Allowed::everyone;
    bool admin = false;

    WEXA_JSON_OUT_OF_LINE(DirChannel);
    bool operator==(const DirChannel&) const = default;
};

struct TeamInfo {
    std::string id;
    std::string name;
    std::string topic;
    std::vector<std::string> members;
    std::vector<DirChannel> channels;
    std::uint64_t created = 0;  // Unix ms
    std::uint32_t unread = 0;
    bool enforced = false;
    team_log::TeamRole role = team_log::TeamRole::admin;
    std::map<std::string, team_log::TeamRole> roles;
    team_log::TeamSettings settings;
    std::vector<std::string> banned;
    std::map<std::string, std::vector<std::string>> groups;
    // Names of the channels that still hold someone taken out of the workspace, and whether the
    // workspace's own group does.
    std::vector<std::string> removing;
    bool removing_workspace = false;

    WEXA_JSON_OUT_OF_LINE(TeamInfo);
    bool operator==(const TeamInfo&) const = default;
};

}  // namespace wexa_client::team
