// The list and reading commands of a conversation.
#include <algorithm>

#include "wexa-client/src/state/client.hpp"

namespace wexa_client {

namespace {

bool sends_read(const receipts::ReceiptSettings& s, const std::string& conversation) {
    if (auto c = s.conversations.find(conversation); c != s.conversations.end() && c->second.read)
        return *c->second.read;
    return s.read;
}

}  // namespace

std::vector<UiEvent> Inner::expire_messages() {
    const std::uint64_t now = now_ms();
    std::vector<UiEvent> events;
    for (auto& [id, list] : messages) {
        std::vector<std::string> gone;
        auto keep = std::remove_if(list.begin(), list.end(), [&](const Message& m) {
            bool expired = m.expires_ms && *m.expires_ms <= now;
            if (expired) gone.push_back(m.id);
            return expired;
        });
        list.erase(keep, list.end());
        if (!gone.empty()) events.push_back(UiEvent{UiEvent::Expired{id, std::move(gone)}});
    }
    return events;
}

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
        if (sends_read(rich.receipts.settings, id)) {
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
