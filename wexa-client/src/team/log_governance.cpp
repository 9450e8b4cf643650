// The questions other features ask of the team logs: who governs a conversation, the current rules,
// refusals and audit rows, user groups, and the copy of the log's names and flags into conversations.
#include "wexa-client/src/records/team/log_governance.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/team/steps.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/accounts.hpp"
#include "wexa-proto/src/identity.hpp"

namespace wexa_client {

// log_state() hands out the state as it stands and does not rebuild it, so a log with a chain
// needs this call before its state is read. A missing log, an empty chain or a state already
// rebuilt is left alone.
void team::ready_log(Inner& inner, std::string_view team) {
    auto it = inner.teams.log.logs.find(std::string(team));
    if (it != inner.teams.log.logs.end() && !it->second.chain.empty() && !it->second.rebuilt())
        it->second.rebuild();
}

// An entry whose chain is empty counts as no log, so its default state is not mistaken for real
// rules. The pointer leads into the stored log and shows later changes to it; do not keep it once
// the entry may be erased.
const team_log::LogState* Inner::log_state(std::string_view team) const {
    auto it = teams.log.logs.find(std::string(team));
    return it == teams.log.logs.end() || it->second.chain.empty() ? nullptr : &it->second.state;
}

// The team case comes first, since a team's own conversation is not listed among its channels. A
// channel is governed just when its team's log has registered it; a conversation that merely names
// a team gets no value.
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

// Returns a pointer to the live state instead of a copy, which suits a quick check. Use
// channel_gov() when the state must outlast a change to the logs.
std::optional<std::pair<std::string, const team_log::LogState*>> Inner::channel_view(
    std::string_view conversation) const {
    auto gov = governing(conversation);
    if (!gov) return std::nullopt;
    const auto* channel = std::get_if<team_log::Gov::Channel>(&gov->value);
    if (!channel) return std::nullopt;
    const auto* s = log_state(channel->team);
    if (!s) return std::nullopt;
    return std::pair{channel->team, s};
}

std::optional<std::pair<std::string, team_log::LogState>> Inner::channel_gov(
    std::string_view conversation) const {
    auto view = channel_view(conversation);
    if (!view) return std::nullopt;
    // The team id is moved out of the temporary view, but the whole state is copied here, members
    // of groups and all channel rules included.
    return std::pair{std::move(view->first), *view->second};
}

// Works from the team's conversation or from one of its channels, since groups belong to the team.
// No value covers an ungoverned conversation as well as an unknown handle.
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

// The override is checked along with the caller's verdict, so a refused change can still go ahead
// when it is set. The phrase is used just on failure, as the text of the security error.
Status Inner::permit(bool allowed, std::string_view phrase) const {
    if (allowed || permit_override) return {};
    return fail(Error::Security{std::string(phrase)});
}

// The first row for a team creates its list. Rows are stamped with the local clock at the time of
// the call, not with the time of the event described.
void Inner::audit(std::string_view team, std::string_view conversation, std::string_view by,
                  std::string_view action, std::string_view detail) {
    auto& rows = teams.log.audit[std::string(team)];
    rows.push_back(
        {now_ms(), std::string(by), std::string(action), std::string(detail), std::string(conversation)});
    // Keeps the newest kMaxAudit rows by cutting the surplus off the front.
    if (rows.size() > team_log::kMaxAudit)
        rows.erase(rows.begin(),
                   rows.begin() + static_cast<std::ptrdiff_t>(rows.size() - team_log::kMaxAudit));
}

// Builds one history from two sources: rows derived from the log's operations and the rows audit()
// stored. Only the stored ones are capped; the derived ones are made afresh on each call and not
// saved.
std::vector<team_log::AuditEntry> Inner::audit_of(std::string_view team) const {
    std::vector<team_log::AuditEntry> rows;
    const auto& store = teams.log;
    const auto stored = store.audit.find(std::string(team));
    auto row = [&](std::uint64_t ts, std::string by, const team_log::Op& op) {
        auto words = team_log::describe(op);
        std::string conversation(team);
        // Operations on a channel or its admins are filed under that channel; the rest keep the
        // team's id.
        if (const auto* ch = std::get_if<team_log::Op::Channel>(&op.value))
            conversation = ch->id;
        else if (const auto* ca = std::get_if<team_log::Op::ChannelAdmin>(&op.value))
            conversation = ca->channel;
        rows.push_back(
            {ts, std::move(by), std::move(words.kind), std::move(words.sentence), std::move(conversation)});
    };
    if (auto log = store.logs.find(std::string(team)); log != store.logs.end()) {
        rows.reserve(log->second.chain.size() + (stored == store.audit.end() ? 0 : stored->second.size()));
        if (auto steps = log->second.steps()) {
            // Rebuilt here: the bodies were read then.
            for (const auto& s : *steps) row(s.ts, std::string(s.actor), *s.op);
        } else {
            // Without prepared steps, each body is read from its record in chain order. An id with
            // no record, or a record whose body cannot be read, is skipped, so the history has a
            // gap instead of failing.
            for (const auto& id : log->second.chain) {
                auto rec = log->second.recs.find(id);
                if (rec == log->second.recs.end()) continue;
                auto body = team_log::body_of(rec->second);
                if (!body) continue;
                row(body->ts, team_log::signer_account(*body), body->op);
            }
        }
    }
    if (stored != store.audit.end()) rows.insert(rows.end(), stored->second.begin(), stored->second.end());
    // The sort must be stable: with equal times, log rows stay ahead of stored ones and each
    // source keeps its own order. Log rows at 10 and 30 with stored rows at 10 and 20 give log 10,
    // stored 10, stored 20, log 30.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
    return rows;
}

// Leaves three traces: a system line in the conversation, an audit row for the team and the
// returned events. The line is moved into the alert, so it cannot be used after that.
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

// An ungoverned conversation is not policed. The view avoids copying the state for each post, and
// the state is not read again once refusal() starts making changes.
std::optional<std::vector<UiEvent>> Inner::police_post(std::string_view conversation,
                                                       std::string_view sender) {
    auto gov = channel_view(conversation);
    if (!gov || gov->second->can_post(conversation, sender)) return std::nullopt;
    return refusal(gov->first, conversation, sender, "posting in an announcement channel");
}

// Copies one way, from log to conversations, overwriting what they held. Conversations not present
// locally are skipped, not created.
void Inner::sync_team_from_log(std::string_view team) {
    const team_log::LogState* s = log_state(team);
    if (!s) return;
    const std::string id(team);
    if (auto t = conversations.find(id); t != conversations.end()) {
        t->second.kind = workspace::ConvKind::team;
        t->second.title = s->name;
        t->second.topic = s->topic;
    }
    for (const auto& [channel, rules] : s->channels) {
        auto c = conversations.find(channel);
        // A channel linked to another team, or to none, is left alone even if this log lists its
        // id.
        if (c == conversations.end() || c->second.team != id) continue;
        c->second.public_ = rules.public_;
        c->second.archived = rules.archived;
        c->second.kind = workspace::ConvKind::channel;
    }
}

// At the limit the set stays as it is, so later leavers go unrecorded.
void Inner::note_left(std::string_view conversation, std::string_view account) {
    auto& set = teams.log.left[std::string(conversation)];
    if (set.size() >= team_log::kMaxLeft) return;
    set.insert(std::string(account));
}

// Elects one device from the members without any message exchange: lowest rank value first, then
// smallest device id. The views in ranked point into members, so the winner is copied out as a
// string. An empty result means that nobody but the offender's devices is left.
std::string Inner::recoverer(std::string_view offender, const std::vector<std::string>& members,
                             const team_log::LogState& state) const {
    std::vector<std::pair<std::uint8_t, std::string_view>> ranked;
    for (const auto& d : members) {
        auto account = wexa_proto::account_of(d);
        if (account && *account == offender) continue;
        ranked.emplace_back(account ? team_log::rank(state.role(*account)) : std::uint8_t{2}, d);
    }
    if (ranked.empty()) return {};
    return std::string(std::min_element(ranked.begin(), ranked.end())->second);
}

bool Inner::is_recoverer(std::string_view offender, const std::vector<std::string>& members,
                         const team_log::LogState& state) const {
    const std::string elected = recoverer(offender, members, state);
    // The empty check keeps "nobody elected" from matching an empty device id.
    return !elected.empty() && elected == api.device_id();
}

bool Inner::is_recoverer(std::string_view offender, const wexa_core::Conversation& group,
                         const team_log::LogState& state) const {
    return is_recoverer(offender, group.members(), state);
}

// Writes one row per entry, so empty lists write nothing, and an ungoverned conversation leaves no
// trace.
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
