// Who is in a team: inviting with a role, removing, banning, handing over
// ownership and leaving.
#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "wexa-base/src/log.hpp"
#include "wexa-client/src/messaging/announce.hpp"
#include "wexa-client/src/messaging/sync.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/messaging/outbox.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/records/team/log_bound.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/team/steps.hpp"
#include "wexa-client/src/team/team.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/accounts.hpp"

namespace wexa_client {

namespace {

// Changes who belongs to a workspace and carries each change through to its channels. Commands
// check rights against the role log, change the workspace group, and note what could not be
// finished in a removal record per workspace. That record holds the accounts taken out, the
// channels still to be cleared of them and the default-channel adds still owed. settle_removals
// works it off, both right after a command and again from removal_step, so a failed commit is
// retried with a growing delay. State is read and written under the client's lock, and commands
// save before they report success.
constexpr std::string_view kMembersLog = "wexa_client::team";

bool has(const std::vector<std::string>& list, std::string_view x) {
    return std::find(list.begin(), list.end(), x) != list.end();
}

// Later steps use the cleaned form, since members, bans and roles are looked up by exact text; the
// error quotes what the user typed, only trimmed.
Result<std::string> one_account(std::string_view text) {
    auto c = workspace::clean_account(text);
    if (!c) return fail(Error::Refused{fmt::format("{} is not user@home", workspace::trim(text))});
    return std::move(*c);
}

// The membership change has already been made when this runs, so a failed announcement is logged
// and does not turn the command into an error.
void send_dir_logged(Inner& inner, std::string_view team, std::vector<std::string> added,
                     std::vector<std::string> removed) {
    if (auto s = inner.send_team_dir(team, std::move(added), std::move(removed)); !s)
        wexa_base::log::warn(kMembersLog, "team directory: {}", s.error().to_string());
}

// How long the first device of a channel's roster has before any device that may remove steps in.
constexpr std::uint64_t kAnyRemoverMs = 30'000;
// A device that meets a removal it alone may make within this long of joining the channel was added
// to make it.
constexpr std::uint64_t kHelperJoinMs = 600'000;

// The workspace's own id among the pending ones stands for the workspace itself and the others for
// channels, named by title or else by id. The workspace plus one channel titled "ops" gives
// "removal from the workspace and from 1 channel is pending: ops". Nothing pending gives an empty
// text, which the commands return as plain success.
std::string pending_text(const Inner& inner, std::string_view team, const std::vector<std::string>& pending) {
    std::vector<std::string> names;
    bool workspace = false;
    for (const auto& id : pending) {
        if (id == team) {
            workspace = true;
            continue;
        }
        auto c = inner.conversations.find(id);
        names.push_back(c == inner.conversations.end() || c->second.title.empty() ? id : c->second.title);
    }
    if (workspace && names.empty()) return "removal from the workspace is pending";
    if (names.empty()) return {};
    const std::string_view channels = names.size() == 1 ? "channel" : "channels";
    if (workspace)
        return fmt::format("removal from the workspace and from {} {} is pending: {}", names.size(), channels,
                           fmt::join(names, ", "));
    return fmt::format("removed from the workspace; removal from {} {} is pending: {}", names.size(),
                       channels, fmt::join(names, ", "));
}

}  // namespace

// Lines for changes made by someone else. The user's own are skipped here because an invitation
// writes its own "You added" line, which would then appear twice.
void announce::roster_lines(Inner& inner, std::string_view team, std::string_view by,
                            const std::vector<std::string>& added, const std::vector<std::string>& removed) {
    const std::string me = inner.my_account();
    if (by == me) return;
    const std::uint64_t now = now_ms();
    if (!added.empty()) inner.push_system(team, fmt::format("{} added {}", by, fmt::join(added, ", ")), now);
    if (!removed.empty())
        inner.push_system(team, fmt::format("{} removed {}", by, fmt::join(removed, ", ")), now);
}

// Noted accounts are what settle_removals looks for in the channels when there is no ban to go by.
// The set stops growing at kMaxRemoved.
void team::note_removed(Inner& inner, std::string_view team, const std::vector<std::string>& accounts) {
    auto& set = inner.teams.removals[std::string(team)].accounts;
    for (const auto& a : accounts)
        if (set.size() < kMaxRemoved) set.insert(a);
}

// Has to run once an account is let in again, or the next settle_removals would take it straight
// out. The record goes only when no accounts, channels or owed adds are left in it.
void team::note_readmitted(Inner& inner, std::string_view team, const std::vector<std::string>& accounts) {
    auto r = inner.teams.removals.find(std::string(team));
    if (r == inner.teams.removals.end()) return;
    for (const auto& a : accounts) r->second.accounts.erase(a);
    if (r->second.accounts.empty() && r->second.channels.empty() && r->second.owed.empty())
        inner.teams.removals.erase(r);
}

namespace {

// The adds to default channels that an invitation of this device still owes: dropped once the account
// is in, gone from the workspace, banned or taken out; tried again each round otherwise.
void settle_owed(Inner& inner, const std::string& team) {
    auto rec = inner.teams.removals.find(team);
    if (rec == inner.teams.removals.end() || rec->second.owed.empty()) return;
    const auto t = inner.conversations.find(team);
    // The loop works on a copy because team_add is handed the whole client state; the record is
    // looked up afresh afterwards before the rest is written back.
    const std::map<std::string, std::set<std::string>> owed = rec->second.owed;
    std::map<std::string, std::set<std::string>> still;
    for (const auto& [channel, accounts] : owed) {
        auto c = inner.conversations.find(channel);
        // A channel that is gone or inactive is not carried into `still`, which ends what was owed
        // to it.
        if (c == inner.conversations.end() || !c->second.active || t == inner.conversations.end()) continue;
        std::vector<std::string> due;
        for (const auto& a : accounts)
            if (has(t->second.members, a) && !has(c->second.members, a) && !team::barred(inner, team, a))
                due.push_back(a);
        if (due.empty()) continue;
        if (auto added = inner.team_add(channel, due); !added) {
            wexa_base::log::warn(kMembersLog, "team: adding to a default channel: {}",
                                 added.error().to_string());
            // Only the accounts just tried are carried over, so those that no longer qualify drop
            // out of the debt here.
            still[channel].insert(due.begin(), due.end());
        }
    }
    rec = inner.teams.removals.find(team);
    if (rec != inner.teams.removals.end()) rec->second.owed = std::move(still);
}

}  // namespace

// Accepts a workspace or a channel: a channel is first resolved to the team that governs it. A ban
// in the log or a noted removal is enough on its own, so this also answers for a workspace without
// a log.
bool team::barred(const Inner& inner, std::string_view conversation, std::string_view account) {
    const auto gov = inner.governing(conversation);
    const std::string team = gov ? gov->team() : std::string(conversation);
    const std::string a(account);
    if (const auto* s = inner.log_state(team); s && s->bans.contains(a)) return true;
    auto r = inner.teams.removals.find(team);
    return r != inner.teams.removals.end() && r->second.accounts.contains(a);
}

// One pass over the workspace and its own channels. It finds the accounts that must go from each
// group, decides whether this device is the one to act, then makes the changes and stores what is
// left. `first` names a device to prefer where it is in the group and may remove; without it the
// first entitled device in the group's order is chosen. Returns the ids of the groups still
// waiting, whether on this device or on another.
std::vector<std::string> team::settle_removals(Inner& inner, std::string_view team, std::string_view first) {
    const std::string id(team);
    const auto t = inner.conversations.find(id);
    auto rec = inner.teams.removals.find(id);
    // An inactive or unknown workspace has no channels left to work on, but noted accounts and
    // owed adds stay in the record.
    if (t == inner.conversations.end() || !t->second.active) {
        if (rec != inner.teams.removals.end()) rec->second.channels.clear();
        return {};
    }
    // Without a log everyone counts as an admin and nobody is banned.
    const team_log::LogState* s = inner.log_state(team);
    const std::string me = inner.my_account(), my_device = inner.api.device_id();
    // Accounts that the log's recovery is about to add again; removing them meanwhile would work
    // against it.
    std::set<std::string> coming_back;
    if (auto r = inner.teams.log.recover.find(id); r != inner.teams.log.recover.end())
        coming_back = r->second.re_add;
    // Noted before the workspace's own commit is tried, so a failed one is retried like a channel's;
    // an account let in again is no longer noted.
    const auto out = [&](const std::string& a) {
        // The order decides: the own account is never a target, a ban wins over a pending re-add,
        // and a pending re-add wins over a noted removal.
        if (a == me) return false;
        if (s && s->bans.contains(a)) return true;
        if (coming_back.contains(a)) return false;
        return rec != inner.teams.removals.end() && rec->second.accounts.contains(a);
    };
    const std::uint64_t now = now_ms();
    std::map<std::string, ChannelRemoval> still;
    std::vector<std::pair<std::string, std::vector<std::string>>> work;
    // Channels where nobody in them may remove: who of the workspace is added to do it.
    std::vector<std::pair<std::string, std::string>> helpers;
    // The workspace comes first, so its removal is also tried before those of the channels.
    std::vector<const ConversationInfo*> groups{&t->second};
    for (const ConversationInfo* c : inner.own_channels(team)) groups.push_back(c);
    for (const ConversationInfo* c : groups) {
        const bool whole = c->id == id;
        std::vector<std::string> targets;
        for (const auto& a : c->members)
            if (out(a)) targets.push_back(a);
        if (targets.empty()) continue;
        auto group = inner.device.conversation(group_id_of(c->id).value_or(wexa_base::Bytes{}));
        // A group this device cannot load or is no longer active in gets no entry in `still`, so
        // an older entry for it is dropped as well.
        if (!group || !group->active()) continue;
        ChannelRemoval entry;
        // The stored entry carries over when the removal was first seen, the number of tries and
        // the next due time. Starting fresh each pass would reset the back-off and the 30-second
        // wait.
        if (rec != inner.teams.removals.end())
            if (auto e = rec->second.channels.find(c->id); e != rec->second.channels.end()) entry = e->second;
        const bool first_sight = entry.since == 0;
        if (first_sight) entry.since = now;
        // The policing rule: in the workspace an admin above each of them; in a channel a channel
        // admin, and an owner where an owner goes.
        const bool owners = s && std::any_of(targets.begin(), targets.end(), [&](const std::string& a) {
                                return s->role(a) == team_log::TeamRole::owner;
                            });
        // Accounts being removed can never be the ones to remove. If an owner and a guest are both
        // to leave a channel, a channel admin who is not an owner does not qualify for either,
        // since the group's targets are judged together.
        const auto may_account = [&](const std::string& a) {
            if (has(targets, a)) return false;
            if (!s) return true;
            if (whole)
                return s->is_admin(a) && std::all_of(targets.begin(), targets.end(),
                                                     [&](const std::string& x) { return s->outranks(a, x); });
            return s->channel_admin(c->id, a) && (!owners || s->role(a) == team_log::TeamRole::owner);
        };
        const auto may = [&](std::string_view device) {
            return may_account(wexa_proto::account_or_empty(device));
        };
        const std::vector<std::string> members = group->members();
        std::string chosen;
        // With no `first`, devices that see the same member order and the same log choose the same
        // device, which keeps them from all committing the same removal at once.
        if (!first.empty() && has(members, first) && may(first)) {
            chosen = std::string(first);
        } else if (auto d = std::find_if(members.begin(), members.end(), may); d != members.end()) {
            chosen = *d;
        }
        // Neither its creator nor holding a seat of it, and alone in it to remove them: added for this.
        const auto rules = s ? s->channels.find(c->id) : decltype(s->channels.end()){};
        // Decided only on first sight and then stored in the entry, so a helper whose first
        // attempt fails still leaves after a later one succeeds.
        if (!whole && first_sight && s && rules != s->channels.end() && rules->second.creator != me &&
            !has(rules->second.admins, me) && may(my_device) && now < c->created + kHelperJoinMs &&
            std::none_of(members.begin(), members.end(), [&](const std::string& d) {
                // Other devices of the own account do not count against being alone, as they were
                // added along with this one.
                return wexa_proto::account_or_empty(d) != me && may(d);
            }))
            entry.helping = true;
        if (!whole && chosen.empty() && s) {
            // Nobody here may remove them by the policing rule: a remaining member's device adds an
            // admin of the workspace above them, whose device removes them and then leaves.
            const auto adds = [&](std::string_view device) {
                // Narrower than being a member: someone on the way out, a guest or a banned
                // account is not counted on to bring in a remover.
                const std::string a = wexa_proto::account_or_empty(device);
                return !has(targets, a) && s->role(a) != team_log::TeamRole::guest && !s->bans.contains(a);
            };
            // Taking the smallest account in text order makes devices with the same records pick
            // the same admin. If nobody qualifies it stays empty, nobody is added, and the channel
            // stays pending.
            std::string admin;
            for (const auto& a : t->second.members)
                if (!s->bans.contains(a) && may_account(a) && (admin.empty() || a < admin)) admin = a;
            auto adder = std::find_if(members.begin(), members.end(), adds);
            // The first device able to add acts at once, and any other able one once 30 seconds
            // have passed in case the first is offline. With `since` at 1,000,000 the others step
            // in from 1,030,000.
            const bool mine =
                adder != members.end() &&
                (*adder == my_device || (adds(my_device) && now >= entry.since + kAnyRemoverMs));
            if (!admin.empty() && mine && entry.due <= now) helpers.emplace_back(c->id, admin);
            // Kept even when another device is to act, so the wait is measured from the first
            // sight and the channel is reported as pending.
            still.emplace(c->id, entry);
            continue;
        }
        // The same fallback as for adding: the chosen device goes first and any other entitled one
        // follows after 30 seconds. Being due is tested apart from this, so a device whose turn it
        // is still respects its back-off.
        const bool turn = chosen == my_device || (may(my_device) && now >= entry.since + kAnyRemoverMs);
        // `targets` may be moved only now, because the checks above read it by reference.
        if (turn && entry.due <= now) work.emplace_back(c->id, std::move(targets));
        still.emplace(c->id, entry);
    }
    // Counts the failure and puts the next try off by the outbox's delay for that count, turned
    // from seconds into milliseconds. The count stops at its maximum, as wrapping to 0 would bring
    // back the shortest delay.
    const auto back_off = [&](const std::string& conversation) {
        ChannelRemoval& e = still[conversation];
        if (e.tries < std::numeric_limits<std::uint32_t>::max()) ++e.tries;
        e.due = now + outbox::delay_s(e.tries) * 1000;
    };
    // Group changes wait until the scan is over, because `groups` holds pointers into the
    // conversation records that these calls can change. Both lists therefore carry copied ids.
    for (const auto& [channel, admin] : helpers) {
        auto added = inner.team_add(channel, {admin});
        if (!added)
            wexa_base::log::warn(kMembersLog, "team: adding a remover: {}", added.error().to_string());
        // Its devices remove them; should none come, this is tried again later.
        back_off(channel);
    }
    for (const auto& [conversation, targets] : work) {
        // A failure leaves the entry in `still` with a later due time and moves on, so one stuck
        // group does not hold up the others.
        if (auto done = inner.remove_members_once(conversation, targets); !done) {
            wexa_base::log::warn(kMembersLog, "team: removing from {}: {}",
                                 conversation == id ? "the workspace" : "a channel",
                                 done.error().to_string());
            back_off(conversation);
            continue;
        }
        inner.audit_own_membership(conversation, {}, targets);
        // Read before the entry is erased. A device added only to remove someone leaves again, and
        // does so only after the removal has succeeded.
        const bool helping = still[conversation].helping;
        still.erase(conversation);
        if (helping)
            if (auto left = inner.leave(conversation); !left)
                wexa_base::log::warn(kMembersLog, "team: leaving a channel after a removal: {}",
                                     left.error().to_string());
    }
    // Owed adds come after the removals and skip barred accounts, so an account just taken out is
    // not put back by an older invitation.
    settle_owed(inner, id);
    std::vector<std::string> pending;
    for (const auto& [conversation, e] : still) pending.push_back(conversation);
    // Looked up again, since settle_owed and the group changes had the whole state in hand and the
    // earlier iterator may be stale.
    rec = inner.teams.removals.find(id);
    // Noted accounts keep the record alive even with no group waiting: should one of them turn up
    // in a channel later, a new pass finds it there.
    if (still.empty() &&
        (rec == inner.teams.removals.end() || (rec->second.accounts.empty() && rec->second.owed.empty()))) {
        if (rec != inner.teams.removals.end()) inner.teams.removals.erase(rec);
    } else {
        // Creates the record if there is none yet, as happens when the targets came only from bans
        // in the log.
        inner.teams.removals[id].channels = std::move(still);
    }
    return pending;
}

// Clears the inactive channels of a workspace that is itself gone or inactive, together with their
// messages, and returns one event for each. While the workspace is active nothing is forgotten.
std::vector<UiEvent> announce::forget_dead_channels(Inner& inner, std::string_view team) {
    if (team.empty()) return {};
    auto t = inner.conversations.find(std::string(team));
    if (t != inner.conversations.end() && t->second.active) return {};
    std::vector<std::string> dead;
    // Ids are collected first, because erasing from the map inside this loop would invalidate its
    // iterator.
    for (const auto& [id, c] : inner.conversations)
        if (c.kind == workspace::ConvKind::channel && c.team == team && !c.active) dead.push_back(id);
    std::vector<UiEvent> events;
    for (const auto& id : dead) {
        inner.conversations.erase(id);
        inner.drop_messages(id);
        events.push_back(UiEvent{UiEvent::Removed{id}});
    }
    return events;
}

// The repeating half of the removals: settles each active workspace, tells the front end about
// progress and saves if anything changed.
std::vector<UiEvent> team::removal_step(Inner& inner) {
    // The ids are copied out beforehand, since settling can leave a channel and so change the
    // conversations.
    std::vector<std::string> teams;
    for (const auto& [id, c] : inner.conversations)
        if (c.active && c.kind == workspace::ConvKind::team) teams.push_back(id);
    // Kept to measure progress per workspace and to write to disk only when a record really
    // differs.
    const auto before = inner.teams.removals;
    std::vector<UiEvent> events;
    for (const auto& t : teams) {
        auto was = before.find(t);
        const std::size_t had = was == before.end() ? 0 : was->second.channels.size();
        // Only a shrinking list is news: going from 3 waiting groups to 2 raises an event, while a
        // newly found one or an unchanged count does not.
        if (settle_removals(inner, t).size() < had) events.push_back(UiEvent{UiEvent::Team{t}});
    }
    if (inner.teams.removals != before)
        if (auto s = inner.save(); !s)
            wexa_base::log::warn(kMembersLog, "team: save: {}", s.error().to_string());
    return events;
}

// Checks the inviter's rights, writes unbans and roles to the log, adds the accounts to the
// workspace and then to its default channels. The log comes before the add, so newcomers arrive
// with their role in place. A failed default channel does not fail the invitation.
Status Client::invite_to_team_as(std::string_view team, const std::vector<std::string>& accounts,
                                 team_log::TeamRole role) const {
    using team_log::TeamRole;
    WEXA_TRY(const std::vector<std::string> cleaned, team::clean_accounts(accounts));
    auto inner = lock();
    WEXA_TRY(const ConversationInfo* t, inner->check_team(team));
    const std::string me = inner->my_account();
    std::vector<std::string> fresh;
    // People already in are skipped entirely, so inviting them again with another role does not
    // change the role they hold.
    for (const auto& a : cleaned)
        if (a != me && !has(t->members, a)) fresh.push_back(a);
    if (fresh.empty()) return fail(Error::Refused{"they are all in this workspace already"});

    // A copy, because each append below can change the live log state while the checks still read
    // it.
    std::optional<team_log::LogState> copy;
    if (const auto* s = inner->log_state(team)) copy = *s;
    if (!copy) {
        if (role != TeamRole::member)
            return fail(Error::Refused{"this workspace was made before roles; roles cannot be given here"});
    } else {
        WEXA_TRY_VOID(inner->permit(copy->can_invite(me), "only admins may invite people to this workspace"));
        if (role == TeamRole::owner) return fail(Error::Refused{"invite as admin, then transfer ownership"});
        // An invitation with a special role is checked for all accounts before the first append,
        // so a refusal here leaves the log untouched. authorize returns the reason for refusing,
        // so an empty result means allowed.
        if (role != TeamRole::member)
            for (const auto& a : fresh)
                WEXA_TRY_VOID(
                    inner->permit(!team_log::authorize(*copy, me, team_log::Op{team_log::Op::Role{a, role}}),
                                  "you may not give that role"));
        // A ban has to be lifted before the add: settle_removals treats a banned member as one to
        // remove, even one just invited.
        for (const auto& a : fresh) {
            if (!copy->bans.contains(a)) continue;
            team_log::Op unban{team_log::Op::Ban{a, false}};
            WEXA_TRY_VOID(inner->permit(!team_log::authorize(*copy, me, unban),
                                        fmt::format("{} is banned from this workspace", a)));
            WEXA_TRY_VOID(inner->append(team, std::move(unban)));
        }
        // Someone who was here before may still have an old role in the log. A former admin
        // invited as a member gets a role entry, while one whose role already matches needs none.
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
    // Without this an account removed earlier would still be noted, and the next round would take
    // it out again.
    team::note_readmitted(*inner, team, fresh);
    // Guests are not put into the default channels.
    if (role != TeamRole::guest) {
        const auto* s = inner->log_state(team);
        const auto tc = inner->conversations.find(std::string(team));
        std::vector<std::string> targets;
        // Collected as ids before any add, because team_add can change the records these pointers
        // refer to.
        for (const ConversationInfo* c : inner->own_channels(team)) {
            bool wanted = false;
            if (s) {
                // The log's settings name the default channels; a workspace without a log falls
                // back to the flag in its channel directory.
                wanted = has(s->settings.default_channels, c->id);
            } else if (tc != inner->conversations.end()) {
                auto e = tc->second.team_dir.find(c->id);
                wanted = e != tc->second.team_dir.end() && e->second.default_;
            }
            if (wanted) targets.push_back(c->id);
        }
        for (const auto& channel : targets)
            if (auto r = inner->team_add(channel, fresh); !r) {
                wexa_base::log::warn(kMembersLog, "team: adding to a default channel: {}",
                                     r.error().to_string());
                // Owed, and added by a later round.
                inner->teams.removals[std::string(team)].owed[channel].insert(fresh.begin(), fresh.end());
            }
    }
    inner->push_system(team, fmt::format("You added {}", fmt::join(fresh, ", ")), now_ms());
    send_dir_logged(*inner, team, fresh, {});
    return inner->save();
}

// Removes from the workspace first and then from its channels. Returns an empty text when all is
// done, or a description of what is still pending; only a refusal or a lasting error fails the
// call.
Result<std::string> Client::remove_from_team(std::string_view team,
                                             const std::vector<std::string>& accounts) const {
    WEXA_TRY(const std::vector<std::string> cleaned, team::clean_accounts(accounts));
    auto inner = lock();
    WEXA_TRY_VOID(inner->check_team(team));
    if (const auto* s = inner->log_state(team)) {
        const std::string me = inner->my_account();
        // Removal asks for the same right as a ban. The entry is built only for this check and
        // never appended, so no ban results, and all accounts are checked before anyone is
        // removed.
        for (const auto& a : cleaned)
            WEXA_TRY_VOID(
                inner->permit(!team_log::authorize(*s, me, team_log::Op{team_log::Op::Ban{a, true}}),
                              fmt::format("you may not remove {} (admins remove "
                                          "people below their own role)",
                                          a)));
    }
    if (auto first = inner->remove_members_once(team, cleaned); first) {
        inner->audit_own_membership(team, {}, cleaned);
    } else if (!outbox::transient(first.error())) {
        // A lasting error ends here, before anything is noted, so later rounds do not keep trying
        // a removal that was refused.
        return fail(first.error());
    } else {
        wexa_base::log::warn(kMembersLog, "team: removing from the workspace: {}", first.error().to_string());
        // Entered as a first failed try, so settle_removals just below finds it not yet due
        // instead of repeating the commit at once. A `since` other than 0 also starts the wait
        // before other devices step in.
        auto& e = inner->teams.removals[std::string(team)].channels[std::string(team)];
        e.since = now_ms();
        e.tries = 1;
        e.due = e.since + outbox::delay_s(1) * 1000;
    }
    // Must come before settling: without a ban, this note is what marks the accounts for removal
    // from the channels.
    team::note_removed(*inner, team, cleaned);
    // Passing the own device as the preferred one lets it act now wherever it may, instead of
    // waiting for another device's turn.
    const auto pending = team::settle_removals(*inner, team, inner->api.device_id());
    send_dir_logged(*inner, team, {}, cleaned);
    WEXA_TRY_VOID(inner->save());
    return pending_text(*inner, team, pending);
}

// A ban is written to the log first and the removal follows from it, so the ban stands even if the
// removal stays pending. Returns the same kind of text as remove_from_team.
Result<std::string> Client::ban_from_team(std::string_view team, std::string_view account, bool on) const {
    WEXA_TRY(const std::string a, one_account(account));
    if (!on) {
        // Lifting a ban is only a log entry; it does not bring the account back into the
        // workspace.
        WEXA_TRY_VOID(log_op(team, team_log::Op{team_log::Op::Ban{a, false}}));
        return std::string();
    }
    {
        auto inner = lock();
        WEXA_TRY_VOID(inner->check_team(team));
        team::ready_log(*inner, team);
        const auto* state = inner->log_state(team);
        if (!state) return fail(Error::Refused{"this workspace was made before roles were enforced"});
        const team_log::LogState copy = *state;
        const std::size_t length = inner->teams.log.logs.at(std::string(team)).chain.size();
        team_log::Op ban{team_log::Op::Ban{a, true}};
        if (auto refused = team_log::refusal_at(copy, length, inner->my_account(), ban))
            WEXA_TRY_VOID(inner->permit(false, "not allowed: " + std::string(*refused)));
        // Devices that do not read bans as the end of every right still refuse her admin and
        // channel records once her role and seats are gone; an unban gives back neither.
        std::vector<team_log::Op> ops;
        // The ban leads and the withdrawn rights follow in one append_all. An admin with seats in
        // two channels gives four entries: the ban, the role set to member and two seats taken
        // away.
        ops.push_back(std::move(ban));
        if (copy.is_admin(a)) ops.push_back(team_log::Op{team_log::Op::Role{a, team_log::TeamRole::member}});
        for (const auto& [channel, rules] : copy.channels)
            if (has(rules.admins, a))
                ops.push_back(team_log::Op{team_log::Op::ChannelAdmin{channel, a, false}});
        WEXA_TRY_VOID(inner->append_all(team, std::move(ops)));
    }
    // Read again under a new lock, because membership may have changed since the log was written.
    // The lock is released before remove_from_team, which takes it for itself.
    bool member = false;
    {
        auto inner = lock();
        auto t = inner->conversations.find(std::string(team));
        member = t != inner->conversations.end() && has(t->second.members, a);
    }
    if (member) return remove_from_team(team, {a});
    // Out of the workspace already, perhaps by leaving it: a ban takes the channels too.
    auto inner = lock();
    // No account is noted here; the ban now in the log is what makes settle_removals pick this one
    // out in the channels.
    const auto pending = team::settle_removals(*inner, team, inner->api.device_id());
    WEXA_TRY_VOID(inner->save());
    return pending_text(*inner, team, pending);
}

// The new owner has to be a member at this moment. The lock ends with the inner block, before
// log_op is called to write the transfer.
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

// Leaves the channels first if asked, then the workspace, and only then clears the local records
// about it.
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
        // Applies only to an active workspace with a log. A sole owner with at least one other
        // member is refused, while an owner who is alone, or one of two owners, may go.
        if (s && t->second.active) {
            const auto& members = t->second.members;
            const auto owners = std::count_if(members.begin(), members.end(), [&](const std::string& m) {
                return s->role(m) == team_log::TeamRole::owner;
            });
            if (s->role(inner->my_account()) == team_log::TeamRole::owner && owners < 2 &&
                members.size() >= 2)
                return fail(Error::Refused{"you are the only owner: transfer ownership before leaving"});
        }
        // Only ids are gathered under the lock; the leaving happens after it is released and
        // changes the very map walked here.
        if (leave_channels)
            for (const auto& [cid, c] : inner->conversations)
                if (c.kind == workspace::ConvKind::channel && c.team == id) channels.push_back(cid);
    }
    // A channel that cannot be left is logged and does not keep the user in the workspace.
    for (const auto& c : channels)
        if (auto s = leave(c); !s)
            wexa_base::log::warn(kMembersLog, "team: leaving a channel: {}", s.error().to_string());
    // A failure returns before the clean-up, so a workspace still joined keeps its log and its
    // pending work.
    WEXA_TRY_VOID(leave(team));
    auto inner = lock();
    auto& ts = inner->teams;
    // Whatever is still queued for this workspace goes with it, or later rounds would go on
    // working for one already left.
    std::erase_if(ts.pending, [&](const auto& p) { return p.second.team == id; });
    std::erase_if(ts.jobs, [&](const team::JoinJob& j) { return j.team == id; });
    ts.sent_own.erase(id);
    ts.sent_roster.erase(id);
    // The same map holds a second entry per team under its served key, which erasing by id alone
    // would leave behind.
    ts.sent_roster.erase(sync::served_key(id));
    ts.log.logs.erase(id);
    ts.removals.erase(id);
    return inner->save();
}

}  // namespace wexa_client
