// This account's entries in a team's channel directory, and sending the directory to the team's group.
#include <algorithm>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/messaging/sync.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/team/directory.hpp"
#include "wexa-client/src/team/team.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"

namespace wexa_client {

// Keeps this account's entries in a team's directory current and sends the directory to the team
// group. send_team_dir refreshes the entries first, packs the whole directory through dir_payload,
// and notes the digest and the served roster only after the send succeeded. directory_step
// compares that noted digest with a fresh one to tell whether the own entries changed since.
payload::TeamDir team::dir_payload(const std::map<std::string, DirEntry>& dir, std::vector<std::string> added,
                                   std::vector<std::string> removed, std::uint64_t now) {
    std::vector<const DirEntry*> entries;
    entries.reserve(dir.size());
    for (const auto& [id, e] : dir) entries.push_back(&e);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto* a, const auto* b) { return a->ts > b->ts; });
    if (entries.size() > kMaxDirEntries) entries.resize(kMaxDirEntries);
    payload::TeamDir p;
    p.v = 1;
    p.ts = now;
    p.channels.reserve(entries.size());
    for (const auto* e : entries) p.channels.push_back(json::to_value(*e));
    p.added = std::move(added);
    p.removed = std::move(removed);
    return p;
}

// Rebuilds the entries of the own public channels from their conversation records, merges them
// into the directory and returns a digest of their content. An unknown team gives an empty string.
std::string Inner::refresh_own_entries(std::string_view team) {
    const std::uint64_t now = now_ms();
    auto t = conversations.find(std::string(team));
    if (t == conversations.end()) return "";
    std::vector<team::DirEntry> built;
    for (const ConversationInfo* c : own_channels(team)) {
        if (!c->public_) continue;
        team::DirEntry e;
        e.id = c->id;
        e.name = c->title;
        e.topic = c->topic;
        e.public_ = true;
        e.archived = c->archived;
        e.members = static_cast<std::uint32_t>(c->members.size());
        auto& dir = t->second.team_dir;
        if (auto old = dir.find(c->id); old != dir.end()) {
            // The default flag is not read from the conversation record, so it is carried over
            // from the entry held.
            e.default_ = old->second.default_;
            // Unchanged content keeps its stamp. Changed content gets a stamp above the old one
            // even if the clock is behind: old 1000 and now 990 give 1001, now 1200 gives 1200.
            e.ts = e.same_content(old->second) ? old->second.ts : std::max(old->second.ts + 1, now);
        } else {
            e.ts = now;
        }
        built.push_back(std::move(e));
    }
    // Stamps are zeroed in a copy so that the digest follows content alone.
    std::vector<team::DirEntry> unstamped = built;
    for (auto& e : unstamped) e.ts = 0;
    auto& dir = t->second.team_dir;
    // In a full directory entries already held are still updated, but new ones are left out. The
    // digest covers them either way.
    for (auto& e : built) {
        auto at = dir.find(e.id);
        if (at != dir.end())
            at->second = std::move(e);
        else if (dir.size() < team::kMaxDirEntries)
            dir.emplace(e.id, std::move(e));
    }
    return team::digest_of(unstamped);
}

Status Inner::send_team_dir(std::string_view team, std::vector<std::string> added,
                            std::vector<std::string> removed) {
    const std::string digest = refresh_own_entries(team);
    static const std::map<std::string, team::DirEntry> kNone;
    auto t = conversations.find(std::string(team));
    const wexa_base::Bytes bytes =
        write_payload(Payload{team::dir_payload(t == conversations.end() ? kNone : t->second.team_dir,
                                                std::move(added), std::move(removed), now_ms())});

    auto gid = group_id_of(team);
    if (!gid) return fail(Error::NotFound{});
    WEXA_TRY(wexa_core::Conversation group, device.conversation(*gid));
    // A failed send returns before sent_own is written, so a later directory_step still sees the
    // difference.
    WEXA_TRY_VOID(send_app(team, group, bytes));
    const std::string key(team);
    teams.sent_own[key] = digest;
    // The whole directory went to every member device: the roster is served.
    sync::note_served(teams.sent_roster, key, group.members());
    return {};
}

}  // namespace wexa_client
