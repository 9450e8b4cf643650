// A member's presence and profile in one team.
#pragma once

#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/team/log_rules.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace wexa_client::team_people {

namespace json = wexa_base::json;

enum class Presence : std::uint8_t { active, away, dnd, offline };

// Read leniently field by field wherever it comes from; only a value that is no object (or array) fails.
struct MemberProfile {
    std::string display_name;
    std::string title;
    std::string pronouns;
    std::string time_zone;
    std::string status_emoji;
    std::string status_text;
    std::optional<std::uint64_t> status_until;

    static constexpr auto json_fields() {
        using json::lenient;
        using M = MemberProfile;
        return std::tuple{lenient("display_name", &M::display_name), lenient("title", &M::title),
                          lenient("pronouns", &M::pronouns),         lenient("time_zone", &M::time_zone),
                          lenient("status_emoji", &M::status_emoji), lenient("status_text", &M::status_text),
                          lenient("status_until", &M::status_until)};
    }
    bool operator==(const MemberProfile&) const = default;

    // The text of the first rule the profile breaks, none when it passes (people_records.cpp).
    std::optional<std::string> problem() const;
};

// One row of a team's member list, as the front end is told it.
struct TeamMember {
    std::string account;
    team_log::TeamRole role = team_log::TeamRole::member;
    MemberProfile profile;
    Presence presence = Presence::offline;

    static constexpr auto json_fields() {
        using json::required;
        using T = TeamMember;
        return std::tuple{required("account", &T::account), required("role", &T::role),
                          required("profile", &T::profile), required("presence", &T::presence)};
    }
    bool operator==(const TeamMember&) const = default;
};

}  // namespace wexa_client::team_people

template <>
struct wexa_base::json::EnumTags<wexa_client::team_people::Presence> {
    using E = wexa_client::team_people::Presence;
    static constexpr std::array<std::pair<E, std::string_view>, 4> tags{
        {{E::active, "active"}, {E::away, "away"}, {E::dnd, "dnd"}, {E::offline, "offline"}}};
    static constexpr E fallback = E::offline;
};
