// The list and reading commands of a conversation.
#include <algorithm>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/conversations/messages_json.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {

// Hands out a conversation's messages, as copies or as JSON, and marks them read. Both ways of
// reading sweep out expired messages first, and they decorate messages and blank attachment keys
// on copies, so the stored records keep their keys. mark_read changes the stored records
// themselves and then saves.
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

// Own, system and already read messages are skipped, so a second call sends nothing, though it
// still clears the counters and saves.
Status Inner::mark_read(std::string_view conversation) {
    const std::string id(conversation);
    std::vector<std::string> ids;
    if (auto it = messages.find(id); it != messages.end())
        for (std::size_t i = 0; i < it->second.size(); ++i)
            if (auto& m = it->second[i]; !m.mine && !m.system && !m.read) {
                m.read = true;
                ids.push_back(m.id);
                message_changed(id, i);
            }
    if (auto c = conversations.find(id); c != conversations.end()) {
        c->second.unread = 0;
        c->second.mentions = 0;
    }
    if (!ids.empty()) {
        // The setting governs only the receipts; the list sent through send_own goes out
        // regardless.
        if (rich.receipts.settings.sends_read(id)) {
            auto& pending = rich.receipts.pending_read[id];
            for (const auto& m : ids) {
                // Once the set is full the remaining ids get no receipt, but they are still marked
                // read.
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

std::string messages_json(const Client& client, std::string_view conversation) {
    auto inner = client.lock();
    (void)inner->expire_messages();
    json::Writer w;
    w.begin_array();
    if (auto it = inner->messages.find(std::string(conversation)); it != inner->messages.end())
        for (const Message& stored : it->second) {
            // Written without a copy when nothing would change. This holds only as long as
            // decorate leaves own messages and those without a request alone.
            if ((stored.mine || !stored.request) && (!stored.att || stored.att->key.empty())) {
                json::Codec<Message>::write(w, stored);
                continue;
            }
            Message m = stored;
            inner->decorate(m);
            if (m.att) m.att->key.clear();
            json::Codec<Message>::write(w, m);
        }
    w.end_array();
    return w.take();
}

Status Client::mark_read(std::string_view conversation) const {
    return lock()->mark_read(conversation);
}

}  // namespace wexa_client
