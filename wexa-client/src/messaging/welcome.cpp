// Joining a group from a Welcome.
#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/messaging/announce.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/accounts.hpp"
#include "wexa-proto/src/identity.hpp"

namespace wexa_client {

Result<std::vector<UiEvent>> Inner::on_welcome(wexa_base::ByteView welcome) {
    auto opened = device.open_welcome(welcome);
    if (!opened) return fail(Error(opened.error()));
    const std::string id = wexa_base::hex(opened->group_id());
    // A Welcome for a group this device is still in would replace it: refused before anything of the
    // device's storage changes, so the earlier items of the batch keep their changes. Only the answer
    // to this device's own ask to be let back in replaces its out-of-step copy.
    auto existing = conversations.find(id);
    if (existing != conversations.end() && existing->second.active && device.holds(opened->group_id())) {
        if (!awaits_welcome(id, opened->key_package_ref()))
            return fail(Error::Refused{"this device is still in that conversation"});
        WEXA_TRY(std::vector<UiEvent> back, rejoined(id, std::move(opened).value()));
        auto read = replay_early(id);
        back.insert(back.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
        return back;
    }
    auto joined = device.join(std::move(opened).value());
    if (!joined) return fail(Error(joined.error()));
    wexa_core::Conversation group = std::move(joined).value();
    const std::uint64_t now = now_ms();

    const std::vector<std::string> members = wexa_proto::accounts_of(group.members());
    const std::string me = my_account();
    ConversationInfo c;
    if (existing != conversations.end()) {
        c = existing->second;
        c.last_ts = std::max(c.last_ts, now);
    } else {
        c.id = id;
        std::vector<std::string> others;
        for (const auto& m : members)
            if (m != me) others.push_back(m);
        c.title = fmt::format("{}", fmt::join(others, ", "));
        c.created = now;
        c.last_ts = now;
    }
    c.id = id;
    c.members = members;
    c.last_refresh = now / 1000;
    c.unread = 0;
    c.mentions = 0;
    c.alert.reset();
    c.active = true;
    c.tree_ts = 0;
    if (c.kind == workspace::ConvKind::direct && c.members.size() >= 3) c.kind = workspace::ConvKind::group;
    conversations[id] = std::move(c);

    // Joined beside other own devices: the own team profile, if there is one, is on its way.
    announce::await_profile(*this, id, group);
    announce::welcomed_by(*this, id, wexa_proto::account_or_empty(group.welcomer()));

    std::vector<UiEvent> events{UiEvent{UiEvent::Conversation{id}}};
    auto checked = verify_members(id, group);
    events.insert(events.end(), checked.begin(), checked.end());
    // What overtook this Welcome, read now through the same checks as live messages.
    auto read = replay_early(id);
    events.insert(events.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
    return events;
}

}  // namespace wexa_client
