/*
 * Checks and repairs the directory of channels kept in a team's conversation record. Stored
 * entries are turned back into JSON and put through DirEntry::received, so they meet the same
 * rules as arriving ones. Between two versions of an entry the stamp decides, then the JSON text.
 * The digest is taken over a list in the order given, so equal digests need equal order.
 */
#include "wexa-client/src/team/team.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/conversations/workspace.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-proto/src/encoding.hpp"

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
        // Counts entries kept, not entries seen, so refused ones take no room.
        if (kept.size() >= kMaxDirEntries) break;
        // A stored stamp ahead of this clock is the clock's doing, not a sender's: lowered, not refused.
        DirEntry stored = entry;
        stored.ts = std::min(stored.ts, now);
        auto e = DirEntry::received(json::to_value(stored), now);
        // An entry filed under another id than its own is dropped.
        if (e && e->id == id) kept.emplace(id, std::move(*e));
    }
    c.team_dir = std::move(kept);
}

Result<std::vector<std::string>> clean_accounts(const std::vector<std::string>& accounts) {
    std::vector<std::string> out;
    out.reserve(accounts.size());
    for (const auto& a : accounts) {
        auto c = workspace::clean_account(a);
        if (!c) return fail(Error::Refused{fmt::format("{} is not user@home", workspace::trim(a))});
        out.push_back(std::move(*c));
    }
    std::sort(out.begin(), out.end());
    // std::unique removes only neighbouring repeats, so the sort must come first, and both must
    // follow the cleaning that makes different spellings equal.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string digest_of(const std::vector<DirEntry>& entries) {
    return wexa_proto::b64(wexa_crypto::sha256(wexa_base::as_bytes(json::write(entries))));
}

}  // namespace wexa_client::team

namespace wexa_client {

namespace {

constexpr std::uint64_t kMaxDirAheadMs = 5 * 60'000;

}  // namespace

std::optional<team::DirEntry> team::DirEntry::received(const json::Value& v, std::uint64_t now) {
    auto read = json::from_value<DirEntry>(v);
    if (!read) return std::nullopt;
    DirEntry e = std::move(read).value();
    const bool name_ok =
        !workspace::trim(e.name).empty() && workspace::plain_text(e.name, workspace::kMaxTitle);
    const bool topic_ok = workspace::plain_text(e.topic, workspace::kMaxTopic);
    if (!valid_team_id(e.id) || !e.public_ || !name_ok || !topic_ok) return std::nullopt;
    // A stamp far ahead would win over every later change; a little ahead is clock skew.
    if (e.ts > now && e.ts - now > kMaxDirAheadMs) return std::nullopt;
    // With now at 1,000,000, a stamp of 1,300,000 is just within five minutes and becomes
    // 1,000,000; 1,300,001 was refused above.
    e.ts = std::min(e.ts, now);
    return e;
}

// Leaves the stamp out, so an entry that was merely stamped anew compares as unchanged.
bool team::DirEntry::same_content(const DirEntry& o) const {
    return id == o.id && name == o.name && topic == o.topic && public_ == o.public_ &&
           archived == o.archived && default_ == o.default_ && members == o.members;
}

// The text comparison settles equal stamps the same way whatever the order of arrival. An
// identical entry does not beat itself.
bool team::DirEntry::beats(const DirEntry& other) const {
    if (ts != other.ts) return ts > other.ts;
    return json::write(*this) > json::write(other);
}

}  // namespace wexa_client
