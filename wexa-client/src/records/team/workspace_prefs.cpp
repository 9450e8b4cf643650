/*
 * Cleans the notification and layout preferences held for one conversation and for the whole
 * account. Both kinds of record send their people map through the same cleaning, so its key and
 * size rules are shared. The conversation path quietly drops what does not fit, while the strict
 * account path stops at the first bad keyword, section or quiet-hours time. The lenient account
 * path removes such entries beforehand and then runs the strict one, so a limit changed in one has
 * to be changed in the other.
 */
#include "wexa-client/src/records/team/workspace_prefs.hpp"

#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/team/ws_state.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/utf8.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace wexa_client::workspace {

std::map<std::string, PersonNotify> clean_prefs_people(const std::map<std::string, PersonNotify>& people) {
    std::map<std::string, PersonNotify> out;
    std::size_t kept = 0;
    for (const auto& [key, level] : people) {
        if (kept >= kMaxPrefsPeople) break;
        if (level == PersonNotify::default_) continue;
        auto account = clean_account(key);
        if (!account) continue;
        // Counts accepted entries, not distinct accounts: two keys that clean alike use two of the
        // places but leave one entry in the result.
        ++kept;
        out[std::move(*account)] = level;
    }
    return out;
}

ConvPrefs ConvPrefs::sanitized(ConvPrefs prefs) {
    if (prefs.section) {
        std::string section(trim(*prefs.section));
        if (section.empty() || !plain_text(section, kMaxSectionName))
            prefs.section.reset();
        else
            prefs.section = std::move(section);
    }
    prefs.people = clean_prefs_people(prefs.people);
    // An empty optional does not equal 0, so this touches only a stored zero and leaves one form
    // for "not muted".
    if (prefs.mute_until == 0u) prefs.mute_until.reset();
    return prefs;
}

}  // namespace wexa_client::workspace

namespace wexa_client::workspace {

namespace {

namespace utf8 = wexa_proto::utf8;

constexpr std::size_t kMaxKeyword = 64;
constexpr std::size_t kMaxEntries = 50;
constexpr std::size_t kMaxExcept = 2000;
constexpr std::uint16_t kMinutesPerDay = 1440;

bool fits(std::string_view trimmed, std::size_t max) {
    return !trimmed.empty() && plain_text(trimmed, max);
}

// Entries that sanitized would refuse are dropped, then the first 50 kept.
void keep_fitting(std::vector<std::string>& list, std::size_t max) {
    // Entries are tested trimmed but kept as they came; sanitized does the trimming later.
    std::erase_if(list, [max](const std::string& s) { return !fits(utf8::trim(s), max); });
    // The cut comes before duplicates are merged: if the first 50 hold 5 repeats, 45 remain in the
    // end.
    if (list.size() > kMaxEntries) list.resize(kMaxEntries);
}

}  // namespace

std::string system_label(std::string_view text) {
    std::string out;
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size() && n < kMaxSystemLabel;) {
        const std::size_t at = i;
        // The loop has no step of its own and relies on next moving i forward, also when nothing
        // could be decoded. Copying from at to i keeps a multi-byte character whole and counts it
        // once.
        auto cp = utf8::next(text, i);
        if (!cp || utf8::is_control(*cp)) continue;
        out.append(text.substr(at, i - at));
        ++n;
    }
    return out;
}

Result<WorkspacePrefs> WorkspacePrefs::sanitized(WorkspacePrefs prefs) {
    std::vector<std::string> keywords;
    for (const auto& k : prefs.keywords) {
        // Lower-casing before the comparison makes "Build" and " build " one keyword.
        std::string word = utf8::lower(utf8::trim(k));
        if (word.empty()) continue;
        if (!plain_text(word, kMaxKeyword))
            return fail(Error::Refused{fmt::format("keywords are 1..{} characters", kMaxKeyword)});
        if (std::find(keywords.begin(), keywords.end(), word) == keywords.end())
            keywords.push_back(std::move(word));
    }
    // Checked after merging, so 60 entries with 50 distinct words pass.
    if (keywords.size() > kMaxEntries)
        return fail(Error::Refused{fmt::format("at most {} keywords", kMaxEntries)});
    prefs.keywords = std::move(keywords);

    std::vector<std::string> sections;
    for (const auto& s : prefs.sections) {
        std::string_view name = utf8::trim(s);
        if (!fits(name, kMaxSectionName))
            return fail(Error::Refused{fmt::format("section names are 1..{} characters", kMaxSectionName)});
        if (std::find(sections.begin(), sections.end(), name) == sections.end()) sections.emplace_back(name);
    }
    if (sections.size() > kMaxEntries)
        return fail(Error::Refused{fmt::format("at most {} sections", kMaxEntries)});
    prefs.sections = std::move(sections);

    if (prefs.dnd) {
        // Start and end are not compared, so a span over midnight such as 1320 to 420 (22:00 to
        // 07:00) is accepted.
        if (prefs.dnd->start_min >= kMinutesPerDay || prefs.dnd->end_min >= kMinutesPerDay)
            return fail(Error::Refused{"do-not-disturb times are minutes 0..1439"});
        std::vector<std::string> except;
        for (const auto& a : prefs.dnd->except)
            if (auto clean = clean_account(a)) except.push_back(std::move(*clean));
        // unique removes only neighbouring repeats, hence the sort; the cut below then keeps the
        // lowest names in sort order.
        std::sort(except.begin(), except.end());
        except.erase(std::unique(except.begin(), except.end()), except.end());
        if (except.size() > kMaxExcept) except.resize(kMaxExcept);
        prefs.dnd->except = std::move(except);
    }

    prefs.people = clean_prefs_people(prefs.people);

    std::map<std::string, SystemGrant> systems;
    std::size_t kept = 0;
    for (auto& [key, grant] : prefs.systems) {
        if (kept >= kMaxSystems) break;
        auto account = clean_account(key);
        if (!account) continue;
        ++kept;
        grant.label = system_label(grant.label);
        systems[std::move(*account)] = std::move(grant);
    }
    prefs.systems = std::move(systems);
    return prefs;
}

WorkspacePrefs WorkspacePrefs::lenient_sanitized(WorkspacePrefs prefs) {
    keep_fitting(prefs.keywords, kMaxKeyword);
    keep_fitting(prefs.sections, kMaxSectionName);
    // One bad time discards the whole quiet-hours record, its exceptions included.
    if (prefs.dnd && (prefs.dnd->start_min >= kMinutesPerDay || prefs.dnd->end_min >= kMinutesPerDay))
        prefs.dnd.reset();
    auto clean = sanitized(std::move(prefs));
    // Still needed after the filtering, because sanitized checks keywords in lower case, a form
    // keep_fitting does not test.
    return clean ? std::move(clean).value() : WorkspacePrefs{};
}

}  // namespace wexa_client::workspace
