// Reminders and scheduled messages between this account's own devices: the copy with the newer
// `updated` wins, and a sent or cancelled message never becomes unsent or uncancelled. Of two
// scheduled copies with equal times the one made by the greater device id wins on every device; equal
// reminders keep the local one.
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {

namespace {

template <class R, class Replaces>
bool merge_into(std::map<std::string, R>& map, R incoming, Replaces replaces) {
    auto it = map.find(incoming.id);
    if (it != map.end()) {
        if (!replaces(it->second, incoming)) return false;
        it->second = std::move(incoming);
        return true;
    }
    if (map.size() >= later::kMaxEntries) return false;
    std::string id = incoming.id;
    map.emplace(std::move(id), std::move(incoming));
    return true;
}

// A tie is decided only when both copies name their maker: a copy from a device that does not name
// it would otherwise win on one side and lose on the other.
bool later_change(const later::Scheduled& stored, const later::Scheduled& in) {
    if (in.updated != stored.updated) return in.updated > stored.updated;
    return !stored.by.empty() && in.by > stored.by;
}

}  // namespace

bool Inner::merge_reminder(later::Reminder reminder) {
    // A cancel is final, as a scheduled message's is: the cancelling device's clock may run behind.
    return merge_into(teams.later.reminders, std::move(reminder),
                      [](const later::Reminder& stored, const later::Reminder& in) {
                          if (stored.cancelled != in.cancelled) return in.cancelled;
                          return in.updated > stored.updated;
                      });
}

bool Inner::merge_scheduled(later::Scheduled scheduled) {
    // Sent, then cancelled, are final whatever `updated` says: under clock skew the copy of the device
    // that sent or cancelled may carry the older time, and a cancelled message must still not go out.
    return merge_into(teams.later.scheduled, std::move(scheduled),
                      [](const later::Scheduled& stored, const later::Scheduled& in) {
                          if (stored.sent != in.sent) return in.sent;
                          if (stored.cancelled != in.cancelled) return in.cancelled;
                          return later_change(stored, in);
                      });
}

std::vector<UiEvent> Inner::on_later_sync(const json::Value& data, std::string_view from) {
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
                // The device that sent the record made the change, whatever the record says.
                r.by = std::string(from);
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
