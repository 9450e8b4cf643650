// How teams look from this device: the checks of a team id, the channel rows of a team and its summary,
// the team list and the team reference a conversation shows. Nothing here changes the state.
#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/utf8.hpp"

namespace wexa_client {

namespace {

// One day: how long a pending mark on a channel row lasts.
constexpr std::uint64_t kPendingFor = 86'400'000;  // ms

bool active_team(const ConversationInfo& c) {
    return c.active && c.kind == workspace::ConvKind::team;
}

// Default channels first, then by lower-cased name; the stable sort keeps id order for the rest.
void order_rows(std::vector<team::DirChannel>& rows) {
    // Each name is lower-cased once here instead of at every comparison, and paired with the index
    // of its row.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) keys.emplace_back(wexa_proto::utf8::lower(rows[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        const bool da = rows[a.second].default_, db = rows[b.second].default_;
        if (da != db) return da;
        return a.first < b.first;
    });
    std::vector<team::DirChannel> sorted;
    sorted.reserve(rows.size());
    // Rows are moved out only after the sort, since the comparison reads their default_ flag
    // through the index.
    for (const auto& k : keys) sorted.push_back(std::move(rows[k.second]));
    rows = std::move(sorted);
}

// The summary of the active team `t`, given its active channel records in id order (those its log
// does not register are passed over).
team::TeamInfo summary_of(const Inner& in, const ConversationInfo& t,
                          const std::vector<const ConversationInfo*>& channels) {
    // Builds rows in two passes, first from the team's directory and then from this device's own
    // channel records, which replace directory rows of the same id. Where the team has a log
    // state, its rules decide; without one, the directory and the records do.
    const std::uint64_t now = now_ms();
    const std::string me = in.my_account();
    const team_log::LogState* s = in.log_state(t.id);
    // Without a log state there are no roles to look up, and this account is treated as admin.
    const team_log::TeamRole role = s ? s->role(me) : team_log::TeamRole::admin;
    // With a log state the team settings alone decide and entry_default is ignored.
    auto is_default = [&](const std::string& id, bool entry_default) {
        if (!s) return entry_default;
        const auto& d = s->settings.default_channels;
        return std::find(d.begin(), d.end(), id) != d.end();
    };

    // The keys are views of ids held by the directory and the conversation records, not by the
    // rows, so those must stay in place while the map is used. The map's id order is also what
    // order_rows falls back on for equal names.
    std::map<std::string_view, team::DirChannel> rows;
    // A guest gets no directory rows and sees just the channels given by the caller.
    if (role != team_log::TeamRole::guest) {
        for (const auto& [id, e] : t.team_dir) {
            if (!e.public_) continue;
            const team_log::ChannelRules* rules = nullptr;
            if (s) {
                auto r = s->channels.find(id);
                // Both the directory entry and the log must call the channel public; a channel the
                // log does not know is left out.
                if (r == s->channels.end() || !r->second.public_) continue;
                rules = &r->second;
            }
            team::DirChannel& row = rows.try_emplace(id).first->second;
            row.id = id;
            row.name = e.name;
            row.topic = e.topic;
            row.public_ = true;
            // The log's archived flag overrides the one in the entry.
            row.archived = rules ? rules->archived : e.archived;
            row.default_ = is_default(id, e.default_);
            row.members = e.members;
            // A pending record counts only for this same team. If its stamp lies ahead of the
            // clock the age is taken as 0, since the unsigned subtraction would otherwise wrap to
            // a huge number and clear the mark.
            if (auto p = in.teams.pending.find(id); p != in.teams.pending.end() && p->second.team == t.id)
                row.pending = (now > p->second.ts ? now - p->second.ts : 0) < kPendingFor;
            if (rules) {
                row.posting = rules->posting;
                row.admin = s->channel_admin(id, me);
            }
        }
    }
    std::uint32_t unread = 0;
    for (const ConversationInfo* c : channels) {
        if (s && !s->channels.contains(c->id)) continue;
        team::DirChannel& row = rows[c->id];
        // Clears what the directory pass may have filled in, so a joined channel keeps no old
        // pending mark and its values come from the local record.
        row = team::DirChannel{};
        row.id = c->id;
        row.name = c->title;
        row.topic = c->topic;
        row.public_ = c->public_;
        row.archived = c->archived;
        row.members = static_cast<std::uint32_t>(c->members.size());
        row.joined = true;
        if (s) {
            // The false is a placeholder: is_default does not look at it when there is a log
            // state.
            row.default_ = is_default(c->id, false);
            if (auto r = s->channels.find(c->id); r != s->channels.end()) row.posting = r->second.posting;
            row.admin = s->channel_admin(c->id, me);
        } else {
            // Without a log state only the directory can say whether the channel is a default one,
            // and a channel missing there is not.
            auto e = t.team_dir.find(c->id);
            row.default_ = e != t.team_dir.end() && e->second.default_;
            row.admin = true;
        }
        constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
        // The sum stops at the 32-bit maximum instead of wrapping. With unread at 4,294,967,290
        // there is room for 5, so adding 10 gives 4,294,967,295. The comparison comes before the
        // cast, which might otherwise cut a large count.
        unread = c->unread >= kMax - unread ? kMax : unread + static_cast<std::uint32_t>(c->unread);
    }

    team::TeamInfo info;
    info.id = t.id;
    info.name = t.title;
    info.topic = t.topic;
    info.members = t.members;
    info.channels.reserve(rows.size());
    // Moving the rows out leaves the map keys valid, because they view strings held elsewhere.
    for (auto& [id, row] : rows) info.channels.push_back(std::move(row));
    order_rows(info.channels);
    info.created = t.created;
    info.unread = unread;
    info.enforced = s != nullptr;
    info.role = role;
    if (s) {
        info.roles = s->roles;
        info.settings = s->settings;
        info.banned.assign(s->bans.begin(), s->bans.end());
        info.groups = s->groups;
    }
    if (auto r = in.teams.removals.find(t.id); r != in.teams.removals.end()) {
        for (const auto& [channel, entry] : r->second.channels) {
            if (channel == t.id)
                info.removing_workspace = true;
            else if (auto c = in.conversations.find(channel); c != in.conversations.end())
                info.removing.push_back(c->second.title);
        }
    }
    return info;
}

}  // namespace

bool Inner::is_team(std::string_view id) const {
    auto c = conversations.find(std::string(id));
    return c != conversations.end() && active_team(c->second);
}

// Tells apart an unknown id, a conversation of another kind and a team this account has left. The
// pointer leads into the client state, so use it only while the lock is held and the record
// exists.
Result<const ConversationInfo*> Inner::check_team(std::string_view team) const {
    auto c = conversations.find(std::string(team));
    if (c == conversations.end()) return fail(Error::NotFound{});
    if (c->second.kind != workspace::ConvKind::team)
        return fail(Error::Refused{"that conversation is not a workspace"});
    if (!c->second.active) return fail(Error::Refused{"you are no longer in this workspace"});
    return &c->second;
}

team_log::TeamRole Inner::my_role(std::string_view team) const {
    const auto* s = log_state(team);
    return s ? s->role(my_account()) : team_log::TeamRole::admin;
}

// A team without a log state has no register to check, so any channel passes.
bool Inner::registered(std::string_view team, std::string_view channel) const {
    const auto* s = log_state(team);
    return !s || s->channels.contains(std::string(channel));
}

// The result points at the stored records and is meant for use under the same lock.
std::vector<const ConversationInfo*> Inner::own_channels(std::string_view team) const {
    std::vector<const ConversationInfo*> out;
    const auto* s = log_state(team);
    for (const auto& [id, c] : conversations)
        if (c.active && c.kind == workspace::ConvKind::channel && c.team == team &&
            (!s || s->channels.contains(id)))
            out.push_back(&c);
    return out;
}

std::optional<team::TeamInfo> Inner::team_info(std::string_view team) const {
    auto found = conversations.find(std::string(team));
    if (found == conversations.end() || !active_team(found->second)) return std::nullopt;
    const ConversationInfo& t = found->second;
    return summary_of(*this, t, own_channels(team));
}

// Works on its own copy: the team reference is removed there when the team is unknown or inactive,
// or its log does not register the channel. The stored record keeps it.
ConversationInfo Inner::team_view(ConversationInfo c) const {
    if (!c.team) return c;
    auto t = conversations.find(*c.team);
    if (t == conversations.end() || !active_team(t->second) || !registered(*c.team, c.id)) c.team.reset();
    return c;
}

// The summaries own their data, so the lock is held only while they are built; sorting by name
// happens after it is released.
std::vector<team::TeamInfo> Client::teams() const {
    std::vector<team::TeamInfo> list;
    {
        auto inner = lock();
        // One pass over the conversations for all teams, not one per team.
        std::vector<const ConversationInfo*> teams;
        std::map<std::string_view, std::vector<const ConversationInfo*>> channels;
        for (const auto& [id, c] : inner->conversations) {
            if (active_team(c)) teams.push_back(&c);
            // Channels are grouped here without asking the log, because summary_of passes over
            // those it does not register. The map keys view the team ids inside the records.
            if (c.active && c.kind == workspace::ConvKind::channel && c.team) channels[*c.team].push_back(&c);
        }
        // Gives the conditional below an object to refer to, so a team with channels has its list
        // passed by reference and not copied.
        static const std::vector<const ConversationInfo*> kNone;
        list.reserve(teams.size());
        for (const ConversationInfo* t : teams) {
            auto ch = channels.find(t->id);
            list.push_back(summary_of(*inner, *t, ch == channels.end() ? kNone : ch->second));
        }
    }
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) keys.emplace_back(wexa_proto::utf8::lower(list[i].name), i);
    // std::sort does not keep the order of equal elements, so the id settles teams whose
    // lower-cased names match.
    std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : list[a.second].id < list[b.second].id;
    });
    std::vector<team::TeamInfo> sorted;
    sorted.reserve(list.size());
    for (const auto& k : keys) sorted.push_back(std::move(list[k.second]));
    return sorted;
}

std::optional<team::TeamInfo> Client::team_info(std::string_view team) const {
    return lock()->team_info(team);
}

// The checks run from general to specific: a current team, then a log state, then the admin role.
// One lock covers the checks and the read, so the role cannot change between them.
Result<std::vector<team_log::AuditEntry>> Client::team_audit(std::string_view team) const {
    auto inner = lock();
    WEXA_TRY_VOID(inner->check_team(team));
    const auto* s = inner->log_state(team);
    if (!s) return fail(Error::Refused{"this workspace was made before roles were enforced"});
    WEXA_TRY_VOID(inner->permit(s->is_admin(inner->my_account()), "the audit log is for admins"));
    return inner->audit_of(team);
}

}  // namespace wexa_client
