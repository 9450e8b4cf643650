// Policing membership commits in conversations a team governs: who may add and remove whom, the
// audit lines, and the undo that a refused change queues.
#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "wexa-client/src/state/inner.hpp"
#include "wexa-proto/src/accounts.hpp"
#include "wexa-proto/src/identity.hpp"

namespace wexa_client {

namespace {

constexpr std::uint64_t kUndoDelayMs = 15'000;

}  // namespace

std::vector<UiEvent> Inner::police_commit(std::string_view conversation, const wexa_core::Conversation& group,
                                          const team_log::Gov& gov, std::string_view sender,
                                          const std::vector<std::string>& before) {
    std::vector<UiEvent> events;
    const std::string id(conversation);
    const std::string& team = gov.team();
    const auto* channel = std::get_if<team_log::Gov::Channel>(&gov.value);
    const team_log::LogState* found = log_state(team);
    const team_log::LogState state = found ? *found : team_log::LogState{};
    const std::vector<std::string> after = group.members();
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
    std::set<std::string> added, removed;
    for (const auto& d : added_devices)
        if (auto a = wexa_proto::account_or_empty(d); !before_accounts.contains(a)) added.insert(a);
    for (const auto& d : removed_devices) removed.insert(wexa_proto::account_or_empty(d));

    auto& store = teams.log;
    if (!added_devices.empty() || !removed_devices.empty()) {
        std::optional<team_log::Recover> pending;
        if (auto r = store.recover.find(id); r != store.recover.end()) pending = r->second;
        std::set<std::string> left;
        if (auto l = store.left.find(id); l != store.left.end()) left = l->second;
        std::set<std::string> workspace_members;
        if (auto t = conversations.find(team); t != conversations.end()) {
            std::set<std::string> dropped;
            if (auto r = store.recover.find(team); r != store.recover.end())
                for (const auto& d : r->second.drop) dropped.insert(wexa_proto::account_or_empty(d));
            for (const auto& m : t->second.members)
                if (!dropped.contains(m)) workspace_members.insert(m);
        }

        std::vector<std::string> reasons;
        std::set<std::string> re_add, drop;
        bool undoing = pending &&
                       std::all_of(added.begin(), added.end(),
                                   [&](const auto& a) { return pending->re_add.contains(a); }) &&
                       std::all_of(removed_devices.begin(), removed_devices.end(),
                                   [&](const auto& d) { return pending->drop.contains(d); });
        if (!undoing) {
            const bool guest = state.role(committer) == team_log::TeamRole::guest;
            for (const auto& a : added) {
                std::optional<std::string> reason;
                if (!channel) {
                    if (guest)
                        reason = fmt::format("a guest adding {}", a);
                    else if (state.bans.contains(a) && !state.is_admin(committer))
                        reason = fmt::format("adding {}, who is banned", a);
                    else if (!state.can_invite(committer))
                        reason = fmt::format("adding {} (only admins may invite)", a);
                } else {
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
                for (const auto& d : added_devices)
                    if (wexa_proto::account_or_empty(d) == a) drop.insert(d);
            }
            for (const auto& r : removed) {
                if (r == committer || left.contains(r)) continue;
                bool allowed = false;
                if (!channel) {
                    allowed = state.is_admin(committer) && state.outranks(committer, r);
                } else {
                    allowed = state.channel_admin(channel->channel, committer) &&
                              (state.role(r) != team_log::TeamRole::owner ||
                               state.role(committer) == team_log::TeamRole::owner);
                }
                if (allowed) continue;
                reasons.push_back(fmt::format("removing {}", r));
                re_add.insert(r);
            }
        }

        for (const auto& a : added) audit(team, id, committer, "member_added", fmt::format("added {}", a));
        for (const auto& r : removed) {
            if (after_accounts.contains(r)) continue;
            const bool gone = left.contains(r) || r == committer;
            audit(team, id, committer, "member_removed",
                  gone ? fmt::format("{} left", r) : fmt::format("removed {}", r));
        }

        if (!reasons.empty()) {
            auto refused = refusal(team, id, committer, fmt::format("{}", fmt::join(reasons, "; ")));
            events.insert(events.end(), refused.begin(), refused.end());
            auto& strikes = store.strikes[id + " " + committer];
            strikes = strikes == std::numeric_limits<std::uint32_t>::max() ? strikes : strikes + 1;
            if (strikes >= 3 && !state.is_admin(committer))
                for (const auto& d : after)
                    if (wexa_proto::account_or_empty(d) == committer) drop.insert(d);
            auto& rec = store.recover[id];
            rec.re_add.insert(re_add.begin(), re_add.end());
            rec.drop.insert(drop.begin(), drop.end());
            rec.offender = committer;
            rec.due = now_ms() + kUndoDelayMs;
            if (is_recoverer(committer, group, state)) rec.due = 0;
        }
    }
    // Carrying out a due undo comes with team-log recovery; the pending entry waits for it.
    return events;
}

}  // namespace wexa_client
