// Runtime primitives: job pools whose threads may block, a fair FIFO mutex, a one-permit notifier,
// cancellation, an injectable clock with cancellable sleeps, and a closable channel.
//
// Jobs run with blocking I/O. A job that waits (for the lock, the network, a sleep) enters a
// BlockingScope; while every thread of its pool is inside one and jobs are queued, the pool starts
// another thread, so waiters can never starve lock-free jobs such as the long poll.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wexa_base::rt {

class JobPool {
  public:
    // `threads` workers are kept; up to `max_threads` run while others are blocked.
    explicit JobPool(std::string name, unsigned threads, unsigned max_threads = 256);
    ~JobPool();  // runs the queued jobs, then joins
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;

    void submit(std::function<void()> job);
    // Runs queued jobs to completion and stops accepting new ones.
    void shutdown();

    unsigned thread_count() const;
    const std::string& name() const { return name_; }
    // Waits until no job is queued or running; false when `limit` passed first. For tests, whose jobs
    // may still hold what the test is about to free.
    bool wait_idle(std::chrono::milliseconds limit);

    // The pool whose worker runs the calling thread, or nullptr.
    static JobPool* current();

  private:
    friend class BlockingScope;
    void worker_loop();
    void spawn_locked();
    void enter_blocking();
    void leave_blocking();

    std::string name_;
    unsigned core_;
    unsigned max_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable idle_cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    unsigned total_ = 0;    // live workers
    unsigned idle_ = 0;     // waiting for a job
    unsigned blocked_ = 0;  // inside a BlockingScope
    bool stopping_ = false;
};

// Marks the calling job as waiting; a no-op outside a pool.
class BlockingScope {
  public:
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

  private:
    JobPool* pool_;
};

// The process-wide pools: commands and background steps; file, hashing and dialog work; and spare
// cores for CPU-bound work split by parallel_for (one thread fewer than the cores, never blocking).
JobPool& jobs();
JobPool& blocking();
JobPool& compute();

// Runs body(0) ... body(n - 1) on the calling thread and the compute pool, returning once all have run.
// The caller takes items itself and waits only for items already running on another thread, never for
// a queued job, so it may itself be a job of any pool, the compute pool included. The first exception
// thrown by body is rethrown here once every item has run or been skipped.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

// First come, first served: waiters acquire in the order they called lock().
class FairMutex {
  public:
    void lock();
    bool try_lock();
    void unlock();
    // Holder plus waiters; for tests and diagnostics.
    std::uint64_t queued();

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
};

// Cancellation shared between a waiter and whoever stops it; copies share one state.
class CancelToken {
  public:
    CancelToken();
    void cancel() const;
    bool cancelled() const;

    // Runs `wake` on cancel (at once if already cancelled); waits use it to notify their own condition.
    // `wake` runs under the token's lock: it may take the waiter's mutex but must not call the token.
    std::uint64_t on_cancel(std::function<void()> wake) const;
    void forget(std::uint64_t id) const;

  private:
    struct State;
    std::shared_ptr<State> s_;
};

// Wall-clock time and sleeps; tests substitute ManualClock so nothing waits in real time.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual std::uint64_t now_ms() const = 0;
    std::uint64_t now_s() const { return now_ms() / 1000; }
    // Sleeps for `ms` milliseconds of this clock; false when cancelled first.
    virtual bool sleep_ms(std::uint64_t ms, const CancelToken& cancel) = 0;
};

class SystemClock final : public Clock {
  public:
    // Where the time comes from; tests give a fixed instant to see how it is counted.
    using Source = std::chrono::system_clock::time_point (*)();
    explicit SystemClock(Source source = &std::chrono::system_clock::now) : source_(source) {}
    // 0 while the system clock is set before 1970.
    std::uint64_t now_ms() const override;
    bool sleep_ms(std::uint64_t ms, const CancelToken& cancel) override;

  private:
    Source source_;
};

// A clock that moves only when told; sleepers wake when time reaches their deadline.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(std::uint64_t start_ms = 1'700'000'000'000ULL) : now_(start_ms) {}
    std::uint64_t now_ms() const override;
    bool sleep_ms(std::uint64_t ms, const CancelToken& cancel) override;
    void advance_ms(std::uint64_t ms);
    void set_ms(std::uint64_t ms);
    // Blocks (in real time, bounded) until `n` sleepers wait; lets tests advance at the right moment.
    bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t now_;
    std::size_t sleepers_ = 0;
};

// The process clock (SystemClock unless a test installed another).
Clock& process_clock();
void set_clock(Clock* c);  // nullptr restores the system clock

// One permit: notify() before wait() is remembered once; more notifies do not stack.
class Notifier {
  public:
    void notify();
    // Waits for the permit; false when cancelled or when the timeout passed.
    bool wait(const CancelToken& cancel, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool permit_ = false;
};

// A closable multi-producer, multi-consumer queue.
template <class T>
class Channel {
  public:
    explicit Channel(std::size_t capacity = SIZE_MAX) : cap_(capacity) {}
    // False when closed or full.
    bool send(T v) {
        std::lock_guard l(mu_);
        if (closed_ || q_.size() >= cap_) return false;
        q_.push_back(std::move(v));
        cv_.notify_one();
        return true;
    }
    // Nothing once closed and drained.
    std::optional<T> recv() {
        BlockingScope b;
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return closed_ || !q_.empty(); });
        return pop_locked();
    }
    std::optional<T> try_recv() {
        std::lock_guard l(mu_);
        return pop_locked();
    }
    void close() {
        std::lock_guard l(mu_);
        closed_ = true;
        cv_.notify_all();
    }

  private:
    std::optional<T> pop_locked() {
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> q_;
    std::size_t cap_;
    bool closed_ = false;
};

}  // namespace wexa_base::rt
