// The application layer's process-wide state: the signed-in client's slot, the sync driver's
// bookkeeping and the insecure-storage flag, plus the helpers every command body uses.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "wexa-base/src/result.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-client/src/records/error.hpp"
#include "wexa-client/src/state/client.hpp"

namespace wexa_app_lib {

// Wakes one waiter; a notification with nobody waiting is kept for the next wait.
class Notifier {
  public:
    void notify();
    // True when notified within `d` (the pending notification is consumed).
    bool wait_for(std::chrono::milliseconds d);

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool pending_ = false;
};

// Background work the process waits for at exit: each running piece holds a `Running`.
class Tasks {
  public:
    class Running {
      public:
        explicit Running(Tasks& t) : t_(&t) { t_->enter(); }
        Running(Running&& o) noexcept : t_(std::exchange(o.t_, nullptr)) {}
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
        Running& operator=(Running&&) = delete;
        ~Running() {
            if (t_ != nullptr) t_->leave();
        }

      private:
        Tasks* t_;
    };
    Running start() { return Running(*this); }
    // True when none runs, at once or within `bound`.
    bool wait_idle(std::chrono::milliseconds bound);
    std::uint64_t running();

  private:
    void enter();
    void leave();
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t n_ = 0;
};

struct AppState {
    Notifier sync_wake;
    Notifier call_wake;
    // `slot` is guarded by `slot_mu`; command bodies copy the handle and let go at once.
    wexa_base::rt::FairMutex slot_mu;
    std::optional<wexa_client::Client> slot;
    // The owed removal of a signed-out device on its way to the home, sent without `slot_mu` (which
    // guards this handle); true once it went while it is still owed.
    std::shared_future<bool> telling;
    std::atomic<std::uint64_t> sync_gen{0};
    std::atomic<std::uint64_t> fast_until{0};  // Unix seconds; 0 or past: no fast polling
    std::atomic<bool> insecure_storage{false};
    // Set by the sync loop while its rounds fail.
    std::atomic<bool> offline{false};
    // Lets the sync loop wait idle outside calls; nothing sets it in this build.
    std::atomic<bool> paused{false};
    // Set at exit: no sync loop starts any more.
    std::atomic<bool> exiting{false};
    Tasks tasks;
};

inline constexpr std::string_view kNotSignedIn = "not signed in";

// A copy of the signed-in client, or "not signed in".
wexa_base::Result<wexa_client::Client, std::string> client(AppState& state);

// Display texts of errors as the page shows them.
inline std::string e(const wexa_client::Error& err) {
    return err.to_string();
}
inline std::string e(std::string text) {
    return text;
}
inline std::string e(const std::error_code& ec) {
    return ec.message();
}

// The answer of `status`.
struct Status {
    bool signed_in = false;
    std::optional<std::string> account;
    std::optional<std::string> device;
    std::optional<std::string> fingerprint;
    bool insecure_storage = false;
    std::string version;
    std::string api;
    // A removal of a signed-out device that the home has not taken yet; written only when set.
    bool leaving = false;
    // That removal is on its way to the home right now; written only when set.
    bool telling = false;
};

// Compact JSON, keys in declaration order, absent values as null.
std::string to_json(const Status& s);

}  // namespace wexa_app_lib
