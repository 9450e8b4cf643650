// The channel directory between members: the round's directory step, a received team_dir, and the team
// events a round's other events imply.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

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

constexpr std::string_view kLog = "wexa_client::team";
constexpr std::size_t kMaxListed = 100;  // accounts in `added` or `removed`
// Directories kept for conversations whose metadata has not come yet.
constexpr std::size_t kMaxKeptDirs = 4;  // per conversation, the newest
constexpr std::size_t kMaxKeptConversations = 32;

// A directory kept for a conversation whose metadata has not come yet. Kept in memory only: until the
// metadata comes, which is normally within the same or the next round.
struct KeptDir {
    std::string device;  // the sender's
    std::string account;
    std::vector<json::Value> channels;
    std::vector<std::string> added;
    std::vector<std::string> removed;
};
using KeptStore =
    std::map<std::pair<std::string, std::string>, std::vector<KeptDir>>;  // device, conversation

std::mutex& kept_mu() {
    static std::mutex mu;
    return mu;
}
KeptStore& kept_store() {
    static KeptStore store;
    return store;
}

std::vector<std::string> cleaned(const std::vector<std::string>& accounts) {
    std::vector<std::string> out;
    if (accounts.size() > kMaxListed) return out;
    for (const auto& a : accounts)
        if (auto c = workspace::clean_account(a)) out.push_back(std::move(*c));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace

bool team::directory_step(Inner& inner) {
    bool changed = false;
    const std::string self = inner.api.device_id();
    // Kept directories of conversations this device no longer has wait for nothing.
    {
        std::lock_guard l(kept_mu());
        std::erase_if(kept_store(), [&](const auto& kept) {
            if (kept.first.first != self) return false;
            auto c = inner.conversations.find(kept.first.second);
            return c == inner.conversations.end() || !c->second.active;
        });
    }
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
            "team directory", holds, kLog);
        if (done != sync::Roster::unchanged && done != sync::Roster::lacking) changed = true;
        if (sent || !own_changed) continue;
        changed = true;
        if (auto s = inner.send_team_dir(id, {}, {}); !s)
            wexa_base::log::warn(kLog, "team directory: {}", s.error().to_string());
    }
    return changed;
}

bool announce::keep_dir(Inner& in, std::string_view conversation, std::string_view device,
                        std::string_view account, const std::vector<json::Value>& channels,
                        const std::vector<std::string>& added, const std::vector<std::string>& removed) {
    auto c = in.conversations.find(std::string(conversation));
    if (c == in.conversations.end() || c->second.meta_ts.contains("kind")) return false;
    std::lock_guard l(kept_mu());
    auto& store = kept_store();
    const std::pair<std::string, std::string> key{in.api.device_id(), std::string(conversation)};
    if (!store.contains(key) && store.size() >= kMaxKeptConversations) return false;
    auto& list = store[key];
    if (list.size() >= kMaxKeptDirs) list.erase(list.begin());
    list.push_back(KeptDir{std::string(device), std::string(account), channels, added, removed});
    return true;
}

std::size_t announce::kept_dirs(const Inner& in, std::string_view conversation) {
    std::lock_guard l(kept_mu());
    auto it = kept_store().find({in.api.device_id(), std::string(conversation)});
    return it == kept_store().end() ? 0 : it->second.size();
}

std::vector<UiEvent> announce::replay_dirs(Inner& in, std::string_view conversation) {
    std::vector<KeptDir> dirs;
    {
        auto c = in.conversations.find(std::string(conversation));
        if (c != in.conversations.end() && c->second.active && !c->second.meta_ts.contains("kind")) return {};
        std::lock_guard l(kept_mu());
        auto kept = kept_store().find({in.api.device_id(), std::string(conversation)});
        if (kept == kept_store().end()) return {};
        dirs = std::move(kept->second);
        kept_store().erase(kept);
    }
    std::vector<UiEvent> events;
    for (const auto& d : dirs) {
        auto more = in.on_team_dir(conversation, d.device, d.account, d.channels, d.added, d.removed);
        events.insert(events.end(), more.begin(), more.end());
    }
    return events;
}

std::vector<UiEvent> Inner::on_team_dir(std::string_view conversation, std::string_view from,
                                        std::string_view sender, const std::vector<json::Value>& channels,
                                        const std::vector<std::string>& added,
                                        const std::vector<std::string>& removed) {
    auto t = conversations.find(std::string(conversation));
    if (t == conversations.end() || !t->second.active) return {};
    auto& c = t->second;
    if (std::find(c.members.begin(), c.members.end(), sender) == c.members.end()) return {};
    if (channels.size() > team::kMaxDirEntries) return {};
    if (c.kind != workspace::ConvKind::team) {
        // Its metadata has not come yet: the directory waits for it.
        (void)announce::keep_dir(*this, conversation, from, sender, channels, added, removed);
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
    // name and topic are its channel's creator's and admins' to change, and its flags the log's.
    const team_log::LogState* log = log_state(c.id);
    for (const auto& v : channels) {
        auto e = team::DirEntry::received(v, now);
        if (!e || e->id == c.id) continue;
        bool may_edit = true;
        if (log) {
            auto rules = log->channels.find(e->id);
            if (rules == log->channels.end()) {
                may_edit = log->is_admin(sender);
            } else {
                if (!rules->second.public_) {
                    changed = c.team_dir.erase(e->id) > 0 || changed;
                    continue;
                }
                e->archived = rules->second.archived;
                may_edit = rules->second.creator == sender || log->channel_admin(e->id, sender);
            }
        }
        auto cur = c.team_dir.find(e->id);
        if (cur != c.team_dir.end()) {
            if (!e->beats(cur->second)) continue;
            if (!may_edit) {
                e->name = cur->second.name;
                e->topic = cur->second.topic;
            }
            cur->second = std::move(*e);
        } else {
            if (c.team_dir.size() >= team::kMaxDirEntries) continue;
            std::string key = e->id;
            c.team_dir.emplace(std::move(key), std::move(*e));
        }
        changed = true;
    }
    // Lines only for what the team group's roster shows: a sender cannot write additions or removals
    // that never happened.
    const auto member = [&](const std::string& a) {
        return std::find(c.members.begin(), c.members.end(), a) != c.members.end();
    };
    std::vector<std::string> in = cleaned(added), out = cleaned(removed);
    std::erase_if(in, [&](const std::string& a) { return !member(a); });
    std::erase_if(out, member);
    const std::string me = my_account();
    bool lines = false;
    if (sender != me) {
        if (std::binary_search(in.begin(), in.end(), me)) {
            push_system(c.id, fmt::format("Invited by {}", sender), now);
            lines = true;
        } else if (!in.empty()) {
            push_system(c.id, fmt::format("{} added {}", sender, fmt::join(in, ", ")), now);
            lines = true;
        }
        if (!out.empty()) {
            push_system(c.id, fmt::format("{} removed {}", sender, fmt::join(out, ", ")), now);
            lines = true;
        }
    }
    if (!changed && !lines) return {};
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
