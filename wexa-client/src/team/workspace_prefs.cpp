/*
 * Repairs notification and conversation preferences by dropping or shortening what does not fit,
 * without reporting an error.
 */
#include "wexa-client/src/team/workspace_prefs.hpp"

#include "wexa-client/src/conversations/workspace.hpp"
#include "wexa-client/src/team/ws_state.hpp"

namespace wexa_client::workspace {

std::map<std::string, PersonNotify> clean_prefs_people(const std::map<std::string, PersonNotify>& people) {
    std::map<std::string, PersonNotify> out;
    std::size_t kept = 0;
    for (const auto& [key, level] : people) {
        if (kept >= kMaxPrefsPeople) break;
        // The default level says the same as having no entry, so it is dropped before it can use
        // up room.
        if (level == PersonNotify::default_) continue;
        auto account = clean_account(key);
        if (!account) continue;
        ++kept;
        // Two keys can clean to the same account; the later key in map order then sets the level,
        // and both count towards the limit.
        out[std::move(*account)] = level;
    }
    return out;
}

ConvPrefs ConvPrefs::sanitized(ConvPrefs prefs) {
    if (prefs.section) {
        // An owned copy, because the trimmed view points into the string that is replaced below.
        std::string section(trim(*prefs.section));
        if (section.empty() || !plain_text(section, kMaxSectionName))
            prefs.section.reset();
        else
            prefs.section = std::move(section);
    }
    prefs.people = clean_prefs_people(prefs.people);
    // Zero is turned into no value.
    if (prefs.mute_until == 0u) prefs.mute_until.reset();
    return prefs;
}

}  // namespace wexa_client::workspace

namespace wexa_client::workspace {

WorkspacePrefs WorkspacePrefs::lenient_sanitized(WorkspacePrefs prefs) {
    constexpr std::size_t kMaxEntries = 50;
    constexpr std::uint16_t kMinutesPerDay = 1440;
    if (prefs.keywords.size() > kMaxEntries) prefs.keywords.resize(kMaxEntries);
    if (prefs.sections.size() > kMaxEntries) prefs.sections.resize(kMaxEntries);
    // Minutes run from 0 to 1439. One bad end drops the whole span.
    if (prefs.dnd && (prefs.dnd->start_min >= kMinutesPerDay || prefs.dnd->end_min >= kMinutesPerDay))
        prefs.dnd.reset();
    return prefs;
}

}  // namespace wexa_client::workspace
