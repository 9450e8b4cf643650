/*
 * Keeps at most one shared payload in a process-wide slot: storing replaces it and then emits an
 * event, and taking empties it.
 */
#include "app/src/messaging/share.hpp"

#include <mutex>

#include "wexa-base/src/json.hpp"

namespace wexa_app_lib::share {

namespace {

std::mutex g_pending_mu;
std::optional<SharedIn> g_pending;
std::mutex g_app_mu;
App g_app;

}  // namespace

std::string to_json(const SharedIn& s) {
    return wexa_base::json::write(s);
}

void put_pending(const App& app, SharedIn payload) {
    {
        std::lock_guard l(g_pending_mu);
        g_pending = std::move(payload);
    }
    // Emitted after the lock is released, so a take_pending set off by the event need not wait.
    if (app) app->emit(kShareEvent, nullptr);
}

std::optional<SharedIn> take_pending() {
    std::lock_guard l(g_pending_mu);
    return std::exchange(g_pending, std::nullopt);
}

void init(const App& app) {
    std::lock_guard l(g_app_mu);
    g_app = app;
}

}  // namespace wexa_app_lib::share
