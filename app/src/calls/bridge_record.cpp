#include "app/src/calls/bridge_record.hpp"

#include <atomic>

namespace wexa_app_lib::call_window {
namespace {

std::once_flag bridge_once;
std::shared_ptr<Bridge> bridge_slot;
std::atomic<bool> bridge_set{false};

}  // namespace

void Bridge::append(const std::vector<wexa_client::UiEvent>& batch) {
    if (batch.empty()) return;
    {
        std::lock_guard lock(events_mu);
        events.insert(events.end(), batch.begin(), batch.end());
        if (events.size() > kQueueMax) {
            trimmed += events.size() - kQueueKeep;
            events.erase(events.begin(), events.end() - kQueueKeep);
        }
    }
    wake.notify_all();
}

void Bridge::keep(wexa_client::calls::CallJoin join) {
    std::lock_guard lock(joins_mu);
    std::string id = join.call.id;
    joins.insert_or_assign(std::move(id), std::move(join));
}

std::optional<wexa_client::calls::CallJoin> Bridge::take(const std::string& call) {
    std::lock_guard lock(joins_mu);
    auto it = joins.find(call);
    if (it == joins.end()) return std::nullopt;
    auto join = std::move(it->second);
    joins.erase(it);
    return join;
}

std::shared_ptr<Bridge> bridge() {
    return bridge_set.load() ? bridge_slot : nullptr;
}

void set_bridge_once(std::shared_ptr<Bridge> b) {
    std::call_once(bridge_once, [&] {
        bridge_slot = std::move(b);
        bridge_set.store(true);
    });
}

}  // namespace wexa_app_lib::call_window
