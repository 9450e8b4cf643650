// Asking to join a team, relaying the request into the team, deciding it and answering the requester.
#include <algorithm>

#include <fmt/format.h>

#include "wexa-base/src/log.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/team/asks.hpp"
#include "wexa-client/src/team/lookup.hpp"
#include "wexa-client/src/team/team.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/accounts.hpp"
#include "wexa-proto/src/utf8.hpp"

namespace wexa_client {

namespace {

using team_asks::AskState;

// Carries a join request from a 1:1 conversation into a team and the decision back again. The
// requester's message is noted as a relay on the member's devices, and one of them forwards it to
// the team, where it waits in `pending`. A decision is sent to the team, clears the waiting entry,
// and makes the device that holds the relay answer in the 1:1 conversation. The requester's own
// list in `mine` is settled by that answer or by the team showing up among the conversations.
constexpr std::string_view kAsksLog = "wexa_client::team_asks";
constexpr std::size_t kMaxNote = 500;
constexpr std::size_t kMaxName = 80;

// Whether this device is the first of this account's devices in the conversation's group.
bool first_own_device(Inner& inner, const wexa_core::Conversation& group) {
    // The order of the group's member list decides, so devices that see the same list agree on one
    // sender without asking each other.
    const std::string me = inner.my_account();
    for (const auto& d : group.members())
        if (wexa_proto::account_or_empty(d) == me) return d == inner.api.device_id();
    return false;
}

// Control characters dropped, at most the first 80 characters kept.
std::string name_from_answer(std::string_view name) {
    std::string out;
    std::size_t n = 0;
    for (std::size_t i = 0; i < name.size() && n < kMaxName;) {
        // The original bytes from `start` to `i` are copied, not a re-encoded code point. Skipped
        // control characters do not count toward the limit: "a", a line feed and "b" give "ab"
        // with n at 2.
        const std::size_t start = i;
        auto cp = wexa_proto::utf8::next(name, i);
        if (cp && wexa_proto::utf8::is_control(*cp)) continue;
        out.append(name.substr(start, i - start));
        ++n;
    }
    return out;
}

}  // namespace

std::optional<std::string> team_asks::direct_peer(const Inner& inner, std::string_view conversation) {
    auto c = inner.conversations.find(std::string(conversation));
    if (c == inner.conversations.end()) return std::nullopt;
    const auto& info = c->second;
    if (!info.active || info.members.size() != 2 || info.kind != workspace::ConvKind::direct)
        return std::nullopt;
    // With A as this account, the member lists {A, B} and {B, A} both give B, and {A, A} gives
    // none. The result is never this account itself, which the handlers below rely on when they
    // compare it with the sender.
    const std::string me = inner.my_account();
    if (info.members[0] != me) return info.members[0];
    if (info.members[1] == me) return std::nullopt;
    return info.members[1];
}

// Brings stored requests in line with the conversations as they are now, since a person can become
// a member without a decision passing through here. Own requests turn to approved once the team
// itself is among the conversations.
void Inner::asks_step() {
    auto& pending = teams.asks.pending;
    for (auto t = pending.begin(); t != pending.end();) {
        auto c = conversations.find(t->first);
        if (c != conversations.end())
            std::erase_if(t->second,
                          [&](const auto& r) { return team::listed(c->second.members, r.second.account); });
        // Erasing hands back the next iterator, so the loop moves on by itself only when the entry
        // stays.
        if (t->second.empty() || c == conversations.end() || !c->second.active)
            t = pending.erase(t);
        else
            ++t;
    }
    for (auto& m : teams.asks.mine)
        if (m.state == AskState::pending && team::record_of(conversations, m.team, workspace::ConvKind::team))
            m.state = AskState::approved;
}

// Takes a request that arrived in a 1:1 conversation. Input that fails a check gives an empty
// event list instead of an error; errors come only from the step that forwards it to the team.
Result<std::vector<UiEvent>> Inner::on_team_ask(std::string_view conversation, std::string_view sender,
                                                std::string_view team, std::string_view note,
                                                std::uint64_t ts) {
    std::vector<UiEvent> none;
    // Also drops a request sent by this same account, because direct_peer never names it.
    if (team_asks::direct_peer(*this, conversation) != sender) return none;
    if (!team::valid_team_id(team) || !workspace::plain_text(note, kMaxNote)) return none;
    const ConversationInfo* t = team::record_of(conversations, team, workspace::ConvKind::team);
    if (!t || team::listed(t->members, sender)) return none;
    auto gid = group_id_of(conversation);
    if (!gid) return none;
    auto group = device.conversation(*gid);
    if (!group) return none;
    // Noted before the test for the first device, so each device of this account that gets here
    // knows the way back. Whichever is first when the decision arrives can then answer.
    teams.asks.relays[std::string(team)][std::string(sender)] = std::string(conversation);
    if (!first_own_device(*this, *group)) return none;

    payload::TeamAskFwd fwd;
    fwd.account = std::string(sender);
    fwd.note = std::string(note);
    // A time ahead of this clock is cut back to it: 900 at a local time of 700 becomes 700.
    fwd.ts = std::min(ts, now_ms());
    auto team_gid = group_id_of(team);
    if (!team_gid) return fail(Error::NotFound{});
    WEXA_TRY(wexa_core::Conversation team_group, device.conversation(*team_gid));
    WEXA_TRY_VOID(send_app(team, team_group, write_payload(Payload{fwd})));
    // The forwarding device runs the receivers' handler on itself, so the request passes the same
    // checks and enters its own pending list.
    return on_team_ask_fwd(team, my_account(), fwd.account, fwd.note, fwd.ts);
}

std::vector<UiEvent> Inner::on_team_ask_fwd(std::string_view team, std::string_view sender,
                                            std::string_view account, std::string_view note,
                                            std::uint64_t ts) {
    const ConversationInfo* t = team::record_of(conversations, team, workspace::ConvKind::team);
    if (!t || !team::listed(t->members, sender) || team::listed(t->members, account)) return {};
    // Only an account already in its cleaned form passes, because it becomes the map key and
    // decide_join_request looks it up by the cleaned form.
    if (workspace::clean_account(account) != account || !workspace::plain_text(note, kMaxNote)) return {};
    if (const auto* s = log_state(team); s && s->bans.contains(std::string(account))) return {};
    auto& requests = teams.asks.pending[std::string(team)];
    // A full list turns away new accounts, but an account already waiting may still replace its
    // note, relaying member and time.
    if (!requests.contains(std::string(account)) && requests.size() >= team_asks::kMaxPendingAsks) {
        if (requests.empty()) teams.asks.pending.erase(std::string(team));
        return {};
    }
    requests[std::string(account)] = team_asks::JoinRequest{std::string(account), std::string(note),
                                                            std::string(sender), std::min(ts, now_ms())};
    return {UiEvent{UiEvent::Team{std::string(team)}}};
}

// Settles a request only when team, conversation and pending state all match, so just the person
// who was asked can answer it, and a second answer finds nothing to change.
std::vector<UiEvent> Inner::on_team_ask_reply(std::string_view conversation, std::string_view sender,
                                              std::string_view team, std::string_view name, bool approved) {
    if (team_asks::direct_peer(*this, conversation) != sender) return {};
    auto& mine = teams.asks.mine;
    auto m = std::find_if(mine.begin(), mine.end(), [&](const team_asks::MyJoinRequest& r) {
        return r.team == team && r.via == conversation && r.state == AskState::pending;
    });
    if (m == mine.end()) return {};
    m->state = approved ? AskState::approved : AskState::denied;
    // The name is the peer's text and ends up in a system line, so it is cut down first. If
    // nothing is left, the line says "the workspace".
    m->name = name_from_answer(name);
    push_system(conversation,
                fmt::format("{}: your request to join {} was {}", sender,
                            m->name.empty() ? std::string_view("the workspace") : std::string_view(m->name),
                            approved ? "approved" : "declined"),
                now_ms());
    return {UiEvent{UiEvent::Settings{std::string(conversation)}}};
}

// Applies a decision on receiving devices and, called by decide_join_request, on the deciding one.
// Where the team has a log, the sender must be allowed to invite; without one, being a listed
// member is enough.
std::vector<UiEvent> Inner::on_team_ask_done(std::string_view team, std::string_view sender,
                                             std::string_view account, bool approved) {
    const ConversationInfo* t = team::record_of(conversations, team, workspace::ConvKind::team);
    if (!t || !team::listed(t->members, sender)) return {};
    if (const auto* s = log_state(team); s && !s->can_invite(sender))
        return refusal(team, team, sender, "deciding a join request (only those who may invite)");
    const std::string key(team);
    bool removed = false;
    if (auto p = teams.asks.pending.find(key); p != teams.asks.pending.end())
        removed = p->second.erase(std::string(account)) > 0;
    std::optional<std::string> via;
    if (auto r = teams.asks.relays.find(key); r != teams.asks.relays.end())
        if (auto e = r->second.find(std::string(account)); e != r->second.end()) {
            // The conversation id is moved out before the erase destroys the entry that holds it.
            via = std::move(e->second);
            r->second.erase(e);
            if (r->second.empty()) teams.asks.relays.erase(r);
        }
    if (via) {
        std::optional<wexa_core::Conversation> group;
        if (auto gid = group_id_of(*via))
            if (auto g = device.conversation(*gid)) group = std::move(g).value();
        // Each device drops its relay, but only the account's first device in the 1:1 group
        // replies, and only while the other person there is still the account decided on.
        if (group && first_own_device(*this, *group) && team_asks::direct_peer(*this, *via) == account) {
            payload::TeamAskReply reply;
            reply.team = key;
            reply.name = t->title;
            reply.approved = approved;
            reply.ts = now_ms();
            if (auto s = send_app(*via, *group, write_payload(Payload{reply})); !s)
                wexa_base::log::warn(kAsksLog, "join request reply: {}", s.error().to_string());
        }
    }
    // The relay may have been used even so; the event is only for a pending list that changed.
    if (!removed) return {};
    return {UiEvent{UiEvent::Team{key}}};
}

Status Client::request_to_join_team(std::string_view conversation, std::string_view team,
                                    std::string_view note) const {
    const std::string_view text = wexa_proto::utf8::trim(note);
    if (!workspace::plain_text(text, kMaxNote))
        return fail(Error::Refused{fmt::format("the note is at most {} characters, one line", kMaxNote)});
    const std::string id(wexa_proto::utf8::trim(team));
    if (!team::valid_team_id(id)) return fail(Error::Refused{"that is not a workspace id"});
    Guard inner = lock();
    if (!team_asks::direct_peer(*inner, conversation))
        return fail(Error::Refused{"ask through a 1:1 conversation with a member"});
    if (team::record_of(inner->conversations, id, workspace::ConvKind::team))
        return fail(Error::Refused{"you are in this workspace already"});
    WEXA_TRY_VOID(inner->check_can_send(conversation));
    payload::TeamAsk ask;
    ask.team = id;
    ask.note = std::string(text);
    ask.ts = now_ms();
    auto gid = group_id_of(conversation);
    if (!gid) return fail(Error::NotFound{});
    WEXA_TRY(wexa_core::Conversation group, inner->device.conversation(*gid));
    WEXA_TRY_VOID(inner->send_app(conversation, group, write_payload(Payload{ask})));
    // Reached only after the send worked, so a failed one leaves the earlier request as it was. A
    // new request replaces the one for the same team, and since entries are added at the back, the
    // oldest is dropped when the list is over its limit.
    auto& mine = inner->teams.asks.mine;
    std::erase_if(mine, [&](const team_asks::MyJoinRequest& m) { return m.team == id; });
    mine.push_back(team_asks::MyJoinRequest{id, "", std::string(conversation), AskState::pending, ask.ts});
    if (mine.size() > team_asks::kMaxMyAsks) mine.erase(mine.begin());
    return inner->save();
}

std::vector<team_asks::JoinRequest> Client::join_requests(std::string_view team) const {
    Guard inner = lock();
    inner->asks_step();
    // Someone who may not invite gets an empty list, not an error.
    if (const auto* s = inner->log_state(team); s && !s->can_invite(inner->my_account())) return {};
    std::vector<team_asks::JoinRequest> out;
    if (auto p = inner->teams.asks.pending.find(std::string(team)); p != inner->teams.asks.pending.end())
        for (const auto& [account, r] : p->second) out.push_back(r);
    return out;
}

std::vector<team_asks::MyJoinRequest> Client::my_join_requests() const {
    Guard inner = lock();
    // Lets a team that has appeared in the meantime show as approved even when no answer came.
    inner->asks_step();
    return inner->teams.asks.mine;
}

Status Client::decide_join_request(std::string_view team, std::string_view account, bool approve) const {
    auto cleaned = workspace::clean_account(account);
    if (!cleaned)
        return fail(Error::Refused{fmt::format("{} is not user@home", wexa_proto::utf8::trim(account))});
    {
        // The guard ends with this block, so the invite below runs without it. If the request
        // disappears in between, on_team_ask_done simply finds nothing to remove.
        Guard inner = lock();
        if (const auto* s = inner->log_state(team))
            WEXA_TRY_VOID(inner->permit(s->can_invite(inner->my_account()),
                                        "only those who may invite decide join requests"));
        auto p = inner->teams.asks.pending.find(std::string(team));
        if (p == inner->teams.asks.pending.end() || !p->second.contains(*cleaned))
            return fail(Error::NotFound{});
    }
    // The invite comes before the announcement: if it fails, the team hears nothing and the
    // request stays pending.
    if (approve) WEXA_TRY_VOID(invite_to_team_as(team, {*cleaned}, team_log::TeamRole::member));
    Guard inner = lock();
    payload::TeamAskDone done;
    done.account = *cleaned;
    done.approved = approve;
    done.ts = now_ms();
    auto gid = group_id_of(team);
    if (!gid) return fail(Error::NotFound{});
    WEXA_TRY(wexa_core::Conversation group, inner->device.conversation(*gid));
    // Sent before the decision is applied here, so a failed send keeps the local entry. The
    // handler then clears it and, if this device holds the relay, answers the requester.
    WEXA_TRY_VOID(inner->send_app(team, group, write_payload(Payload{done})));
    (void)inner->on_team_ask_done(team, inner->my_account(), *cleaned, approve);
    return inner->save();
}

}  // namespace wexa_client
