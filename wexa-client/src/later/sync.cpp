// Reminders and scheduled messages between this account's own devices: the copy with the newer
// `updated` wins, equal times keep the local one, and a sent or cancelled message never becomes
// unsent or uncancelled.
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {

namespace {

template <class R, class Keep>
bool merge_into(std::map<std::string, R>& map, R incoming, Keep keep_stored) {
    auto it = map.find(incoming.id);
    if (it != map.end()) {
        if (it->second.updated >= incoming.updated || keep_stored(it->second, incoming)) return false;
        it->second = std::move(incoming);
        return true;
    }
    if (map.size() >= later::kMaxEntries) return false;
    std::string id = incoming.id;
    map.emplace(std::move(id), std::move(incoming));
    return true;
}

}  // namespace

bool Inner::merge_reminder(later::Reminder reminder) {
    return merge_into(teams.later.reminders, std::move(reminder),
                      [](const later::Reminder&, const later::Reminder&) { return false; });
}

bool Inner::merge_scheduled(later::Scheduled scheduled) {
    // Sent and cancelled are final, whatever `updated` says: under clock skew the copy of the device
    // that sent or cancelled may carry the older time, and a cancelled message must still not go out.
    auto& map = teams.later.scheduled;
    if (auto it = map.find(scheduled.id);
        it != map.end() && !it->second.sent &&
        (scheduled.sent || (scheduled.cancelled && !it->second.cancelled))) {
        it->second = std::move(scheduled);
        return true;
    }
    return merge_into(map, std::move(scheduled),
                      [](const later::Scheduled& stored, const later::Scheduled& in) {
                          return (stored.sent && !in.sent) || (stored.cancelled && !in.cancelled);
                      });
}

std::vector<UiEvent> Inner::on_later_sync(const json::Value& data) {
    auto item = later::Item::from_value(data);
    if (!item) return {};
    const std::uint64_t now = now_ms();
    const bool stored = std::visit(
        [&](auto& r) {
            using R = std::decay_t<decltype(r)>;
            r.updated = std::min(r.updated, now);
            if (!later::valid_id(r.id)) return false;
            if constexpr (std::is_same_v<R, later::Reminder>) {
                if (workspace::char_count(r.note) > later::kMaxNote) return false;
                return merge_reminder(std::move(r));
            } else {
                if (!later::valid_text(r.text)) return false;
                return merge_scheduled(std::move(r));
            }
        },
        item->record);
    if (!stored) return {};
    return {UiEvent{UiEvent::Later{}}};
}

void Inner::sync_later(const later::Item& item) {
    send_own("later", item.to_value());
}

}  // namespace wexa_client
