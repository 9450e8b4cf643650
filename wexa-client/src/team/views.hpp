// What the front end is told about a team: its summary and the rows of its channel list. Built per
// call from the client state and never read back.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/team/log_rules.hpp"

namespace wexa_client::team {

// One channel as the list shows it, either a channel this account is in or a public one known from
// the team's directory.
struct DirChannel {
    std::string id;
    std::string name;
    std::string topic;
    bool public_ = false;
    bool archived = false;
    // Default channels are placed before the others in the list.
    bool default_ = false;
    // For a joined channel, the size of the local member list; otherwise the number its directory
    // entry gives.
    std::uint32_t members = 0;
    bool joined = false;
    // Set only on rows that are not joined, and only while the pending record is less than a day
    // old.
    bool pending = false;
    // Keeps this value when the team has no log state to say otherwise.
    team_log::Allowed posting = team_log::Allowed::everyone;
    // Without a log state this is true for joined channels and false for the rest.
    bool admin = false;

    // public and default are C++ keywords, so the members end in an underscore while the JSON
    // names do not.
    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        using D = DirChannel;
        return std::tuple{j::required("id", &D::id),
                          j::required("name", &D::name),
                          j::required("topic", &D::topic),
                          j::required("public", &D::public_),
                          j::required("archived", &D::archived),
                          j::required("default", &D::default_),
                          j::required("members", &D::members),
                          j::required("joined", &D::joined),
                          j::required("pending", &D::pending),
                          j::required("posting", &D::posting),
                          j::required("admin", &D::admin)};
    }
    bool operator==(const DirChannel&) const = default;
};

// The summary owns copies of its data, so it can be used after the client lock is released.
struct TeamInfo {
    std::string id;
    std::string name;
    std::string topic;
    std::vector<std::string> members;
    std::vector<DirChannel> channels;
    std::uint64_t created = 0;  // Unix ms
    // Summed over the joined channels and held at the 32-bit maximum.
    std::uint32_t unread = 0;
    // True when the team has a log state. When false, roles, settings, banned and groups keep
    // their initial values and role is admin.
    bool enforced = false;
    team_log::TeamRole role = team_log::TeamRole::admin;
    std::map<std::string, team_log::TeamRole> roles;
    team_log::TeamSettings settings;
    std::vector<std::string> banned;
    std::map<std::string, std::vector<std::string>> groups;

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        using T = TeamInfo;
        return std::tuple{j::required("id", &T::id),
                          j::required("name", &T::name),
                          j::required("topic", &T::topic),
                          j::required("members", &T::members),
                          j::required("channels", &T::channels),
                          j::required("created", &T::created),
                          j::required("unread", &T::unread),
                          j::required("enforced", &T::enforced),
                          j::required("role", &T::role),
                          j::required("roles", &T::roles),
                          j::required("settings", &T::settings),
                          j::required("banned", &T::banned),
                          j::required("groups", &T::groups)};
    }
    bool operator==(const TeamInfo&) const = default;
};

}  // namespace wexa_client::team
