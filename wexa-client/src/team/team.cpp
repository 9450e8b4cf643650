#include "wexa-client/src/team/team.hpp"

#include <algorithm>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/conversations/workspace.hpp"
#include "wexa-client/src/state/inner.hpp"

namespace wexa_client::team {
bool valid_team_id(std::string_view id) {
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

void sanitize(ConversationInfo& c) {
    if (c.team && !valid_team_id(*c.team)) c.team.reset();
    const std::uint64_t now = now_ms();
    std::map<std::string, DirEntry> kept;
    for (const auto& [id, entry] : c.team_dir) {
        if (kept.size() >= kMaxDirEntries) break;
        auto e = DirEntry::received(json::to_value(entry), now);
        if (e && e->id == id) kept.emplace(id, std::move(*e));
    }
    c.team_dir = std::move(kept);
}

}  // namespace wexa_client::team

namespace wexa_client {

std::optional<team::DirEntry> team::DirEntry::received(const json::Value& v, std::uint64_t now) {
    auto read = json::from_value<DirEntry>(v);
    if (!read) return std::nullopt;
    DirEntry e = std::move(read).value();
    const bool name_ok =
        !workspace::trim(e.name).empty() && workspace::plain_text(e.name, workspace::kMaxTitle);
    const bool topic_ok = workspace::plain_text(e.topic, workspace::kMaxTopic);
    if (!valid_team_id(e.id) || !e.public_ || !name_ok || !topic_ok) return std::nullopt;
    e.ts = std::min(e.ts, now);
    return e;
}

bool team::DirEntry::beats(const DirEntry& other) const {
    if (ts != other.ts) return ts > other.ts;
    return json::write(*this) > json::write(other);
}

}  // namespace wexa_client
