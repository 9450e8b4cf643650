// Policing membership commits in conversations a team governs: who may add and remove whom, the
// audit lines, and the undo that a refused change queues.
#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "wexa-base/src/log.hpp"
#include "wexa-client/src/messaging/announce.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/team/log_governance.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/team/steps.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/accounts.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/identity.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client {

namespace {

constexpr std::string_view kPoliceLog = "wexa_client::team_log";
// Earliest wait before a device that is not the elected one undoes a refused change, and the pause
// after a failed or incomplete attempt. A change refused at 100000 may be undone by the others
// from 115000 on.
constexpr std::uint64_t kUndoDelayMs = 15'000;
constexpr std::uint64_t kConflictDelayMs = 1'000;
// Attempts after which back_off erases the entry: when tries goes from 8 to 9, the undo is
// abandoned.
constexpr std::uint8_t kGiveUp = 9;

// A device an account gained since the undo was queued takes the place of the devices it lost: the
// lost ones may be gone for good.
void stand_in(team_log::Recover& entry, const std::vector<std::string>& added) {
    // With removed holding devices A1 and A2 of one account, adding A3 clears both, so the undo no
    // longer waits for them. If A1 itself returns, nothing is cleared and A2 is still owed.
    for (const auto& d : added) {
        if (entry.removed.contains(d)) continue;
        const std::string account = wexa_proto::account_or_empty(d);
        std::erase_if(entry.removed,
                      [&](const std::string& r) { return wexa_proto::account_or_empty(r) == account; });
    }
}

}  // namespace

// Judges a commit after the fact: group must already hold its result, and before must be the
// device list from just ahead of it. The two are compared, new accounts and lost devices are
// checked against the team's log, and whatever is refused is merged into the conversation's
// Recover entry. That entry is then handed to recovery_progress, which may undo the change at
// once.
std::vector<UiEvent> Inner::police_commit(std::string_view conversation, const wexa_core::Conversation& group,
                                          const team_log::Gov& gov, std::string_view sender,
                                          const std::vector<std::string>& before) {
    std::vector<UiEvent> events;
    const std::string id(conversation);
    const std::string& team = gov.team();
    // Null when the commit is in the workspace conversation itself, which has its own rules for
    // adding and removing below.
    const auto* channel = std::get_if<team_log::Gov::Channel>(&gov.value);
    // Read in place: nothing below changes the logs, and a copy would cost as much as the state.
    static const team_log::LogState kEmpty;
    const team_log::LogState* found = log_state(team);
    const team_log::LogState& state = found ? *found : kEmpty;
    const std::vector<std::string> after = group.members();
    // Rights are judged per account, while the election of who undoes a change compares sender, a
    // device.
    const std::string committer = wexa_proto::account_or_empty(sender);

    const std::set<std::string> before_set(before.begin(), before.end()),
        after_set(after.begin(), after.end());
    std::set<std::string> before_accounts, after_accounts;
    for (const auto& d : before) before_accounts.insert(wexa_proto::account_or_empty(d));
    for (const auto& d : after) after_accounts.insert(wexa_proto::account_or_empty(d));
    std::vector<std::string> added_devices, removed_devices;
    for (const auto& d : after)
        if (!before_set.contains(d)) added_devices.push_back(d);
    for (const auto& d : before)
        if (!after_set.contains(d)) removed_devices.push_back(d);
    // The two sets are not symmetric. An account is added only if it had no device here before,
    // but counts as removed once it loses one, even if others stay. Going from A1, A2 to A1, A3
    // gives an empty added and A in removed, so A's new device is not judged but the loss of A2
    // is.
    std::set<std::string> added, removed;
    for (const auto& d : added_devices)
        if (auto a = wexa_proto::account_or_empty(d); !before_accounts.contains(a)) added.insert(a);
    for (const auto& d : removed_devices) removed.insert(wexa_proto::account_or_empty(d));

    auto& store = teams.log;
    if (!added_devices.empty() || !removed_devices.empty()) {
        // A copy, because the live entry is changed further down and this commit must be measured
        // against the entry as it stood before.
        std::optional<team_log::Recover> pending;
        if (auto r = store.recover.find(id); r != store.recover.end()) pending = r->second;
        std::set<std::string> left;
        if (auto l = store.left.find(id); l != store.left.end()) left = l->second;
        // Accounts whose devices are waiting to be dropped from the workspace do not count as its
        // members, so a refused workspace add cannot be used to join a channel. If the workspace
        // conversation is not known here the set stays empty, and a channel add that is no undo is
        // refused.
        std::set<std::string> workspace_members;
        if (auto t = conversations.find(team); t != conversations.end()) {
            std::set<std::string> dropped;
            if (auto r = store.recover.find(team); r != store.recover.end())
                for (const auto& d : r->second.drop) dropped.insert(wexa_proto::account_or_empty(d));
            for (const auto& m : t->second.members)
                if (!dropped.contains(m)) workspace_members.insert(m);
        }

        std::vector<std::string> reasons;
        std::set<std::string> re_add, drop, taken;
        // Strikes can differ between devices, so the elected device's undo may drop more of the
        // offender's devices than this entry lists; from anyone else that is a removal to judge.
        const auto undoes = [&](const std::string& d) { return pending->drop.contains(d); };
        // An undo never brings back someone banned or taken out of the workspace since: such an add
        // is judged as any other.
        bool undoing = pending &&
                       std::all_of(added.begin(), added.end(),
                                   [&](const auto& a) {
                                       return pending->re_add.contains(a) && !team::barred(*this, team, a);
                                   }) &&
                       (std::all_of(removed_devices.begin(), removed_devices.end(), undoes) ||
                        recoverer(pending->offender, before, state) == sender);
        // An undo is accepted or judged as a whole: one added account outside re_add sends the
        // entire commit through the rules. A commit that adds no account passes the first test
        // trivially, so one that merely removes devices listed in drop counts as an undo.
        if (!undoing) {
            const bool guest = state.role(committer) == team_log::TeamRole::guest;
            for (const auto& a : added) {
                std::optional<std::string> reason;
                if (!channel) {
                    // The first matching case gives the reason. An admin may add a banned account
                    // here, but still has to pass can_invite.
                    if (guest)
                        reason = fmt::format("a guest adding {}", a);
                    else if (state.bans.contains(a) && !state.is_admin(committer))
                        reason = fmt::format("adding {}, who is banned", a);
                    else if (!state.can_invite(committer))
                        reason = fmt::format("adding {} (only admins may invite)", a);
                } else {
                    // Unlike in the workspace, a ban refuses the add whoever commits it, admins
                    // included; it has to be lifted before the account can join a channel.
                    if (!workspace_members.contains(a))
                        reason = fmt::format("adding {}, who is not in the workspace", a);
                    else if (state.bans.contains(a))
                        reason = fmt::format("adding {}, who is banned", a);
                    else if (guest)
                        reason = fmt::format("a guest adding {}", a);
                    else if (state.role(a) == team_log::TeamRole::guest &&
                             !state.channel_admin(channel->channel, committer))
                        reason = fmt::format("adding the guest {} (admins only)", a);
                }
                if (!reason) continue;
                reasons.push_back(std::move(*reason));
                // drop lists devices, not accounts. Accounts in added had none here before, so
                // their devices are all found in added_devices.
                for (const auto& d : added_devices)
                    if (wexa_proto::account_or_empty(d) == a) drop.insert(d);
            }
            for (const auto& r : removed) {
                // Removing one's own devices, or clearing out those of an account already recorded
                // as having left, needs no rights.
                if (r == committer || left.contains(r)) continue;
                bool allowed = false;
                if (!channel) {
                    allowed = state.is_admin(committer) && state.outranks(committer, r);
                } else {
                    // A channel admin need not outrank the account removed, except that an owner
                    // can be taken out by another owner alone.
                    allowed = state.channel_admin(channel->channel, committer) &&
                              (state.role(r) != team_log::TeamRole::owner ||
                               state.role(committer) == team_log::TeamRole::owner);
                }
                if (allowed) continue;
                // Both the account and its lost devices are kept: an account that still has one
                // device here would otherwise look restored while the rest are missing.
                reasons.push_back(fmt::format("removing {}", r));
                re_add.insert(r);
                for (const auto& d : removed_devices)
                    if (wexa_proto::account_or_empty(d) == r) taken.insert(d);
            }
        }

        std::vector<std::string> out;
        // Audit rows record what happened to the group, so refused changes and undos get them too.
        for (const auto& a : added) audit(team, id, committer, "member_added", fmt::format("added {}", a));
        for (const auto& r : removed) {
            // Still present through another device, so the account itself was not removed.
            if (after_accounts.contains(r)) continue;
            const bool gone = left.contains(r) || r == committer;
            audit(team, id, committer, "member_removed",
                  gone ? fmt::format("{} left", r) : fmt::format("removed {}", r));
            // Collects real workspace removals: not leavers, not part of an undo, and not accounts
            // about to be added back.
            if (!channel && !gone && !undoing && !re_add.contains(r)) out.push_back(r);
        }
        if (!channel && !undoing) {
            std::vector<std::string> in;
            for (const auto& a : added)
                if (std::none_of(added_devices.begin(), added_devices.end(), [&](const std::string& d) {
                        return drop.contains(d) && wexa_proto::account_or_empty(d) == a;
                    }))
                    in.push_back(a);
            announce::roster_lines(*this, id, committer, in, out);
        }
        if (!out.empty()) {
            team::note_removed(*this, team, out);
            (void)team::settle_removals(*this, team, sender);
        }

        // Someone who comes back is no longer one who left, nor one taken out.
        for (const auto& a : added) note_back(id, a);
        if (!channel && !added.empty()) team::note_readmitted(*this, team, {added.begin(), added.end()});
        // Runs before this commit's own losses are merged in below, so new devices replace those
        // lost to earlier commits.
        if (auto live = store.recover.find(id); pending && live != store.recover.end())
            stand_in(live->second, added_devices);

        if (!reasons.empty()) {
            auto refused = refusal(team, id, committer, fmt::format("{}", fmt::join(reasons, "; ")));
            events.insert(events.end(), refused.begin(), refused.end());
            // One strike per refused commit, however many reasons it has, counted separately for
            // each conversation. The count stops at its maximum, since wrapping to 0 would forgive
            // the offender.
            auto& strikes = store.strikes[id + " " + committer];
            strikes = strikes == std::numeric_limits<std::uint32_t>::max() ? strikes : strikes + 1;
            // From the third strike on, the undo also drops the committer's own devices, unless
            // the committer is an admin.
            if (strikes >= 3 && !state.is_admin(committer))
                for (const auto& d : after)
                    if (wexa_proto::account_or_empty(d) == committer) drop.insert(d);
            // An entry still open from an earlier refusal keeps its sets and gains the new ones,
            // while offender and due are overwritten by this commit.
            auto& rec = store.recover[id];
            rec.re_add.insert(re_add.begin(), re_add.end());
            rec.drop.insert(drop.begin(), drop.end());
            rec.removed.insert(taken.begin(), taken.end());
            rec.offender = committer;
            rec.due = now_ms() + kUndoDelayMs;
            // The elected device gets a due of 0, so the recovery_progress call below acts at
            // once. Other devices keep the delay and step in if the group is still not restored by
            // then.
            if (is_recoverer(committer, group, state)) rec.due = 0;
        }
    }
    // Reached even when the membership did not change, so any governed commit can complete an
    // entry or start one that is overdue.
    auto progress = recovery_progress(id, team, group);
    events.insert(events.end(), progress.begin(), progress.end());
    return events;
}

// Empty sets are erased with their last account, so a conversation has a record in left only while
// somebody is in it.
void Inner::note_back(std::string_view conversation, std::string_view account) {
    auto left = teams.log.left.find(std::string(conversation));
    if (left == teams.log.left.end()) return;
    left->second.erase(std::string(account));
    if (left->second.empty()) teams.log.left.erase(left);
}

namespace {

// Whether the group now holds every account to add back, every device taken from them, and none of
// the devices to drop.
bool restored(const team_log::Recover& p, const std::vector<std::string>& members) {
    // With re_add holding A and removed holding A1 and A2, a group with only A1 is not restored:
    // the account is back but A2 is missing. An empty set in the entry counts as fulfilled.
    std::set<std::string> accounts;
    for (const auto& d : members)
        if (auto a = wexa_proto::account_of(d)) accounts.insert(*a);
    const std::set<std::string> present(members.begin(), members.end());
    return std::all_of(p.re_add.begin(), p.re_add.end(),
                       [&](const auto& a) { return accounts.contains(a); }) &&
           std::all_of(p.removed.begin(), p.removed.end(),
                       [&](const auto& d) { return present.contains(d); }) &&
           std::none_of(members.begin(), members.end(), [&](const auto& d) { return p.drop.contains(d); });
}

// The completion check: a matched entry ends with its line, its audit row and a settings event.
std::optional<UiEvent> finish(Inner& in, std::string_view conversation, std::string_view team,
                              const wexa_core::Conversation& group) {
    auto entry = in.teams.log.recover.find(std::string(conversation));
    if (entry == in.teams.log.recover.end() || !restored(entry->second, group.members())) return std::nullopt;
    // Copied out because erasing the entry destroys it. Erasing before the line and the audit row
    // are written also means a second call finds nothing to report.
    const std::string offender = entry->second.offender;
    in.teams.log.recover.erase(entry);
    const std::uint64_t now = now_ms();
    in.push_system(conversation, "Restored after an unauthorised change", now);
    in.audit(team, conversation, in.my_account(), "recovered", fmt::format("undid {}'s change", offender));
    return UiEvent{UiEvent::Settings{std::string(conversation)}};
}

}  // namespace

std::vector<UiEvent> Inner::recovery_progress(std::string_view conversation, std::string_view team,
                                              const wexa_core::Conversation& group) {
    auto entry = teams.log.recover.find(std::string(conversation));
    if (entry == teams.log.recover.end()) return {};
    // finish repeats the same check on unchanged data, so its optional holds a value here.
    if (restored(entry->second, group.members())) return {*finish(*this, conversation, team, group)};
    if (entry->second.due > now_ms()) return {};
    return run_recovery(conversation);
}

// Does not look at due; that is up to the caller. The undo takes up to two commits, first dropping
// devices and then adding others back.
std::vector<UiEvent> Inner::run_recovery(std::string_view conversation) {
    const std::string id(conversation);
    auto& recover = teams.log.recover;
    auto entry = recover.find(id);
    if (entry == recover.end()) return {};
    // Whoever was banned or taken out of the workspace since the change is not brought back.
    std::erase_if(entry->second.re_add, [&](const std::string& a) { return team::barred(*this, id, a); });
    std::erase_if(entry->second.removed, [&](const std::string& d) {
        return team::barred(*this, id, wexa_proto::account_or_empty(d));
    });
    const team_log::Recover p = entry->second;
    auto opened = device.conversation(group_id_of(id).value_or(wexa_base::Bytes{}));
    // A conversation that cannot be opened or is no longer active ends the undo for good instead
    // of being retried.
    if (!opened || !opened->active()) {
        recover.erase(id);
        return {};
    }
    wexa_core::Conversation group = std::move(opened).value();

    // An error leaves the entry in place for back_off. If the drop went through and the add
    // failed, the next run finds nobody left to drop and goes straight to adding.
    auto run = [&]() -> Status {
        std::vector<std::string> gone;
        for (const auto& d : group.members())
            if (p.drop.contains(d)) gone.push_back(d);
        if (!gone.empty()) {
            auto to = recipients(group);
            auto commit = group.remove(device, gone);
            Status sent = commit ? sequenced_commit(group, id, *commit, std::move(to))
                                 : Status(fail(Error(commit.error())));
            // Done before the error is passed on, so the stored member list follows the group
            // whether or not the commit went out.
            update_members(id, group);
            WEXA_TRY_VOID(sent);
        }

        // Read again after the drop, so devices just removed do not count as present.
        const auto members = group.members();
        const std::set<std::string> present(members.begin(), members.end());
        std::set<std::string> accounts;
        for (const auto& d : members) accounts.insert(wexa_proto::account_or_empty(d));
        std::vector<wexa_base::Bytes> packages;
        std::vector<std::string> back;
        for (const auto& a : p.re_add) {
            // An account that kept a device may still miss the others taken from it.
            const bool short_of = std::any_of(p.removed.begin(), p.removed.end(), [&](const auto& d) {
                return !present.contains(d) && wexa_proto::account_or_empty(d) == a;
            });
            // Skips an account that is here with none of its taken devices missing. If A1 stayed
            // and A2 was taken, A is still handled.
            if (accounts.contains(a) && !short_of) continue;
            // Claims come before the add, so a failed claim for one account ends the run with
            // nobody added.
            WEXA_TRY(auto claimed, claim_verified(a));
            bool any = false;
            for (auto& [device_id, kp] : claimed)
                if (!present.contains(device_id)) {
                    packages.push_back(std::move(kp));
                    any = true;
                }
            if (any) back.push_back(a);
        }
        if (packages.empty()) return {};
        auto to = recipients(group);
        WEXA_TRY(auto commit, group.add(device, packages));
        WEXA_TRY_VOID(sequenced_commit(group, id, commit, std::move(to)));
        for (const auto& a : back) note_back(id, a);
        // Taken from the group itself after the commit; these devices are the ones the Welcome is
        // addressed to.
        std::vector<std::string> added;
        for (const auto& d : group.members())
            if (!present.contains(d)) added.push_back(d);
        if (auto live = recover.find(id); live != recover.end()) stand_in(live->second, added);
        update_members(id, group);
        if (commit.welcome) {
            // A later run would not send this Welcome again, because the devices already count as
            // present, so it is stored for resending before the error is returned.
            if (auto sent = api.send(added, *commit.welcome); !sent) {
                // Merged already: without this Welcome the devices could never read the group.
                rich.lost_welcomes.push_back(
                    rich::LostWelcome{id, added, wexa_proto::b64(*commit.welcome), now_ms(), 1});
                return fail(sent.error());
            }
        }
        (void)announce_meta(id, group);
        return {};
    };

    const auto back_off = [&](std::uint64_t delay) {
        auto live = recover.find(id);
        if (live == recover.end()) return;
        if (live->second.tries < std::numeric_limits<std::uint8_t>::max()) ++live->second.tries;
        live->second.due = now_ms() + delay;
        if (live->second.tries >= kGiveUp) recover.erase(live);
    };
    if (auto done = run(); !done) {
        wexa_base::log::warn(kPoliceLog, "recovery in {}: {}", id, done.error().to_string());
        // A conflict is retried sooner, after one second, than other failures.
        back_off(done.error().is<Error::Conflict>() ? kConflictDelayMs : kUndoDelayMs);
        return {};
    }

    std::vector<UiEvent> events;
    const auto gov = governing(id);
    const std::string team = gov ? gov->team() : id;
    auto c = conversations.find(id);
    events.push_back(UiEvent{
        UiEvent::Members{id, c == conversations.end() ? std::vector<std::string>{} : c->second.members}});
    if (auto done = finish(*this, id, team, group)) events.push_back(std::move(*done));
    // The commits succeeded but the group is still not restored, for instance when a taken device
    // had no package to claim. That counts as a try, so such an entry also ends at kGiveUp.
    if (recover.contains(id)) back_off(kUndoDelayMs);
    return events;
}

}  // namespace wexa_client
