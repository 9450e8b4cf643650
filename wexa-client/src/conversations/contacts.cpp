#include "wexa-client/src/records/conversations/contacts.hpp"

#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {

bool Contact::blocked() const {
    for (const auto& [id, device] : devices)
        if (device.changed_to) return true;
    return false;
}

std::vector<Contact> Client::contacts() const {
    auto g = lock();
    std::vector<Contact> out;
    out.reserve(g->contacts.size());
    for (const auto& [account, c] : g->contacts) out.push_back(c);
    return out;
}

}  // namespace wexa_client
