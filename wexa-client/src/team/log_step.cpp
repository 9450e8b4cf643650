// The team-log step of the sync round: due undos, and the log's re-send after a team's member devices
// change.
#include <optional>
#include <ranges>
#include <set>
#include <string_view>
#include "wexa-client/src/messaging/sync.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/team/steps.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"

namespace wexa_client {

std::vector<UiEvent> Inner::log_step() {
    std::vector<UiEvent> events;
    auto& store = teams.log;
    const std::uint64_t now = now_ms();
    std::vector<std::string> due;
    for (const auto& [conversation, entry] : store.recover)
        if (entry.due <= now) due.push_back(conversation);
    for (const auto& conversation : due) {
        auto undone = run_recovery(conversation);
        events.insert(events.end(), undone.begin(), undone.end());
    }

    auto settled = team::removal_step(*this);
    events.insert(events.end(), settled.begin(), settled.end());

    std::vector<std::string> teams_with_chain;
    for (const auto& [team, log] : store.logs)
        if (!log.chain.empty()) teams_with_chain.push_back(team);
    for (const auto& team : teams_with_chain) {
        auto c = conversations.find(team);
        if (c == conversations.end() || !c->second.active) continue;
        auto gid = group_id_of(team);
        if (!gid) continue;
        auto group = device.conversation(*gid);
        if (!group) continue;
        // The devices the log was last served to, kept beside the digest; a device holding only the
        // digest (or none) serves every device once.
        const std::string served_key = team + " devices";
        const std::vector<std::string> members = group->members();
        std::optional<std::set<std::string>> served;
        if (auto s = store.log_sent_roster.find(served_key); s != store.log_sent_roster.end()) {
            served.emplace();
            for (auto part : std::views::split(std::string_view(s->second), '\n'))
                served->emplace(part.begin(), part.end());
        }
        const auto done = sync::roster_rule(
            store.log_sent_roster, team, workspace::devices_digest(*group), members, api.device_id(),
            [&]() -> Status {
                if (!served) return send_whole_log(team);
                // Only the devices that joined lack the log; the rest hold it already.
                std::vector<std::string> joined;
                for (const auto& d : members)
                    if (d != api.device_id() && !served->contains(d)) joined.push_back(d);
                if (joined.empty()) return {};
                return team::send_log_to(*this, team, &joined);
            },
            "team log");
        if (done == sync::Roster::sent || done == sync::Roster::recorded) {
            std::string list;
            for (const auto& d : members) list += (list.empty() ? "" : "\n") + d;
            store.log_sent_roster[served_key] = std::move(list);
        }
    }
    return events;
}

}  // namespace wexa_client
