// The team-log step of the sync round: due undos, and the log's re-send after a team's member devices
// change.
#include "wexa-client/src/messaging/sync.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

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
        sync::roster_rule(
            store.log_sent_roster, team, workspace::devices_digest(*group), group->members(), api.device_id(),
            [&]() { return send_whole_log(team); }, "team log");
    }
    return events;
}

}  // namespace wexa_client
