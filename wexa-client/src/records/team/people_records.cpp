/*
 * Checks the texts of a member profile against length and form rules and words the first breach
 * for display.
 */
#include "wexa-client/src/records/team/people_records.hpp"

#include <fmt/format.h>

#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client::team_people {

namespace {

constexpr std::size_t kMaxZoneBytes = 64;

// Checks length and letters only, not whether the zone exists: "Europe/Berlin" passes, "Europe
// Berlin" fails on the space. An empty zone passes, as the loop never runs.
bool zone_ok(std::string_view zone) {
    if (zone.size() > kMaxZoneBytes) return false;
    for (char c : zone) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '-' || c == '/' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> MemberProfile::problem() const {
    // The tuples hold references, so no profile text is copied. Their order decides which breach
    // is reported when there are several: a bad name hides a bad title.
    const std::tuple<const std::string&, std::string_view, std::size_t> texts[] = {
        {display_name, "the display name", 80},
        {title, "the title", 100},
        {pronouns, "pronouns", 40},
        {status_emoji, "the status emoji", 16},
        {status_text, "the status", 100}};
    for (const auto& [text, label, limit] : texts)
        if (!workspace::plain_text(text, limit))
            return fmt::format("{} is at most {} characters, one line", label, limit);
    if (!zone_ok(time_zone)) return std::string("the time zone is an IANA name like Europe/Berlin");
    // `status_until` is not looked at here.
    return std::nullopt;
}

}  // namespace wexa_client::team_people
