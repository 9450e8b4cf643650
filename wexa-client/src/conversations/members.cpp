// Conversation records and the member lists of their groups.
#include <algorithm>

#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/accounts.hpp"
#include "wexa-proto/src/identity.hpp"

namespace wexa_client {

// Brings a stored conversation's accounts, active flag and kind in line with its MLS group, and
// picks the user's other devices out of a roster. The overloads that take a group only read its
// roster and pass it on, so callers that hold just a member list can use the others.
void Inner::update_members(std::string_view conversation, const wexa_core::Conversation& group) {
    update_members(conversation, group.members(), group.active());
}

// Takes device ids and stores their accounts. An unknown conversation is ignored, and saving is
// left to the caller.
void Inner::update_members(std::string_view conversation, const std::vector<std::string>& members,
                           bool active) {
    auto c = conversations.find(std::string(conversation));
    if (c == conversations.end()) return;
    c->second.members = wexa_proto::accounts_of(members);
    c->second.active = active;
    // Only this one kind change: a group never turns back into a direct conversation.
    if (c->second.kind == workspace::ConvKind::direct && c->second.members.size() >= 3)
        c->second.kind = workspace::ConvKind::group;
}

std::vector<std::string> Inner::own_devices_in(const wexa_core::Conversation& group) const {
    return own_devices_in(group.members());
}

// Leaves out this device, and skips ids from which no account can be read.
std::vector<std::string> Inner::own_devices_in(const std::vector<std::string>& members) const {
    const std::string mine = my_account();
    const std::string& me = api.device_id();
    std::vector<std::string> out;
    for (const auto& member : members) {
        if (member == me) continue;
        auto account = wexa_proto::account_of(member);
        if (account && *account == mine) out.push_back(member);
    }
    return out;
}

}  // namespace wexa_client
