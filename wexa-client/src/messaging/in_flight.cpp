// A text kept in the outbox while it goes to the home.
#include "wexa-client/src/messaging/in_flight.hpp"

#include <algorithm>

#include "wexa-client/src/records/messaging/outbox.hpp"
#include "wexa-client/src/state/inner.hpp"

namespace wexa_client::outbox {

InFlight::InFlight(Inner& inner, std::string_view conversation, const Message& m) : inner_(inner), id_(m.id) {
    auto& list = inner.rich.outbox;
    if (std::any_of(list.begin(), list.end(), [&](const OutboxItem& i) { return i.id == m.id; })) {
        covers_ = true;
        return;
    }
    if (m.att || m.forwarded || list.size() >= kMaxItems) return;
    OutboxItem item;
    item.id = m.id;
    item.conversation = std::string(conversation);
    // The time it carries, so that a resend shows the same time as the copy that went.
    item.created = m.ts;
    item.text = m.body;
    if (m.reply) item.reply_to = m.reply->id;
    if (m.thread || !m.mentions.empty() || m.request) item.rich = OutRich{m.thread, m.mentions, m.request};
    list.push_back(std::move(item));
    held_ = covers_ = true;
}

void InFlight::land() {
    if (!held_) return;
    held_ = false;
    auto& list = inner_.rich.outbox;
    auto it = std::find_if(list.begin(), list.end(), [&](const OutboxItem& i) { return i.id == id_; });
    if (it != list.end()) list.erase(it);
}

}  // namespace wexa_client::outbox
