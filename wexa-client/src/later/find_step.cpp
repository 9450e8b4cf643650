// The bookmark step of the sync round: the bookmarks' re-send after a conversation's member devices change.
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/conversations/workspace.hpp"
#include "wexa-client/src/messaging/sync.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/state/inner.hpp"

namespace wexa_client {

void Inner::find_step() {
    auto& find = teams.find;
    std::vector<std::string> candidates;
    for (const auto& [id, marks] : find.bookmarks)
        if (!marks.empty()) candidates.push_back(id);
    bool changed = false;
    for (const auto& id : candidates) {
        auto c = conversations.find(id);
        if (c == conversations.end() || !c->second.active) continue;
        auto gid = group_id_of(id);
        if (!gid) continue;
        auto group = device.conversation(*gid);
        if (!group) continue;
        auto r = sync::roster_rule(
            find.sent_roster, id, workspace::devices_digest(*group), group->members(), api.device_id(),
            []() -> Status { return fail(Error::Refused{"bookmarks cannot be sent from this device yet"}); },
            "bookmarks");
        changed = changed || r == sync::Roster::recorded || r == sync::Roster::sent;
    }
    if (changed)
        if (auto saved = save(); !saved)
            wexa_base::log::warn("wexa_client::findings", "bookmarks: save: {}", saved.error().to_string());
}

}  // namespace wexa_client
