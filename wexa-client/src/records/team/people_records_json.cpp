// The member tables and codecs of the records of people_records.hpp.
#include "wexa-client/src/records/team/people_records.hpp"

#include "wexa-base/src/json.hpp"

// Gives a profile and a member-list row their JSON keys, with opposite strictness. A profile reads
// field by field, so one bad field falls back alone; a row requires its four keys.
constexpr auto wexa_client::team_people::MemberProfile::json_fields() {
    using json::lenient;
    using M = MemberProfile;
    return std::tuple{lenient("display_name", &M::display_name), lenient("title", &M::title),
                      lenient("pronouns", &M::pronouns),         lenient("time_zone", &M::time_zone),
                      lenient("status_emoji", &M::status_emoji), lenient("status_text", &M::status_text),
                      lenient("status_until", &M::status_until)};
}
WEXA_JSON_DEFINE(wexa_client::team_people::MemberProfile);

constexpr auto wexa_client::team_people::TeamMember::json_fields() {
    using json::required;
    using T = TeamMember;
    // "profile" must be present, but its contents still read by the lenient table above, so an
    // empty object there is enough. An unknown "presence" tag falls back to offline through
    // EnumTags.
    return std::tuple{required("account", &T::account), required("role", &T::role),
                      required("profile", &T::profile), required("presence", &T::presence)};
}
WEXA_JSON_DEFINE(wexa_client::team_people::TeamMember);
