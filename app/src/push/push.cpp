/*
 * Holds a process-wide push status and runs reconciliations that, on this build, only count
 * themselves. Starting up keeps the first app handle and submits a run to the job pool. Runs take
 * turns on a fair mutex, and each one raises a counter that waiters follow through a condition
 * variable. The status, the handle and the counter each have their own mutex.
 */
#include "app/src/push/push.hpp"

#include <condition_variable>
#include <mutex>

#include "app/src/state/app_state.hpp"
#include "wexa-base/src/json.hpp"

namespace wexa_app_lib::push {
namespace {

std::mutex& shared_mu() {
    static std::mutex mu;
    return mu;
}

PushStatus& shared() {
    static PushStatus s;
    return s;
}

std::mutex g_app_mu;
App g_app;
std::mutex g_runs_mu;
std::condition_variable g_runs_cv;
std::uint64_t g_runs = 0;

// Runs hold it from first step to last, so they never overlap.
wexa_base::rt::FairMutex& ops() {
    static wexa_base::rt::FairMutex m;
    return m;
}

}  // namespace

std::string PushStatus::json() const {
    return wexa_base::json::write(*this);
}

// Returns a copy made under the lock, so later changes do not reach the caller.
PushStatus status() {
    std::lock_guard l(shared_mu());
    return shared();
}

void forget_registration() {
    std::lock_guard l(shared_mu());
    shared().endpoint_host.reset();
    shared().state = "waiting";
}

void signed_out() {
    // No registration is ever held on this build: the status stays as it is.
    std::lock_guard l(shared_mu());
}

void synced(const std::vector<workspace::Due>&, bool) {}

// Both paths fail; the text only tells a known mode from an unknown one.
wexa_base::Status select(std::string_view mode) {
    if (mode == "auto" || mode == "unifiedpush") return wexa_base::fail(std::string(kAndroidOnly));
    return wexa_base::fail(std::string("unknown push choice"));
}

wexa_base::Status notifications(std::string_view action) {
    if (action == "request" || action == "dismiss" || action == "settings")
        return wexa_base::fail(std::string(kAndroidOnly));
    return wexa_base::fail(std::string("unknown action"));
}

App kept_app() {
    std::lock_guard l(g_app_mu);
    return g_app;
}

void init(const App& app, AppState& state) {
    App kept;
    {
        std::lock_guard l(g_app_mu);
        // A second init keeps the earlier handle but still submits a run.
        if (!g_app) g_app = app;
        kept = g_app;
    }
    // The job holds a bare pointer, so the state must outlive it.
    AppState* st = &state;
    wexa_base::rt::jobs().submit([kept, st] { reconcile(kept, *st); });
}

void reconcile(const App&, AppState& state) {
    std::lock_guard run(ops());
    // Counting in a destructor covers the early return below as well. It is declared after the run
    // lock, so it is destroyed first and the run is counted before the next one can begin.
    struct Count {
        ~Count() {
            {
                std::lock_guard l(g_runs_mu);
                ++g_runs;
            }
            g_runs_cv.notify_all();
        }
    } count;
    std::optional<wexa_client::Client> client;
    {
        std::lock_guard l(state.slot_mu);
        client = state.slot;
    }
    if (!client) return;
    // Nothing ever asks for a registration or a removal here.
    (void)status();
}

std::uint64_t runs_done() {
    std::lock_guard l(g_runs_mu);
    return g_runs;
}

bool runs_reach(std::uint64_t n, std::chrono::milliseconds bound) {
    std::unique_lock l(g_runs_mu);
    // The predicate is tested before waiting, so a count already reached returns true at once; a
    // timeout returns its last value.
    return g_runs_cv.wait_for(l, bound, [&] { return g_runs >= n; });
}

// The run counter is not reset, so a test has to count on from an earlier runs_done().
void reset_for_tests() {
    {
        std::lock_guard l(shared_mu());
        shared() = PushStatus{};
    }
    std::lock_guard l(g_app_mu);
    g_app.reset();
}

}  // namespace wexa_app_lib::push
