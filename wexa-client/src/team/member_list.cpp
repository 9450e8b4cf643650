// A team's member list for the front end: roles, profiles with expired statuses cleared, presence
// that fades to offline, and the search over names, titles and accounts.
#include <algorithm>

#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/utf8.hpp"

namespace wexa_client {

namespace {

// Builds the member rows a front end shows by joining four sources for one workspace: the
// conversation's member list, the role log, the stored profiles and the stored presence. The rows
// are copies made under the client's lock, so clearing an expired status or hiding an old presence
// changes only what is shown and leaves the stored entry alone. The search takes those same rows
// and filters and sorts them after the lock is released.
constexpr std::uint64_t kFresh = 600'000;  // ms a presence shows

}  // namespace

std::vector<team_people::TeamMember> Inner::members_of(std::string_view team) const {
    auto c = conversations.find(std::string(team));
    if (c == conversations.end() || c->second.kind != workspace::ConvKind::team) return {};
    const std::uint64_t now = now_ms();
    const team_log::LogState* log = log_state(team);
    const auto& people = teams.people;
    auto profiles = people.profiles.find(c->first);
    auto presence = people.presence.find(c->first);
    std::vector<team_people::TeamMember> rows;
    rows.reserve(c->second.members.size());
    for (const std::string& account : c->second.members) {
        team_people::TeamMember row;
        row.account = account;
        // Without a log there are no roles to read, so everyone is shown as a plain member.
        row.role = log ? log->role(account) : team_log::TeamRole::member;
        if (profiles != people.profiles.end())
            if (auto p = profiles->second.find(account); p != profiles->second.end())
                row.profile = p->second.v;
        if (row.profile.status_until && now >= *row.profile.status_until) {
            row.profile.status_emoji.clear();
            row.profile.status_text.clear();
            row.profile.status_until.reset();
        }
        if (presence != people.presence.end())
            if (auto p = presence->second.find(account); p != presence->second.end()) {
                // A timestamp ahead of this clock counts as age 0; the unsigned subtraction would
                // otherwise wrap to a huge age. With ts 1,000,000 the presence shows up to now
                // 1,599,999, and from 1,600,000 the row keeps its default.
                const std::uint64_t age = now > p->second.ts ? now - p->second.ts : 0;
                if (age < kFresh) row.presence = p->second.v;
            }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<team_people::TeamMember> Client::team_members(std::string_view team) const {
    Guard inner = lock();
    return inner->members_of(team);
}

std::vector<team_people::TeamMember> Client::search_team_members(
    std::string_view team, std::string_view query, std::optional<team_log::TeamRole> role) const {
    const std::string_view trimmed = wexa_proto::utf8::trim(query);
    std::vector<team_people::TeamMember> rows = team_members(team);
    // With nothing to filter by, the rows keep the order of the member list; the sort by name
    // applies only to a filtered result.
    if (trimmed.empty() && !role) return rows;
    const std::string q = wexa_proto::utf8::lower(trimmed);
    struct Row {
        std::string key;
        team_people::TeamMember member;
    };
    std::vector<Row> kept;
    for (auto& m : rows) {
        if (role && m.role != *role) continue;
        std::string name = wexa_proto::utf8::lower(m.profile.display_name);
        // An empty query with a role given skips the text match, so everyone with that role is
        // kept.
        if (!q.empty() && m.account.find(q) == std::string::npos && name.find(q) == std::string::npos &&
            wexa_proto::utf8::lower(m.profile.title).find(q) == std::string::npos)
            continue;
        // The name is moved only after the match above has read it, and a member without one sorts
        // by account.
        std::string key = name.empty() ? m.account : std::move(name);
        kept.push_back(Row{std::move(key), std::move(m)});
    }
    // Equal names are ordered by account, which keeps the result the same from call to call.
    std::stable_sort(kept.begin(), kept.end(), [](const Row& a, const Row& b) {
        if (a.key != b.key) return a.key < b.key;
        return a.member.account < b.member.account;
    });
    std::vector<team_people::TeamMember> out;
    out.reserve(kept.size());
    for (auto& r : kept) out.push_back(std::move(r.member));
    return out;
}

}  // namespace wexa_client
