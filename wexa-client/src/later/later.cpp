// Reminders and scheduled messages from another device of this account: the copy with the newer
// `updated` wins, and on equal times the local one stays.
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/state/inner.hpp"

namespace wexa_client {

namespace {

std::uint64_t updated_of(const json::Value& v) {
    const json::Value* u = v.is_object() ? v.find("updated") : nullptr;
    std::uint64_t out = 0;
    if (u == nullptr || !json::Codec<std::uint64_t>::read(*u, out)) return 0;
    return out;
}

void merge_later(std::map<std::string, json::Value>& local, const std::string& id, json::Value incoming) {
    auto it = local.find(id);
    if (it != local.end() && updated_of(it->second) >= updated_of(incoming)) return;
    local[id] = std::move(incoming);
}

}  // namespace

void Inner::merge_reminder(const std::string& id, json::Value reminder) {
    merge_later(teams.later.reminders, id, std::move(reminder));
}

void Inner::merge_scheduled(const std::string& id, json::Value scheduled) {
    merge_later(teams.later.scheduled, id, std::move(scheduled));
}

}  // namespace wexa_client
