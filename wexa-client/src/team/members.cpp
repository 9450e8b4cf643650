// Who is in a team: inviting with a role, removing, banning, handing over
// ownership and leaving.
#include <algorithm>

#include <fmt/format.h>

#include "wexa-base/src/log.hpp"
#include "wexa-client/src/messaging/sync.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/team/steps.hpp"
#include "wexa-client/src/team/team.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/accounts.hpp"

namespace wexa_client {

namespace {

constexpr std::string_view kLog = "wexa_client::team";

bool has(const std::vector<std::string>& list, std::string_view x) {
    return std::find(list.begin(), list.end(), x) != list.end();
}

Result<std::string> one_account(std::string_view text) {
    auto c = workspace::clean_account(text);
    if (!c) return fail(Error::Refused{fmt::format("{} is not user@home", workspace::trim(text))});
    return std::move(*c);
}

void send_dir_logged(Inner& inner, std::string_view team, std::vector<std::string> added,
                     std::vector<std::string> removed) {
    if (auto s = inner.send_team_dir(team, std::move(added), std::move(removed)); !s)
        wexa_base::log::warn(kLog, "team directory: {}", s.error().to_string());
}

}  // namespace

void team::remove_from_channels(Inner& inner, std::string_view team, const std::vector<std::string>& accounts,
                                std::string_view committer) {
    const std::string me = inner.my_account();
    const std::string by = wexa_proto::account_or_empty(committer);
    std::vector<std::pair<std::string, std::vector<std::string>>> work;
    for (const ConversationInfo* c : inner.own_channels(team)) {
        std::vector<std::string> present;
        for (const auto& a : accounts)
            if (has(c->members, a)) present.push_back(a);
        if (present.empty()) continue;
        auto view = inner.channel_view(c->id);
        if (committer.empty()) {
            if (view && !view->second->channel_admin(c->id, me)) continue;
        } else {
            // Another device took them out of the workspace. Where it is a channel admin it does
            // this itself; elsewhere the first device of a channel admin who may remove them does,
            // so that one commit goes out per channel.
            if (!view) continue;
            const team_log::LogState& s = *view->second;
            const bool owners = std::any_of(present.begin(), present.end(), [&](const std::string& a) {
                return s.role(a) == team_log::TeamRole::owner;
            });
            const auto may = [&](const std::string& a) {
                return !has(present, a) && s.channel_admin(c->id, a) &&
                       (!owners || s.role(a) == team_log::TeamRole::owner);
            };
            auto group = inner.device.conversation(group_id_of(c->id).value_or(wexa_base::Bytes{}));
            if (!group) continue;
            const std::vector<std::string> members = group->members();
            if (has(members, committer) && may(by)) continue;
            auto first = std::find_if(members.begin(), members.end(), [&](const std::string& d) {
                return may(wexa_proto::account_or_empty(d));
            });
            if (first == members.end() || *first != inner.api.device_id()) continue;
        }
        work.emplace_back(c->id, std::move(present));
    }
    for (const auto& [channel, present] : work) {
        if (auto s = inner.remove_members_once(channel, present); !s) {
            wexa_base::log::warn(kLog, "team: removing from a channel: {}", s.error().to_string());
            continue;
        }
        inner.audit_own_membership(channel, {}, present);
    }
}

Status Client::invite_to_team_as(std::string_view team, const std::vector<std::string>& accounts,
                                 team_log::TeamRole role) const {
    using team_log::TeamRole;
    WEXA_TRY(const std::vector<std::string> cleaned, team::clean_accounts(accounts));
    auto inner = lock();
    WEXA_TRY(const ConversationInfo* t, inner->check_team(team));
    const std::string me = inner->my_account();
    std::vector<std::string> fresh;
    for (const auto& a : cleaned)
        if (a != me && !has(t->members, a)) fresh.push_back(a);
    if (fresh.empty()) return fail(Error::Refused{"they are all in this workspace already"});

    std::optional<team_log::LogState> copy;
    if (const auto* s = inner->log_state(team)) copy = *s;
    if (!copy) {
        if (role != TeamRole::member)
            return fail(Error::Refused{"this workspace was made before roles; roles cannot be given here"});
    } else {
        WEXA_TRY_VOID(inner->permit(copy->can_invite(me), "only admins may invite people to this workspace"));
        if (role == TeamRole::owner) return fail(Error::Refused{"invite as admin, then transfer ownership"});
        if (role != TeamRole::member)
            for (const auto& a : fresh)
                WEXA_TRY_VOID(
                    inner->permit(!team_log::authorize(*copy, me, team_log::Op{team_log::Op::Role{a, role}}),
                                  "you may not give that role"));
        for (const auto& a : fresh) {
            if (!copy->bans.contains(a)) continue;
            WEXA_TRY_VOID(
                inner->permit(copy->is_admin(me), fmt::format("{} is banned from this workspace", a)));
            WEXA_TRY_VOID(inner->append(team, team_log::Op{team_log::Op::Ban{a, false}}));
        }
        for (const auto& a : fresh) {
            if (copy->role(a) == role) continue;
            team_log::Op op{team_log::Op::Role{a, role}};
            // A role this user may not give would be refused on every other device,
            // with an alert: such an account is invited with the role it already
            // holds.
            if (team_log::authorize(*copy, me, op)) continue;
            WEXA_TRY_VOID(inner->append(team, std::move(op)));
        }
    }

    WEXA_TRY(const std::uint32_t added, inner->team_add(team, fresh));
    if (added == 0) return fail(Error::Refused{"nobody new to add (not on WEXA yet, or out of keys)"});
    if (role != TeamRole::guest) {
        const auto* s = inner->log_state(team);
        const auto tc = inner->conversations.find(std::string(team));
        std::vector<std::string> targets;
        for (const ConversationInfo* c : inner->own_channels(team)) {
            bool wanted = false;
            if (s) {
                wanted = has(s->settings.default_channels, c->id);
            } else if (tc != inner->conversations.end()) {
                auto e = tc->second.team_dir.find(c->id);
                wanted = e != tc->second.team_dir.end() && e->second.default_;
            }
            if (wanted) targets.push_back(c->id);
        }
        for (const auto& channel : targets)
            if (auto r = inner->team_add(channel, fresh); !r)
                wexa_base::log::warn(kLog, "team: adding to a default channel: {}", r.error().to_string());
    }
    inner->push_system(team, fmt::format("You added {}", fmt::join(fresh, ", ")), now_ms());
    send_dir_logged(*inner, team, fresh, {});
    return inner->save();
}

Status Client::remove_from_team(std::string_view team, const std::vector<std::string>& accounts) const {
    WEXA_TRY(const std::vector<std::string> cleaned, team::clean_accounts(accounts));
    auto inner = lock();
    WEXA_TRY_VOID(inner->check_team(team));
    if (const auto* s = inner->log_state(team)) {
        const std::string me = inner->my_account();
        for (const auto& a : cleaned)
            WEXA_TRY_VOID(
                inner->permit(!team_log::authorize(*s, me, team_log::Op{team_log::Op::Ban{a, true}}),
                              fmt::format("you may not remove {} (admins remove "
                                          "people below their own role)",
                                          a)));
    }
    WEXA_TRY_VOID(inner->remove_members_once(team, cleaned));
    inner->audit_own_membership(team, {}, cleaned);
    team::remove_from_channels(*inner, team, cleaned);
    send_dir_logged(*inner, team, {}, cleaned);
    return inner->save();
}

Status Client::ban_from_team(std::string_view team, std::string_view account, bool on) const {
    WEXA_TRY(const std::string a, one_account(account));
    WEXA_TRY_VOID(log_op(team, team_log::Op{team_log::Op::Ban{a, on}}));
    bool member = false;
    {
        auto inner = lock();
        auto t = inner->conversations.find(std::string(team));
        member = t != inner->conversations.end() && has(t->second.members, a);
    }
    if (on && member) return remove_from_team(team, {a});
    return {};
}

Status Client::transfer_team_ownership(std::string_view team, std::string_view account) const {
    WEXA_TRY(const std::string a, one_account(account));
    {
        auto inner = lock();
        auto t = inner->conversations.find(std::string(team));
        if (t == inner->conversations.end() || !has(t->second.members, a))
            return fail(Error::Refused{fmt::format("{} is not in this workspace", a)});
    }
    return log_op(team, team_log::Op{team_log::Op::Transfer{a}});
}

Status Client::leave_team(std::string_view team, bool leave_channels) const {
    const std::string id(team);
    std::vector<std::string> channels;
    {
        auto inner = lock();
        auto t = inner->conversations.find(id);
        if (t == inner->conversations.end()) return fail(Error::NotFound{});
        if (t->second.kind != workspace::ConvKind::team)
            return fail(Error::Refused{"that conversation is not a workspace"});
        const auto* s = inner->log_state(team);
        if (s && t->second.active) {
            const auto& members = t->second.members;
            const auto owners = std::count_if(members.begin(), members.end(), [&](const std::string& m) {
                return s->role(m) == team_log::TeamRole::owner;
            });
            if (s->role(inner->my_account()) == team_log::TeamRole::owner && owners < 2 &&
                members.size() >= 2)
                return fail(Error::Refused{"you are the only owner: transfer ownership before leaving"});
        }
        if (leave_channels)
            for (const auto& [cid, c] : inner->conversations)
                if (c.kind == workspace::ConvKind::channel && c.team == id) channels.push_back(cid);
    }
    for (const auto& c : channels)
        if (auto s = leave(c); !s)
            wexa_base::log::warn(kLog, "team: leaving a channel: {}", s.error().to_string());
    WEXA_TRY_VOID(leave(team));
    auto inner = lock();
    auto& ts = inner->teams;
    std::erase_if(ts.pending, [&](const auto& p) { return p.second.team == id; });
    std::erase_if(ts.jobs, [&](const team::JoinJob& j) { return j.team == id; });
    ts.sent_own.erase(id);
    ts.sent_roster.erase(id);
    ts.sent_roster.erase(sync::served_key(id));
    ts.log.logs.erase(id);
    return inner->save();
}

}  // namespace wexa_client
