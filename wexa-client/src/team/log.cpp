/*
 * Answers permission questions about a team from its log state and records what follows from a
 * refusal. The LogState checks build on one another: role() is the base, is_admin() and outranks()
 * read it, and the checks for creating, inviting and posting read those. The Inner methods resolve
 * a conversation to the team that governs it, then consult that team's state. A conversation that
 * no log governs yields no result, so its posts go unrestricted here. Refusals and membership
 * changes end as audit rows kept per team.
 */
#include "wexa-client/src/team/log.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "wexa-client/src/state/inner.hpp"
#include "wexa-proto/src/accounts.hpp"
#include "wexa-proto/src/identity.hpp"

namespace wexa_client {

namespace team_log {

namespace {

bool listed(const std::vector<std::string>& list, std::string_view account) {
    return std::find(list.begin(), list.end(), account) != list.end();
}

// Even the everyone setting leaves guests out; any other setting needs an owner or admin. An
// account with no recorded role counts as a member and so passes the everyone case.
bool allows(Allowed rule, const LogState& s, std::string_view account) {
    return rule == Allowed::everyone ? s.role(account) != TeamRole::guest : s.is_admin(account);
}

}  // namespace

// A missing entry means member, so this result alone does not prove that the account belongs to
// the team.
TeamRole LogState::role(std::string_view account) const {
    auto it = roles.find(std::string(account));
    return it == roles.end() ? TeamRole::member : it->second;
}

bool LogState::is_admin(std::string_view account) const {
    TeamRole r = role(account);
    return r == TeamRole::owner || r == TeamRole::admin;
}

// An owner outranks everybody, other owners included, while an admin outranks just members and
// guests. Two admins therefore cannot act on each other, and members and guests outrank nobody.
bool LogState::outranks(std::string_view a, std::string_view b) const {
    TeamRole ra = role(a);
    if (ra == TeamRole::owner) return true;
    TeamRole rb = role(b);
    return ra == TeamRole::admin && (rb == TeamRole::member || rb == TeamRole::guest);
}

bool LogState::can_create(std::string_view account, bool public_) const {
    return allows(public_ ? settings.create_public : settings.create_private, *this, account);
}

bool LogState::can_invite(std::string_view account) const {
    return allows(settings.invite, *this, account);
}

// Team admins pass before the channel is looked up, so they get true even for an id the state does
// not hold.
bool LogState::channel_admin(std::string_view channel, std::string_view account) const {
    if (is_admin(account)) return true;
    auto it = channels.find(std::string(channel));
    return it != channels.end() && listed(it->second.admins, account);
}

// An unknown channel counts as open. Open posting does not go through allows(), so guests may post
// there too; a restricted channel takes posts from team admins and its own listed admins.
bool LogState::can_post(std::string_view channel, std::string_view account) const {
    auto it = channels.find(std::string(channel));
    if (it == channels.end() || it->second.posting == Allowed::everyone) return true;
    return is_admin(account) || listed(it->second.admins, account);
}

}  // namespace team_log

// The pointer leads into log_states, so do not hold it across changes to that map. Null means the
// team has no state.
const team_log::LogState* Inner::log_state(std::string_view team) const {
    auto it = log_states.find(std::string(team));
    return it == log_states.end() ? nullptr : &it->second;
}

// A team with a state governs itself. Anything else needs both a link to a team and an entry in
// that team's channels; the link alone is not enough.
std::optional<team_log::Gov> Inner::governing(std::string_view conversation) const {
    auto c = conversations.find(std::string(conversation));
    if (c == conversations.end()) return std::nullopt;
    if (c->second.kind == workspace::ConvKind::team && log_state(conversation))
        return team_log::Gov{team_log::Gov::Team{std::string(conversation)}};
    if (!c->second.team) return std::nullopt;
    const auto* s = log_state(*c->second.team);
    if (!s || !s->channels.contains(std::string(conversation))) return std::nullopt;
    return team_log::Gov{team_log::Gov::Channel{*c->second.team, std::string(conversation)}};
}

// Gives nothing for a team conversation, even a governed one. The state is copied, so the caller
// may change Inner while still reading it.
std::optional<std::pair<std::string, team_log::LogState>> Inner::channel_gov(
    std::string_view conversation) const {
    auto gov = governing(conversation);
    if (!gov) return std::nullopt;
    const auto* channel = std::get_if<team_log::Gov::Channel>(&gov->value);
    if (!channel) return std::nullopt;
    const auto* s = log_state(channel->team);
    if (!s) return std::nullopt;
    return std::pair{channel->team, *s};
}

std::optional<std::vector<std::string>> Inner::user_group(std::string_view conversation,
                                                          std::string_view handle) const {
    auto gov = governing(conversation);
    if (!gov) return std::nullopt;
    const auto* s = log_state(gov->team());
    if (!s) return std::nullopt;
    auto it = s->groups.find(std::string(handle));
    if (it == s->groups.end()) return std::nullopt;
    return it->second;
}

// permit_override turns a refusal into success, so callers must not read success as proof of the
// role.
Status Inner::permit(bool allowed, std::string_view phrase) const {
    if (allowed || permit_override) return {};
    return fail(Error::Security{std::string(phrase)});
}

void Inner::audit(std::string_view team, std::string_view conversation, std::string_view by,
                  std::string_view action, std::string_view detail) {
    auto& rows = teams.log.audit[std::string(team)];
    rows.push_back(
        {now_ms(), std::string(by), std::string(action), std::string(detail), std::string(conversation)});
    // Rows are appended at the end, so trimming from the front drops the oldest: one row over the
    // limit removes exactly one.
    if (rows.size() > team_log::kMaxAudit)
        rows.erase(rows.begin(),
                   rows.begin() + static_cast<std::ptrdiff_t>(rows.size() - team_log::kMaxAudit));
}

// The sentence is moved into the alert, so push_system must come first. The audit row keeps the
// bare description, since the account has its own field.
std::vector<UiEvent> Inner::refusal(std::string_view team, std::string_view conversation,
                                    std::string_view account, std::string_view what) {
    std::string line = fmt::format("{} tried an unauthorised change: {}", account, what);
    push_system(conversation, line, now_ms());
    audit(team, conversation, account, "unauthorised", what);
    std::vector<UiEvent> events;
    events.push_back(
        UiEvent{UiEvent::Alert{std::string(conversation), std::string(account), std::move(line)}});
    events.push_back(UiEvent{UiEvent::Settings{std::string(conversation)}});
    return events;
}

// No value means the post may stand; a value means it was refused and already logged, so call this
// once per post.
std::optional<std::vector<UiEvent>> Inner::police_post(std::string_view conversation,
                                                       std::string_view sender) {
    auto gov = channel_gov(conversation);
    if (!gov || gov->second.can_post(conversation, sender)) return std::nullopt;
    return refusal(gov->first, conversation, sender, "posting in an announcement channel");
}

// A full set ignores newcomers instead of evicting earlier names.
void Inner::note_left(std::string_view conversation, std::string_view account) {
    auto& set = teams.log.left[std::string(conversation)];
    if (set.size() >= team_log::kMaxLeft) return;
    set.insert(std::string(account));
}

// Pairs compare by rank, then by device id, so clients with the same members and state elect the
// same device. With (1, b), (0, z) and (1, a), z wins; without z, a does. The offender's own
// devices are left out, and a device with no readable account ranks as 2.
bool Inner::is_recoverer(std::string_view offender, const std::vector<std::string>& members,
                         const team_log::LogState& state) const {
    std::vector<std::pair<std::uint8_t, std::string_view>> ranked;
    for (const auto& d : members) {
        auto account = wexa_proto::account_of(d);
        if (account && *account == offender) continue;
        ranked.emplace_back(account ? team_log::rank(state.role(*account)) : std::uint8_t{2}, d);
    }
    // min_element would return the end iterator for an empty list, which must not be dereferenced.
    if (ranked.empty()) return false;
    return std::min_element(ranked.begin(), ranked.end())->second == api.device_id();
}

bool Inner::is_recoverer(std::string_view offender, const wexa_core::Conversation& group,
                         const team_log::LogState& state) const {
    return is_recoverer(offender, group.members(), state);
}

// Names this device's account as the actor, so call it just for changes made here. Channel changes
// are filed under the governing team.
void Inner::audit_own_membership(std::string_view conversation, const std::vector<std::string>& added,
                                 const std::vector<std::string>& removed) {
    auto gov = governing(conversation);
    if (!gov) return;
    std::string team = gov->team();
    std::string by = wexa_proto::account_or_empty(api.device_id());
    for (const auto& x : added) audit(team, conversation, by, "member_added", fmt::format("added {}", x));
    for (const auto& x : removed)
        audit(team, conversation, by, "member_removed", fmt::format("removed {}", x));
}

}  // namespace wexa_client
