// A member's presence and profile in one team.
#pragma once

#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/records/team/log_rules.hpp"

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

    WEXA_JSON_OUT_OF_LINE(MemberProfile);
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

    WEXA_JSON_OUT_OF_LINE(TeamMember);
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
