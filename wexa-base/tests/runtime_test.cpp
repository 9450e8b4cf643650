/*
 * Exercises the locks, job pools, clocks, wake-ups, channels and parallel loop of the runtime with
 * real threads. Where a check depends on another thread being blocked, the test first waits for a
 * visible count, such as queued lockers or registered sleepers, and only then releases the lock or
 * moves the time. Waits on futures allow ten seconds, so that a slow machine does not decide the
 * result.
 */
#include "wexa-base/src/runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace wexa_base::rt;
using namespace std::chrono_literals;

namespace {

// Polls up to 20000 times with 500 microseconds between tries, so it gives up after ten seconds at
// the earliest. The predicate runs on the calling thread and must be safe to call while other
// threads work.
template <class Pred>
bool eventually(Pred p) {
    for (int i = 0; i < 20000; ++i) {
        if (p()) return true;
        std::this_thread::sleep_for(500us);
    }
    return false;
}

}  // namespace

TEST(FairMutex, ServesWaitersInArrivalOrder) {
    FairMutex m;
    std::mutex order_mu;
    std::vector<int> order;
    // Held from the start so that all eight threads pile up behind it. queued() counts the holder
    // as well: once thread 0 waits it is 2, hence i + 2 below.
    m.lock();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            m.lock();
            {
                std::lock_guard l(order_mu);
                order.push_back(i);
            }
            m.unlock();
        });
        // The next waiter arrives only after this one queued.
        ASSERT_TRUE(eventually([&] { return m.queued() == static_cast<std::uint64_t>(i) + 2; }));
    }
    m.unlock();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    // With all waiters served the lock is free again, and a second try fails because the first one
    // now holds it.
    EXPECT_TRUE(m.try_lock());
    EXPECT_FALSE(m.try_lock());
    m.unlock();
}

TEST(JobPool, LockWaitersDoNotStarveLockFreeJobs) {
    constexpr unsigned kThreads = 2;
    JobPool pool("test", kThreads, 16);
    FairMutex client_lock;
    client_lock.lock();
    std::atomic<int> locked_jobs{0};
    // One job more than the pool's two threads, and each blocks on the lock held here.
    for (unsigned i = 0; i < kThreads + 1; ++i) {
        pool.submit([&] {
            std::lock_guard g(client_lock);
            ++locked_jobs;
        });
    }
    // The holder and three blocked jobs make 4. Three jobs can only be blocked at once if the pool
    // runs more threads than the two it was given.
    ASSERT_TRUE(eventually([&] { return client_lock.queued() == kThreads + 2; }));
    std::promise<void> poll_ran;
    // Needs no lock, so it must run although the earlier jobs are all still stuck.
    pool.submit([&] { poll_ran.set_value(); });
    EXPECT_EQ(poll_ran.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(locked_jobs.load(), 0);
    client_lock.unlock();
    ASSERT_TRUE(eventually([&] { return locked_jobs.load() == static_cast<int>(kThreads) + 1; }));
}

TEST(JobPool, ShutdownRunsQueuedJobs) {
    std::atomic<int> ran{0};
    {
        // The inner block destroys the pool before the count is read. One thread cannot be
        // expected to have finished 50 jobs by then, so the destructor has to run those left over.
        JobPool pool("drain", 1);
        for (int i = 0; i < 50; ++i) pool.submit([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 50);
}

TEST(ManualClock, SleepEndsWhenTimeReachesDeadline) {
    ManualClock clk(1000);
    CancelToken never;
    std::atomic<bool> woke{false};
    std::thread t([&] {
        EXPECT_TRUE(clk.sleep_ms(500, never));
        woke = true;
    });
    // The deadline is set when the sleep begins, so time may move only once the sleeper is
    // registered. It then sleeps from 1000 to 1500: 499 ms leaves it one short, and the next one
    // wakes it.
    ASSERT_TRUE(clk.wait_for_sleepers(1));
    clk.advance_ms(499);
    EXPECT_FALSE(woke.load());
    clk.advance_ms(1);
    t.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(clk.now_ms(), 1500u);
    // Whole seconds are rounded down: 1500 ms is 1 s.
    EXPECT_EQ(clk.now_s(), 1u);
}

TEST(Sleep, CancelWakesSleepersOfBothClocks) {
    ManualClock manual;
    SystemClock system;
    for (Clock* clk : {static_cast<Clock*>(&manual), static_cast<Clock*>(&system)}) {
        CancelToken cancel;
        auto f = std::async(std::launch::async, [&] { return clk->sleep_ms(3'600'000, cancel); });
        // Only the manual clock can tell that its sleeper has arrived. For the system clock the
        // cancel may come before the sleep starts, which gives the same false result.
        if (clk == &manual) {
            ASSERT_TRUE(manual.wait_for_sleepers(1));
        }
        cancel.cancel();
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(f.get());
        // An already cancelled token returns at once.
        EXPECT_FALSE(clk->sleep_ms(3'600'000, cancel));
    }
    CancelToken idle;
    EXPECT_TRUE(system.sleep_ms(1, idle));
}

TEST(Clock, ProcessClockCanBeReplaced) {
    ManualClock manual(42'000);
    set_clock(&manual);
    EXPECT_EQ(process_clock().now_ms(), 42'000u);
    // Null brings back the real clock. This must happen before the test ends, since the
    // replacement lives on its stack.
    set_clock(nullptr);
    EXPECT_GT(process_clock().now_ms(), 1'600'000'000'000u);
}

TEST(Notifier, HoldsOnePermit) {
    Notifier n;
    CancelToken never;
    n.notify();
    // The second call adds nothing while a permit is already held, so one wait succeeds and the
    // next times out.
    n.notify();
    EXPECT_TRUE(n.wait(never, 0ms));
    EXPECT_FALSE(n.wait(never, 1ms));

    auto waiter = std::async(std::launch::async, [&] { return n.wait(never); });
    // May run before the waiter has begun to wait; the stored permit makes either order work.
    n.notify();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());

    CancelToken cancel;
    auto cancelled = std::async(std::launch::async, [&] { return n.wait(cancel); });
    cancel.cancel();
    ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(cancelled.get());
}

TEST(Channel, DeliversInOrderAndDrainsAfterClose) {
    Channel<int> ch(2);
    EXPECT_TRUE(ch.send(1));
    EXPECT_TRUE(ch.send(2));
    EXPECT_FALSE(ch.send(3));  // full
    ch.close();
    EXPECT_FALSE(ch.send(4));
    // Closing refuses new items but keeps the two already accepted; nullopt comes only once they
    // are taken.
    EXPECT_EQ(ch.recv(), 1);
    EXPECT_EQ(ch.recv(), 2);
    EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(ParallelFor, RunsEveryItemOnce) {
    for (std::size_t n : {0u, 1u, 2u, 1000u}) {
        std::vector<std::atomic<int>> runs(n);
        parallel_for(n, [&](std::size_t i) { ++runs[i]; });
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << "n " << n << " item " << i;
    }
}

// With every compute thread held, the caller still finishes the work alone; calls from inside compute
// jobs finish too, though the pool they would wait on is full.
TEST(ParallelFor, NeverWaitsOnQueuedJobs) {
    JobPool& pool = compute();
    const unsigned threads = pool.thread_count();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<unsigned> held{0};
    for (unsigned i = 0; i < threads; ++i) {
        // Each job takes its own copy of the shared future, while the counter is captured by
        // reference.
        pool.submit([&, released] {
            ++held;
            released.wait();
        });
    }
    ASSERT_TRUE(eventually([&] { return held.load() == threads; }));
    std::atomic<int> sum{0};
    auto alone = std::async(std::launch::async, [&] { parallel_for(100, [&](std::size_t) { ++sum; }); });
    EXPECT_EQ(alone.wait_for(10s), std::future_status::ready);
    release.set_value();
    alone.get();
    EXPECT_EQ(sum.load(), 100);

    std::atomic<unsigned> nested{0};
    // One outer job more than there are threads, so the loops inside them compete for a pool that
    // is fully taken.
    std::vector<std::promise<void>> done(threads + 1);
    for (auto& d : done) {
        pool.submit([&] {
            parallel_for(50, [&](std::size_t) { ++nested; });
            d.set_value();
        });
    }
    for (auto& d : done) EXPECT_EQ(d.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(nested.load(), 50 * (threads + 1));
}

TEST(ParallelFor, RethrowsAfterTheOtherItemsRan) {
    std::atomic<int> ran{0};
    EXPECT_THROW(parallel_for(64,
                              [&](std::size_t i) {
                                  // Counted before the throw, so item 7 is included in the 64.
                                  ++ran;
                                  if (i == 7) throw std::runtime_error("item 7");
                              }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 64);
}
