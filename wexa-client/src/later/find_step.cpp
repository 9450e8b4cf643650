// The bookmark step of the sync round: the bookmarks' re-send after a conversation's member devices change.
#include <algorithm>

#include "wexa-base/src/log.hpp"
#include "wexa-client/src/messaging/sync.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"

namespace wexa_client {

// Offers each active conversation with bookmarks to roster_rule, along with its device digest, its
// members and a callback that sends the whole list. A conversation that cannot be resolved or
// opened is skipped without stopping the others.
void Inner::find_step() {
    auto& find = teams.find;
    // Ids are gathered first, so no iteration over the bookmark map is open while the sends below
    // run.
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
        std::vector<std::string> members = group->members();
        // Sorting makes the same set of members compare equal whatever order the group lists them
        // in.
        std::sort(members.begin(), members.end());
        // Receivers ignore a payload of more than 100 records, so a long list goes in several.
        auto send_all = [&]() -> Status {
            std::vector<findings::Bookmark> all;
            // Removals are sent too, so that new devices also learn which bookmarks are gone.
            for (const auto& [bid, b] : find.bookmarks[id]) all.push_back(b);
            // With parts of 100, 250 records go as 0–99, 100–199 and 200–249; the min keeps the
            // last end inside the list.
            for (std::size_t i = 0; i < all.size(); i += findings::kMaxItems) {
                const auto end =
                    all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), i + findings::kMaxItems));
                // A failing part ends the send. Parts that already went can be sent again, as
                // receivers skip a record whose ts they hold.
                WEXA_TRY_VOID(send_bookmarks(id, {all.begin() + static_cast<std::ptrdiff_t>(i), end}));
            }
            return {};
        };
        auto r = sync::roster_rule(find.sent_roster, id, workspace::devices_digest(*group), members,
                                   api.device_id(), send_all, "bookmarks");
        changed = changed || r == sync::Roster::recorded || r == sync::Roster::sent;
    }
    // One save covers all conversations, and its failure is only logged because the step returns
    // nothing.
    if (changed)
        if (auto saved = save(); !saved)
            wexa_base::log::warn("wexa_client::findings", "bookmarks: save: {}", saved.error().to_string());
}

}  // namespace wexa_client
