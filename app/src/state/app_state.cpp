/*
 * Implements the waiting primitives of the shared state, the guarded access to the signed-in
 * client and the JSON form of the status answer. Both waiting classes change their value under a
 * mutex and signal after releasing it, so a woken thread can take the lock at once.
 */
#include "app/src/state/app_state.hpp"

#include "wexa-base/src/json.hpp"

namespace wexa_app_lib {

void Notifier::notify() {
    {
        std::lock_guard lock(mu_);
        pending_ = true;
    }
    cv_.notify_one();
}

bool Notifier::wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // The predicate returns at once for an earlier notification and ignores spurious wake-ups.
    // Several notifications before one wait count as a single one.
    bool woken = cv_.wait_for(lock, d, [this] { return pending_; });
    pending_ = false;
    return woken;
}

void Tasks::enter() {
    std::lock_guard lock(mu_);
    ++n_;
}

void Tasks::leave() {
    {
        std::lock_guard lock(mu_);
        --n_;
    }
    // Wakes all waiters, since more than one thread may be in wait_idle; each rechecks the count.
    cv_.notify_all();
}

bool Tasks::wait_idle(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [this] { return n_ == 0; });
}

std::uint64_t Tasks::running() {
    std::lock_guard lock(mu_);
    return n_;
}

wexa_base::Result<wexa_client::Client, std::string> client(AppState& state) {
    // The lock covers only the copy, so callers work with the client unlocked.
    std::lock_guard lock(state.slot_mu);
    if (!state.slot) return wexa_base::fail(std::string(kNotSignedIn));
    return *state.slot;
}

std::string to_json(const Status& s) {
    wexa_base::json::Writer w;
    auto opt = [&w](const std::optional<std::string>& v) {
        if (v) {
            w.string(*v);
        } else {
            w.null();
        }
    };
    w.begin_object();
    w.key("signed_in");
    w.boolean(s.signed_in);
    w.key("account");
    opt(s.account);
    w.key("device");
    opt(s.device);
    w.key("fingerprint");
    opt(s.fingerprint);
    w.key("insecure_storage");
    w.boolean(s.insecure_storage);
    w.key("version");
    w.string(s.version);
    w.key("api");
    w.string(s.api);
    if (s.leaving) {
        w.key("leaving");
        w.boolean(true);
    }
    if (s.telling) {
        w.key("telling");
        w.boolean(true);
    }
    w.end_object();
    return w.take();
}

}  // namespace wexa_app_lib
