// The channel directory between members: the round's directory step, a received team_dir, and the team
// events a round's other events imply.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "wexa-base/src/json_value.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/messaging/announce.hpp"
#include "wexa-client/src/messaging/sync.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/team/steps.hpp"
#include "wexa-client/src/team/team.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/accounts.hpp"

namespace wexa_client {

namespace {

constexpr std::string_view kDirExchangeLog = "wexa_client::team";
// Directories kept for conversations whose metadata or log has not come yet.
constexpr std::size_t kMaxEarlyDirs = 8;  // per conversation, the newest
constexpr std::size_t kMaxEarlyConversations = 32;
// A conversation that is no team this long after it was made will not become one.
constexpr std::uint64_t kEarlyForMs = 24 * 3600'000;

bool keep(Inner& in, std::string_view conversation, std::string_view device, std::string_view account,
          const std::vector<json::Value>& channels) {
    auto& early = in.teams.early;
    const std::string id(conversation);
    if (!early.contains(id) && early.size() >= kMaxEarlyConversations) return false;
    auto& list = early[id].dirs;
    if (list.size() >= kMaxEarlyDirs) list.erase(list.begin());
    list.push_back(team::EarlyDir{std::string(device), std::string(account), channels});
    return true;
}

bool is_team(const ConversationInfo& c) {
    return c.kind == workspace::ConvKind::team;
}

// Whether this account may set the name of one of its public channels of the team.
bool edits_any(const Inner& in, std::string_view team) {
    const team_log::LogState* log = in.log_state(team);
    const std::string me = in.my_account();
    const auto own = in.own_channels(team);
    return log && std::any_of(own.begin(), own.end(), [&](const ConversationInfo* c) {
               auto rules = log->channels.find(c->id);
               return c->public_ && rules != log->channels.end() &&
                      (rules->second.creator == me || log->channel_admin(c->id, me));
           });
}

}  // namespace

bool team::directory_step(Inner& inner) {
    bool changed = false;
    const std::string self = inner.api.device_id();
    // Kept directories of conversations this device no longer has, or that are no team, wait for
    // nothing; those of a team whose log came are judged by it.
    std::vector<std::string> judge;
    const std::uint64_t now = now_ms();
    std::erase_if(inner.teams.early, [&](const auto& kept) {
        auto c = inner.conversations.find(kept.first);
        if (c == inner.conversations.end() || !c->second.active) return true;
        if (!is_team(c->second))
            return c->second.meta_ts.contains("kind") || now - std::min(now, c->second.created) > kEarlyForMs;
        if (inner.log_state(kept.first) && !kept.second.dirs.empty()) judge.push_back(kept.first);
        return false;
    });
    for (const auto& id : judge)
        if (!judge_early_dirs(inner, id).empty()) changed = true;
    for (const std::string& id : inner.teams_in()) {
        auto gid = group_id_of(id);
        if (!gid) continue;
        auto group = inner.device.conversation(*gid);
        if (!group) continue;
        auto& dir = inner.conversations.at(id).team_dir;
        const auto old = dir;
        const std::string digest = inner.refresh_own_entries(id);
        if (dir != old) changed = true;
        const std::vector<std::string> members = group->members();
        bool own_changed = false;
        if (auto s = inner.teams.sent_own.find(id); s != inner.teams.sent_own.end()) {
            own_changed = s->second != digest;
        } else {
            const auto own = inner.own_channels(id);
            own_changed = std::any_of(own.begin(), own.end(), [](const auto* c) { return c->public_; });
        }
        // After a roster change the whole directory comes from a member that holds it: one that was
        // served it (or, from before the served devices were kept, one with any entries).
        auto& roster = inner.teams.sent_roster;
        const bool holds = sync::served_devices(roster, id) || !dir.empty();
        bool sent = false;
        const auto done = sync::roster_rule(
            roster, id, workspace::devices_digest(members), members, self,
            [&]() -> Status {
                sent = true;
                return inner.send_team_dir(id, {}, {});
            },
            "team directory", holds, kDirExchangeLog);
        if (done != sync::Roster::unchanged && done != sync::Roster::lacking) changed = true;
        // Names and topics are taken only from those who may edit their channel: after a roster
        // change their devices send theirs too, or a newcomer would list those channels from nobody.
        if (!sent && done == sync::Roster::recorded && inner.log_state(id) && edits_any(inner, id)) {
            sent = true;
            changed = true;
            if (auto s = inner.send_team_dir(id, {}, {}); !s)
                wexa_base::log::warn(kDirExchangeLog, "team directory: {}", s.error().to_string());
        }
        if (sent || !own_changed) continue;
        changed = true;
        if (auto s = inner.send_team_dir(id, {}, {}); !s)
            wexa_base::log::warn(kDirExchangeLog, "team directory: {}", s.error().to_string());
    }
    return changed;
}

bool announce::keep_dir(Inner& in, std::string_view conversation, std::string_view device,
                        std::string_view account, const std::vector<json::Value>& channels) {
    auto c = in.conversations.find(std::string(conversation));
    if (c == in.conversations.end() || c->second.meta_ts.contains("kind")) return false;
    return keep(in, conversation, device, account, channels);
}

std::size_t announce::kept_dirs(const Inner& in, std::string_view conversation) {
    auto it = in.teams.early.find(std::string(conversation));
    return it == in.teams.early.end() ? 0 : it->second.dirs.size();
}

void announce::welcomed_by(Inner& in, std::string_view conversation, std::string_view account) {
    if (account.empty() || account == in.my_account()) return;
    auto c = in.conversations.find(std::string(conversation));
    if (c != in.conversations.end() && is_team(c->second)) {
        in.push_system(conversation, fmt::format("Invited by {}", account), now_ms());
        return;
    }
    auto& early = in.teams.early;
    if (!early.contains(std::string(conversation)) && early.size() >= kMaxEarlyConversations) return;
    early[std::string(conversation)].invited_by = std::string(account);
}

std::vector<UiEvent> announce::replay_dirs(Inner& in, std::string_view conversation) {
    auto c = in.conversations.find(std::string(conversation));
    if (c == in.conversations.end() || !c->second.active || !c->second.meta_ts.contains("kind")) return {};
    auto kept = in.teams.early.find(std::string(conversation));
    if (kept == in.teams.early.end()) return {};
    if (!is_team(c->second)) {
        in.teams.early.erase(kept);
        return {};
    }
    std::vector<UiEvent> events;
    if (!kept->second.invited_by.empty()) {
        in.push_system(conversation, fmt::format("Invited by {}", kept->second.invited_by), now_ms());
        kept->second.invited_by.clear();
        events.push_back(UiEvent{UiEvent::Team{std::string(conversation)}});
    }
    auto judged = team::judge_early_dirs(in, conversation);
    events.insert(events.end(), judged.begin(), judged.end());
    return events;
}

std::vector<UiEvent> team::judge_early_dirs(Inner& in, std::string_view team) {
    auto kept = in.teams.early.find(std::string(team));
    auto c = in.conversations.find(std::string(team));
    if (kept == in.teams.early.end() || c == in.conversations.end() || !is_team(c->second)) return {};
    std::vector<EarlyDir> dirs = std::move(kept->second.dirs);
    if (kept->second.invited_by.empty())
        in.teams.early.erase(kept);
    else
        kept->second.dirs.clear();
    if (in.log_state(team)) {
        // Taken before the log as a team without one takes them: judged again from the start.
        for (const auto& d : dirs)
            for (const auto& v : d.channels)
                if (const auto* id = v.is_object() ? v.find("id") : nullptr; id && id->is_string())
                    c->second.team_dir.erase(id->as_string());
    }
    std::vector<UiEvent> events;
    for (const auto& d : dirs) {
        auto more = in.on_team_dir(team, d.device, d.account, d.channels, {}, {});
        events.insert(events.end(), more.begin(), more.end());
    }
    if (events.empty() && !dirs.empty() && in.log_state(team))
        events.push_back(UiEvent{UiEvent::Team{std::string(team)}});
    return events;
}

std::vector<UiEvent> Inner::on_team_dir(std::string_view conversation, std::string_view from,
                                        std::string_view sender, const std::vector<json::Value>& channels,
                                        const std::vector<std::string>& added,
                                        const std::vector<std::string>& removed) {
    // Who was added or removed is the team group's commits' to say, never a directory's.
    (void)added;
    (void)removed;
    auto t = conversations.find(std::string(conversation));
    if (t == conversations.end() || !t->second.active) return {};
    auto& c = t->second;
    if (std::find(c.members.begin(), c.members.end(), sender) == c.members.end()) return {};
    if (channels.size() > team::kMaxDirEntries) return {};
    if (c.kind != workspace::ConvKind::team) {
        // Its metadata has not come yet: the directory waits for it.
        (void)announce::keep_dir(*this, conversation, from, sender, channels);
        return {};
    }
    // Received, so served: a device that lacked the directory announces nothing more for this roster.
    if (!sync::served_devices(teams.sent_roster, c.id))
        if (auto gid = group_id_of(c.id))
            if (auto group = device.conversation(*gid))
                sync::note_served(teams.sent_roster, c.id, group->members());
    const std::uint64_t now = now_ms();
    bool changed = false;
    // A device outside a channel cannot see who is in it, so the log judges the sender: an entry's
    // name and topic are its channel's creator's and admins' to set, held or not, and its flags the
    // log's. Without a log yet the directory is taken as a team without one takes it, and kept to be
    // judged again once the log comes.
    const team_log::LogState* log = log_state(c.id);
    if (!log) (void)keep(*this, c.id, from, sender, channels);
    for (const auto& v : channels) {
        auto e = team::DirEntry::received(v, now);
        if (!e || e->id == c.id) continue;
        bool may_edit = true;
        if (log) {
            auto rules = log->channels.find(e->id);
            if (rules == log->channels.end()) {
                may_edit = log->is_admin(sender) && !log->bans.contains(std::string(sender));
            } else {
                if (!rules->second.public_) {
                    changed = c.team_dir.erase(e->id) > 0 || changed;
                    continue;
                }
                e->archived = rules->second.archived;
                // A creator whose seat someone took, or anyone banned, no longer names it.
                const bool creator =
                    rules->second.creator == sender && !rules->second.taken.contains(std::string(sender));
                may_edit = !log->bans.contains(std::string(sender)) &&
                           (creator || log->channel_admin(e->id, sender));
            }
        }
        auto cur = c.team_dir.find(e->id);
        if (cur != c.team_dir.end()) {
            if (!e->beats(cur->second)) continue;
            if (!may_edit) {
                // The rest is news; the name and topic, and the stamp that an editor's later change
                // must beat, stay.
                e->name = cur->second.name;
                e->topic = cur->second.topic;
                e->ts = cur->second.ts;
                if (e->same_content(cur->second)) continue;
            }
            cur->second = std::move(*e);
        } else {
            if (!may_edit || c.team_dir.size() >= team::kMaxDirEntries) continue;
            std::string key = e->id;
            c.team_dir.emplace(std::move(key), std::move(*e));
        }
        changed = true;
    }
    if (!changed) return {};
    return {UiEvent{UiEvent::Team{c.id}}};
}

std::vector<UiEvent> Inner::team_events(const std::vector<UiEvent>& events) const {
    std::set<std::string, std::less<>> present, touched;
    auto touch = [&](const std::string& id) {
        auto c = conversations.find(id);
        if (c == conversations.end()) return;
        if (c->second.kind == workspace::ConvKind::team) {
            touched.insert(id);
            return;
        }
        if (!c->second.team) return;
        const std::string& team = *c->second.team;
        auto t = conversations.find(team);
        if (t == conversations.end() || !t->second.active || t->second.kind != workspace::ConvKind::team)
            return;
        if (registered(team, id)) touched.insert(team);
    };
    for (const auto& e : events) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, UiEvent::Team>) {
                    present.insert(v.team);
                } else if constexpr (std::is_same_v<T, UiEvent::Message> ||
                                     std::is_same_v<T, UiEvent::Conversation> ||
                                     std::is_same_v<T, UiEvent::Members> ||
                                     std::is_same_v<T, UiEvent::Removed> ||
                                     std::is_same_v<T, UiEvent::Settings>) {
                    touch(v.conversation);
                }
            },
            e.value);
    }
    std::vector<UiEvent> out;
    for (const auto& id : touched)
        if (!present.contains(id)) out.push_back(UiEvent{UiEvent::Team{id}});
    return out;
}

}  // namespace wexa_client
