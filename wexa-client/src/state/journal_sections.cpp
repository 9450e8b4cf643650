// The sections a journal record carries: each compared with a copy of what the disk holds and written
// only when it differs, the big ones by entry, so a save writes what changed since the last one.
//
// In a record, "sections" holds a member for each section that changed, named as in the state file: a
// small section whole; a map by key, as {"put": {key: entry...}, "gone": [key...]}, where the queues of
// receipts still to send write an entry that changed by less than it holds as its change, in
// "add": {key: [id...]} and "del": {key: [id...]} (a reader of the earlier code skips those); a composite
// section (rich, ws, teams and some of their members) as an object of its own members that changed, the same
// way; a team log as {"recs": by key, "chain_at": n, "chain": [ids after the first n], "state": whole},
// each member only when it changed. The reminders and scheduled messages are not here: they have
// "later".
#include "wexa-client/src/state/journal_sections.hpp"

#include <map>
#include <mutex>

#include "wexa-client/src/state/journal_parts.hpp"
#include "wexa-client/src/state/saved.hpp"

namespace wexa_client::journal {

namespace {

using namespace parts;

// The sections listed below must be all the saved ones: these trip when one is added.
static_assert(std::tuple_size_v<decltype(Saved::json_fields())> == 18);
static_assert(sizeof(workspace::WsState) == 296);

std::string& disk_api(Saved& s) {
    return s.endpoints_api;
}
const std::string& api_now(const Inner& in) {
    return in.endpoints.api;
}
std::map<std::string, std::string>& disk_homes(Saved& s) {
    return s.endpoints_homes;
}
// Ordered whatever the endpoints keep.
std::map<std::string, std::string> homes_now(const Inner& in) {
    return {in.endpoints.homes.begin(), in.endpoints.homes.end()};
}

const auto& sections() {
    static const auto table =
        std::tuple{Whole{"attestation", WEXA_PART(attestation)},
                   ByKey{"home_keys", WEXA_PART(home_keys)},
                   ByKey{"contacts", WEXA_PART(contacts)},
                   ByKey{"conversations", WEXA_PART(conversations)},
                   Whole{"endpoints_api", Get{&disk_api, &api_now}},
                   Whole{"endpoints_homes", Get{&disk_homes, &homes_now}},
                   Whole{"kt", WEXA_PART(kt)},
                   Whole{"sealed", WEXA_PART(sealed)},
                   Whole{"link", WEXA_PART(link)},
                   Whole{"backup", WEXA_PART(backup)},
                   Split{"rich", WEXA_PART(rich), &diff_rich, &apply_rich, Way::lenient},
                   Within{"ws", WEXA_PART(ws),
                          std::tuple{Whole{"prefs", WEXA_PART(prefs)},
                                     ByKey{"meta_announced", WEXA_PART(meta_announced)},
                                     ByKey{"trees", WEXA_PART(trees)}},
                          Way::lenient},
                   Split{"teams", WEXA_PART(teams), &diff_teams, &apply_teams, Way::lenient}};
    return table;
}

}  // namespace

Sections::Sections() = default;
Sections::~Sections() = default;
Sections::Sections(Sections&&) noexcept = default;
Sections& Sections::operator=(Sections&&) noexcept = default;

void Sections::saved(const Inner& inner) {
    auto disk = std::make_unique<Saved>();
    std::apply([&](const auto&... part) { ((part.get.disk(*disk) = part.get.now(inner)), ...); }, sections());
    // The reminders and scheduled messages have their own copy.
    disk->teams.later = {};
    disk_ = std::move(disk);
    pending_.clear();
    inner.contacts.age_marks();
    inner.conversations.age_marks();
    inner.teams.log.logs.age_marks();
    inner.teams.log.audit.age_marks();
    marked_ = &inner;
}

std::string Sections::find(const Inner& inner) {
    if (!disk_) disk_ = std::make_unique<Saved>();
    Pending pending;
    pending.marks = marked_ == &inner;
    Obj out;
    std::apply([&](const auto&... part) { (diff(part, out, *disk_, inner, pending), ...); }, sections());
    pending_ = std::move(pending);
    return std::move(out).close();
}

void Sections::taken(const Inner& inner) {
    for (auto& step : pending_) step();
    pending_.clear();
    // The copy is what `inner` holds, so from here on its marks tell what changes.
    marked_ = &inner;
}

namespace {

struct Kept {
    std::mutex mutex;
    std::map<wexa_base::Bytes, Sections> by_generation;
};
Kept& kept() {
    static Kept k;
    return k;
}

}  // namespace

Sections& sections_for(wexa_base::ByteView generation) {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    // Map nodes stay where they are, so the reference outlives the lock.
    return k.by_generation[wexa_base::Bytes(generation.begin(), generation.end())];
}

void drop_sections(wexa_base::ByteView generation) {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    k.by_generation.erase(wexa_base::Bytes(generation.begin(), generation.end()));
}

void rename_sections(wexa_base::ByteView from, wexa_base::ByteView to) {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    auto node = k.by_generation.extract(wexa_base::Bytes(from.begin(), from.end()));
    if (node.empty()) return;
    node.key() = wexa_base::Bytes(to.begin(), to.end());
    k.by_generation.erase(node.key());
    k.by_generation.insert(std::move(node));
}

Status apply_sections(const wexa_base::json::Value& sections_json, Saved& saved) {
    if (auto st = apply_members(sections(), sections_json, saved, Way::strict); !st)
        return wexa_base::fail(Error(Error::Storage{"journal: sections: " + st.error()}));
    return {};
}

}  // namespace wexa_client::journal
