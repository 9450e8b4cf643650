/*
 * Runs queued jobs on worker threads and provides the waits those jobs use. A JobPool guards its
 * queue and counters with one mutex, and a thread-local pointer lets a BlockingScope deep in a job
 * tell that worker's pool it is waiting, so the pool can start a spare. Cancellable waits go
 * through wait_cancellable, which registers a waker with the token, waits on the caller's
 * condition variable, then unregisters. The lock order there is token first, waiter's mutex
 * second.
 */
#include "wexa-base/src/runtime.hpp"

#include "wexa-base/src/cpus.hpp"

#include <algorithm>
#include <exception>
#include <map>

#include <unistd.h>

namespace wexa_base::rt {

namespace {
// Set by worker_loop for the life of a worker; null on threads that no pool started.
thread_local JobPool* t_pool = nullptr;
}

// ---- JobPool

JobPool::JobPool(std::string name, unsigned threads, unsigned max_threads)
    : name_(std::move(name)), core_(threads ? threads : 1), max_(std::max(max_threads, core_)) {
    // New workers need mu_ to enter their loop, so they wait until all the core threads are
    // counted.
    std::lock_guard l(mu_);
    for (unsigned i = 0; i < core_; ++i) spawn_locked();
}

JobPool::~JobPool() {
    shutdown();
}

// The caller holds mu_. total_ rises before the thread runs, so a second submit already counts the
// new worker and does not start another for it.
void JobPool::spawn_locked() {
    ++total_;
    threads_.emplace_back([this] { worker_loop(); });
}

// With 4 workers all inside a BlockingScope, idle_ is 0 and total_ - blocked_ is 0, so a fifth
// starts if max_ allows. Once stopping_ is set the job is dropped.
void JobPool::submit(std::function<void()> job) {
    std::lock_guard l(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(job));
    // Every live worker is busy waiting: add one so the job is not stuck behind them.
    if (idle_ == 0 && total_ - blocked_ == 0 && total_ < max_) spawn_locked();
    cv_.notify_one();
}

void JobPool::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard l(mu_);
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
        cv_.notify_all();
    }
    // Workers may spawn compensating threads while draining; join until none remain.
    for (;;) {
        {
            // The handles are taken under the lock but joined outside it, because a worker needs
            // mu_ to finish.
            std::lock_guard l(mu_);
            threads.swap(threads_);
        }
        if (threads.empty()) break;
        for (auto& t : threads) {
            // A thread cannot join itself, so a job that calls shutdown() detaches its own thread.
            if (t.get_id() == std::this_thread::get_id()) {
                t.detach();
            } else {
                t.join();
            }
        }
        threads.clear();
    }
}

bool JobPool::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    return idle_cv_.wait_for(l, limit, [&] { return queue_.empty() && idle_ == total_; });
}

unsigned JobPool::thread_count() const {
    std::lock_guard l(mu_);
    return total_;
}

JobPool* JobPool::current() {
    return t_pool;
}

void JobPool::worker_loop() {
    t_pool = this;
    std::unique_lock l(mu_);
    for (;;) {
        ++idle_;
        if (queue_.empty() && idle_ == total_) idle_cv_.notify_all();
        // Extra threads started for blocked workers retire after a quiet spell.
        bool extra = total_ > core_;
        if (extra) {
            cv_.wait_for(l, std::chrono::seconds(5), [&] { return stopping_ || !queue_.empty(); });
        } else {
            cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
        }
        --idle_;
        // An empty queue here means stopping or a quiet spell; stopping alone does not end a
        // worker while jobs remain. total_ is tested again because several extras can time out
        // together: with core_ 4 and total_ 5, the first to leave makes it 4 and the others stay.
        if (queue_.empty()) {
            if (stopping_ || (extra && total_ > core_)) break;
            continue;
        }
        auto job = std::move(queue_.front());
        queue_.pop_front();
        l.unlock();
        // Runs unlocked so the job may submit to this pool. An exception that escapes it ends the
        // process.
        job();
        // Destroys the captures before the lock is retaken and the worker counts as idle, so
        // wait_idle() also covers their destructors.
        job = nullptr;
        l.lock();
    }
    --total_;
    // A departure can itself make the pool idle: with 2 of 3 workers idle, the third leaving makes
    // both counts 2.
    if (queue_.empty() && idle_ == total_) idle_cv_.notify_all();
    t_pool = nullptr;
}

// Covers the case submit() cannot see: jobs already queued when the last free worker starts to
// wait.
void JobPool::enter_blocking() {
    std::lock_guard l(mu_);
    ++blocked_;
    if (!queue_.empty() && idle_ == 0 && total_ - blocked_ == 0 && total_ < max_ && !stopping_)
        spawn_locked();
}

void JobPool::leave_blocking() {
    std::lock_guard l(mu_);
    --blocked_;
}

BlockingScope::BlockingScope() : pool_(t_pool) {
    if (pool_) pool_->enter_blocking();
}
BlockingScope::~BlockingScope() {
    if (pool_) pool_->leave_blocking();
}

namespace {
// A process-wide pool, stopped at exit by the process that made it. A forked child that calls exit()
// (a helper such as GLib's test-bus watcher) has none of the workers, and joining them or destroying
// the condition variable they waited on would crash or hang, so there the pool is left alone.
class ProcessPool {
  public:
    ProcessPool(std::string name, unsigned threads, unsigned max_threads)
        : owner_(::getpid()), pool_(new JobPool(std::move(name), threads, max_threads)) {}
    ~ProcessPool() {
        if (::getpid() == owner_) delete pool_;
    }
    ProcessPool(const ProcessPool&) = delete;
    ProcessPool& operator=(const ProcessPool&) = delete;
    JobPool& get() { return *pool_; }

  private:
    pid_t owner_;
    JobPool* pool_;
};
}  // namespace

JobPool& jobs() {
    static ProcessPool pool("jobs", std::max(4u, usable_cpus()), 256);
    return pool.get();
}

JobPool& blocking() {
    static ProcessPool pool("blocking", 2, 64);
    return pool.get();
}

JobPool& compute() {
    // Sized by the CPUs this process may use, not the machine's: under a CPU limit more workers only
    // take turns on the same cores.
    const unsigned cores = std::max(2u, usable_cpus());
    // The caller of parallel_for works too, so 8 usable CPUs give 7 workers. The minimum of 2
    // keeps at least one, and equal limits mean the pool does not grow.
    static ProcessPool pool("compute", cores - 1, cores - 1);
    return pool.get();
}

namespace {
// Shared with the helper jobs, which may start only after the call has returned: by then every item is
// taken, so they leave without touching `body`.
struct ForState {
    explicit ForState(std::size_t count, const std::function<void(std::size_t)>& b) : n(count), body(&b) {}
    const std::size_t n;
    const std::function<void(std::size_t)>* body;
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    std::condition_variable cv;
    std::size_t done = 0;
    std::exception_ptr error;

    void run() {
        // Each fetch_add hands out a different index, so no item runs twice. Relaxed order is
        // enough because completion is published through mu.
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
            std::exception_ptr e;
            try {
                (*body)(i);
            } catch (...) {
                e = std::current_exception();
            }
            std::lock_guard l(mu);
            if (e && !error) error = e;
            // A failed item counts as done too; otherwise the caller would wait for ever.
            if (++done == n) cv.notify_all();
        }
    }
};
}  // namespace

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
    if (n == 0) return;
    auto state = std::make_shared<ForState>(n, body);
    if (n > 1) {
        JobPool& pool = compute();
        // The caller is one of the runners, so 3 items need at most 2 helpers, and 100 items on 7
        // workers get 7.
        const std::size_t helpers = std::min<std::size_t>(n - 1, pool.thread_count());
        for (std::size_t i = 0; i < helpers; ++i) pool.submit([state] { state->run(); });
    }
    state->run();
    std::unique_lock l(state->mu);
    state->cv.wait(l, [&] { return state->done == n; });
    if (state->error) std::rethrow_exception(state->error);
}

// ---- FairMutex

void FairMutex::lock() {
    std::unique_lock l(mu_);
    // The first caller draws ticket 0 while serving_ is 0 and owns the lock; the next draws 1 and
    // waits until unlock() raises serving_ to 1.
    const std::uint64_t ticket = next_++;
    if (serving_ == ticket) return;
    BlockingScope b;
    cv_.wait(l, [&] { return serving_ == ticket; });
}

bool FairMutex::try_lock() {
    std::lock_guard l(mu_);
    // Equal counters mean no holder and no waiter, so try_lock() cannot overtake the queue.
    if (serving_ != next_) return false;
    ++next_;
    return true;
}

void FairMutex::unlock() {
    std::lock_guard l(mu_);
    ++serving_;
    // Only the thread whose ticket is due can go on, and notify_one might wake another.
    cv_.notify_all();
}

std::uint64_t FairMutex::queued() {
    std::lock_guard l(mu_);
    return next_ - serving_;
}

// ---- CancelToken

struct CancelToken::State {
    std::mutex mu;  // guards wakers; held while they run so forget() never returns mid-call
    std::atomic<bool> cancelled{false};
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> wakers;
};

CancelToken::CancelToken() : s_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
    std::lock_guard l(s_->mu);
    // Only the first cancel runs the wakers.
    if (s_->cancelled.exchange(true)) return;
    for (auto& [id, wake] : s_->wakers) wake();
    s_->wakers.clear();
}

bool CancelToken::cancelled() const {
    return s_->cancelled.load();
}

std::uint64_t CancelToken::on_cancel(std::function<void()> wake) const {
    std::lock_guard l(s_->mu);
    // Checked under the same lock as cancel(), so a waker is either in the map when cancel() walks
    // it or runs here. Ids start at 1, so forget(0) removes nothing.
    if (s_->cancelled.load()) {
        wake();
        return 0;
    }
    auto id = s_->next_id++;
    s_->wakers.emplace(id, std::move(wake));
    return id;
}

void CancelToken::forget(std::uint64_t id) const {
    std::lock_guard l(s_->mu);
    s_->wakers.erase(id);
}

namespace {

// Waits on `cv` until `done()` or cancellation, notifying through the token without lost wake-ups.
template <class Wait>
bool wait_cancellable(std::mutex& mu, std::condition_variable& cv, const CancelToken& cancel, Wait&& wait) {
    auto id = cancel.on_cancel([&] {
        // Taking mu means the waiter has either not yet tested its condition, and will see the
        // flag, or is already waiting and gets the notification.
        std::lock_guard l(mu);
        cv.notify_all();
    });
    bool finished;
    {
        std::unique_lock l(mu);
        finished = wait(l, [&] { return cancel.cancelled(); });
    }
    // Called after mu is released: a running waker holds the token's lock and wants mu, so holding
    // mu here could deadlock.
    cancel.forget(id);
    return finished;
}

}  // namespace

// ---- Clocks

std::uint64_t SystemClock::now_ms() const {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(source_().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool SystemClock::sleep_ms(std::uint64_t ms, const CancelToken& cancel) {
    BlockingScope b;
    std::mutex mu;
    std::condition_variable cv;
    // The steady clock keeps a change of the wall clock from stretching or cutting the sleep.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    return wait_cancellable(mu, cv, cancel, [&](std::unique_lock<std::mutex>& l, auto stopped) {
        // wait_until returns the predicate, true when cancelled, hence the negation.
        return !cv.wait_until(l, deadline, stopped);
    });
}

std::uint64_t ManualClock::now_ms() const {
    std::lock_guard l(mu_);
    return now_;
}

bool ManualClock::sleep_ms(std::uint64_t ms, const CancelToken& cancel) {
    BlockingScope b;
    std::uint64_t deadline;
    {
        std::lock_guard l(mu_);
        deadline = now_ + ms;
        // Counted in the same locked step as the deadline, so an advance made after
        // wait_for_sleepers() sees this sleeper counts towards its deadline.
        ++sleepers_;
        cv_.notify_all();
    }
    bool done = wait_cancellable(mu_, cv_, cancel, [&](std::unique_lock<std::mutex>& l, auto stopped) {
        cv_.wait(l, [&] { return now_ >= deadline || stopped(); });
        // A deadline that has been reached wins over a cancellation.
        return now_ >= deadline;
    });
    std::lock_guard l(mu_);
    --sleepers_;
    cv_.notify_all();
    return done;
}

void ManualClock::advance_ms(std::uint64_t ms) {
    std::lock_guard l(mu_);
    now_ += ms;
    cv_.notify_all();
}

void ManualClock::set_ms(std::uint64_t ms) {
    std::lock_guard l(mu_);
    // Moving time back does not change deadlines, so sleepers then wait longer.
    now_ = ms;
    cv_.notify_all();
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return sleepers_ >= n; });
}

namespace {
SystemClock g_system_clock;
std::atomic<Clock*> g_clock{&g_system_clock};
}  // namespace

Clock& process_clock() {
    return *g_clock.load();
}
void set_clock(Clock* c) {
    // The pointer is not owned: the clock must outlive its use by every thread.
    g_clock.store(c ? c : &g_system_clock);
}

// ---- Notifier

void Notifier::notify() {
    std::lock_guard l(mu_);
    permit_ = true;
    cv_.notify_one();
}

bool Notifier::wait(const CancelToken& cancel, std::optional<std::chrono::milliseconds> timeout) {
    BlockingScope b;
    const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    return wait_cancellable(mu_, cv_, cancel, [&](std::unique_lock<std::mutex>& l, auto stopped) {
        auto ready = [&] { return permit_ || stopped(); };
        if (timeout) {
            cv_.wait_until(l, deadline, ready);
        } else {
            cv_.wait(l, ready);
        }
        // A permit wins over cancellation or timeout and is used up here; one that comes later
        // stays for the next wait.
        if (!permit_) return false;
        permit_ = false;
        return true;
    });
}

}  // namespace wexa_base::rt
