// The list and reading commands of a conversation.
#include <algorithm>

#include "wexa-client/src/state/client.hpp"

namespace wexa_client {

std::vector<Message> Inner::list_messages(std::string_view conversation) {
    (void)expire_messages();
    auto it = messages.find(std::string(conversation));
    if (it == messages.end()) return {};
    std::vector<Message> out = it->second;
    for (auto& m : out) {
        decorate(m);
        if (m.att) m.att->key.clear();
    }
    return out;
}

Status Inner::mark_read(std::string_view conversation) {
    const std::string id(conversation);
    std::vector<std::string> ids;
    if (auto it = messages.find(id); it != messages.end())
        for (auto& m : it->second)
            if (!m.mine && !m.system && !m.read) {
                m.read = true;
                ids.push_back(m.id);
            }
    if (auto c = conversations.find(id); c != conversations.end()) {
        c->second.unread = 0;
        c->second.mentions = 0;
    }
    if (!ids.empty()) {
        if (rich.receipts.settings.sends_read(id)) {
            auto& pending = rich.receipts.pending_read[id];
            for (const auto& m : ids) {
                if (pending.size() >= receipts::kMaxPending) break;
                pending.insert(m);
            }
        }
        json::Value list = json::Value::array();
        for (const auto& m : ids) list.as_array().emplace_back(m);
        send_own("read", list, conversation);
        receipts_flush(false);
    }
    return save();
}

std::vector<Message> Client::messages(std::string_view conversation) const {
    return lock()->list_messages(conversation);
}

Status Client::mark_read(std::string_view conversation) const {
    return lock()->mark_read(conversation);
}

}  // namespace wexa_client
