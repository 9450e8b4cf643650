/*
 * Checks the sync loop, which polls the home in rounds, backs off after failures and emits events
 * and the network state to the app. The first tests cover its timing functions alone. ScriptedLoop
 * then runs the real loop with a Driver whose rounds, clock and waits are replaced, and the
 * results are read from what RecordingApp collected. A loop lives only as long as state.sync_gen
 * keeps the value it started with, so tests end one by raising that counter. Later tests use
 * threads to cover a restarted loop and the wake-ups that cut a back-off short.
 */
#include "app/src/push/sync_driver.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wexa_app_lib::sync {
namespace {

TEST(SyncDriver, BackoffDoublesUpToAMinute) {
    const std::uint64_t want[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
    // The argument counts failures from 1, so failure n waits 2^(n-1) seconds: the sixth gives 32,
    // and the seventh would give 64 but is held at 60.
    for (std::uint64_t i = 0; i < std::size(want); ++i) EXPECT_EQ(backoff_seconds(i + 1), want[i]) << i + 1;
    // The cap must also hold where doubling this often would no longer fit in 64 bits.
    EXPECT_EQ(backoff_seconds(1000), 60u);
}

// Texts waiting in the outbox: the home is probed every 2 s, whatever the back-off reached, so they
// go within a few seconds of its return; never faster than the back-off's first second.
TEST(SyncDriver, AWaitingOutboxProbesEveryTwoSeconds) {
    // The wait is the smaller of the back-off and 2 s, so only the first failure, at 1 s, falls
    // below the probe interval.
    const std::uint64_t want[] = {1, 2, 2, 2, 2, 2, 2};
    for (std::uint64_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(retry_seconds(i + 1, true), want[i]) << i + 1;
        EXPECT_EQ(retry_seconds(i + 1, false), backoff_seconds(i + 1)) << i + 1;
    }
    EXPECT_EQ(retry_seconds(1000, true), kOutboxProbeSeconds);
}

TEST(SyncDriver, LinkProgressPollsFastForTwoMinutes) {
    // Holds the time, in seconds, until which polls stay short; zero means no such window is open.
    std::atomic<std::uint64_t> fast{0};
    const std::uint64_t t0 = 1'700'000'000;
    EXPECT_EQ(poll_wait(fast, t0), 50u);
    on_link_progress(fast, 10, 10, t0);  // done: no window
    EXPECT_EQ(fast.load(), 0u);
    on_link_progress(fast, 3, 10, t0);
    EXPECT_EQ(poll_wait(fast, t0), 2u);
    EXPECT_EQ(poll_wait(fast, t0 + 119), 2u);
    // The end is exclusive: at t0 + 119 the wait is still 2, and at t0 + 120 it is 50 again.
    EXPECT_EQ(poll_wait(fast, t0 + 120), 50u);
    // This stamp alone would end the window at t0 + 60; the later end already stored is kept.
    on_link_progress(fast, 4, 10, t0 - 60);  // an older stamp never shortens the window
    EXPECT_EQ(fast.load(), t0 + 120);
    // Finishing closes the window at once: at t0 it would otherwise have had 120 s left.
    on_link_done(fast);
    EXPECT_EQ(poll_wait(fast, t0), 50u);
}

}  // namespace
}  // namespace wexa_app_lib::sync

#include <deque>
#include <future>
#include <thread>

#include "app/src/calls/calls.hpp"
#include "app/src/startup.hpp"
#include "app/tests/app_fixture.hpp"
#include "wexa-base/src/json.hpp"

namespace wexa_app_lib::sync {
namespace {

using wexa_client::UiEvent;
using Round = wexa_client::Result<Events>;

Round failed(std::string text) {
    return wexa_base::fail(wexa_client::Error(wexa_client::Error::Network{std::move(text)}));
}

// A loop whose rounds follow a script; when the script runs out the loop's generation is retired.
struct ScriptedLoop {
    // Declared first and so destroyed last, after the state that holds the client opened in this
    // directory.
    testing::TempDir dir;
    AppState state;
    std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>();
    std::deque<Round> script;
    // The wait handed to each round, and the seconds of each back-off, in the order the loop asked
    // for them.
    std::vector<std::uint64_t> waits, backoffs;
    std::uint64_t now = 1'700'000'000;
    Driver driver;

    ScriptedLoop() {
        // The driver's functions capture this object, so it must not be copied or moved once
        // built.
        driver.round = [this](const wexa_client::Client&, std::uint64_t wait) -> Round {
            waits.push_back(wait);
            now += 1;
            if (script.empty()) {
                // Raising the generation during the round makes the loop drop that round's result
                // and stop. Its wait is still recorded, so waits has one entry more than the
                // script, but no "online" follows from it.
                state.sync_gen.fetch_add(1);
                return Events{};
            }
            Round r = std::move(script.front());
            script.pop_front();
            return r;
        };
        // Records the time and returns at once, so the scripted back-offs take no real time.
        driver.back_off = [this](std::uint64_t s, Notifier&) { backoffs.push_back(s); };
        driver.now_s = [this] { return now; };
        driver.calls_tick = [](const wexa_client::Client&) { return Events{}; };
    }
    void run() {
        auto client = testing::open_client(dir.path, "http://127.0.0.1:9", {}, false);
        state.slot = client;
        // Runs on the test's own thread and returns only when the generation changes, so a script
        // has to run out or a test has to retire the loop itself.
        sync::run(app, state, client, state.sync_gen.load(), driver);
    }
    std::vector<std::string> net() const {
        std::vector<std::string> out;
        for (const auto& p : app->payloads(kNetEvent))
            out.push_back(nlohmann::json::parse(p).get<std::string>());
        return out;
    }
};

TEST(SyncLoop, FailedRoundsBackOffAndAGoodOneResets) {
    ScriptedLoop loop;
    for (int i = 0; i < 8; ++i) loop.script.push_back(failed("connection refused"));
    loop.script.push_back(Events{});
    loop.script.push_back(failed("timed out"));
    loop.run();
    // The eighth failure is still held at 60; the good round in between resets the count, so the
    // last failure starts again at 1.
    EXPECT_EQ(loop.backoffs, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 60, 60, 1}));
    auto net = loop.net();
    // Eight failures, one good round and one more failure; the retired round adds nothing.
    ASSERT_EQ(net.size(), 10u);
    // Each names the wait before the next round, which the page counts down.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(net[i], "offline: network: connection refused · next try in " +
                              std::to_string(loop.backoffs[static_cast<std::size_t>(i)]) + " s");
    EXPECT_EQ(net[8], "online");
    EXPECT_EQ(net[9], "offline: network: timed out · next try in 1 s");
    // An empty batch says "online" and sends no events.
    EXPECT_TRUE(loop.app->payloads(kEventsEvent).empty());
}

TEST(SyncLoop, LinkProgressShortensThePollForTwoMinutes) {
    ScriptedLoop loop;
    loop.script.push_back(Events{UiEvent{UiEvent::LinkProgress{"d", 10, 10}}});  // done: no window
    loop.script.push_back(Events{UiEvent{UiEvent::LinkProgress{"d", 3, 10}}});
    loop.script.push_back(Events{});
    loop.script.push_back(Events{UiEvent{UiEvent::LinkDone{"d"}}});
    loop.script.push_back(Events{});
    loop.run();
    // Rounds 1 and 2 wait 50, since 10 of 10 opens no window. Round 2 brings 3 of 10, so rounds 3
    // and 4 wait 2. Round 4 brings LinkDone, so round 5 waits 50 again, as does the retiring
    // sixth.
    EXPECT_EQ(loop.waits, (std::vector<std::uint64_t>{50, 50, 2, 2, 50, 50}));

    // Without news the window closes 120 s after the progress event.
    ScriptedLoop later;
    later.script.push_back(Events{UiEvent{UiEvent::LinkProgress{"d", 3, 10}}});
    later.script.push_back(Events{});
    later.driver.now_s = [&later] { return later.now; };
    // Copied before it is replaced, because the new function calls the scripted one.
    auto round = later.driver.round;
    later.driver.round = [&later, round](const wexa_client::Client& c, std::uint64_t wait) {
        auto r = round(c, wait);
        // Jumps the clock past the 120 s window after the second round, so the third waits 50
        // without any LinkDone.
        if (later.waits.size() == 2) later.now += 200;
        return r;
    };
    later.run();
    EXPECT_EQ(later.waits, (std::vector<std::uint64_t>{50, 2, 50}));
}

TEST(SyncLoop, BatchesGoOutWholeInOrderAndScrubbed) {
    ScriptedLoop loop;
    wexa_client::Message m;
    m.id = "m1";
    m.att = wexa_client::attachments::Attachment{};
    m.att->key = "secret-key";
    wexa_client::calls::CallInfo ringing;
    ringing.state = wexa_client::calls::CallState::ringing;
    Events batch{UiEvent{UiEvent::Message{"c1", m}}, UiEvent{UiEvent::Call{ringing}},
                 UiEvent{UiEvent::Conversation{"c1"}}, UiEvent{UiEvent::Call{ringing}}};
    loop.script.push_back(batch);
    loop.script.push_back(Events{});
    // Adds one event to each good round, so even the second, empty round emits a payload.
    loop.driver.calls_tick = [](const wexa_client::Client&) { return Events{UiEvent{UiEvent::Saved{}}}; };
    loop.run();
    auto events = loop.app->payloads(kEventsEvent);
    // Each good round carries the call tick's events at its end.
    ASSERT_EQ(events.size(), 2u);
    auto first = wexa_base::json::read<Events>(events[0]);
    ASSERT_TRUE(first) << events[0];
    // The four events of the batch plus the one from the call tick, all in one payload.
    ASSERT_EQ(first->size(), 5u);
    auto expected = batch;
    // The batch still has its key, because the script took a copy; clearing it here makes it the
    // only difference expected in what was sent.
    std::get<UiEvent::Message>(expected[0].value).message.att->key.clear();
    expected.push_back(UiEvent{UiEvent::Saved{}});
    EXPECT_EQ(*first, expected);
    EXPECT_EQ(events[0].find("secret-key"), std::string::npos);
    // The batch holds two ringing calls, yet the app is raised only once.
    EXPECT_EQ(loop.app->raised(), 1);
    EXPECT_EQ(loop.net(), (std::vector<std::string>{"online", "online"}));
}

TEST(SyncLoop, PausedWaitsIdleOnlyWhileNoCallRingsOrRuns) {
    ScriptedLoop loop;
    loop.state.paused.store(true);
    // These flags are global, so values left by another test would change when this loop idles.
    calls::RINGING.store(false);
    calls::IN_CALL.store(false);
    wexa_client::calls::CallInfo ended;
    ended.state = wexa_client::calls::CallState::ended;
    // Each round ends the call, which opens the gate again.
    loop.script.push_back(Events{UiEvent{UiEvent::Call{ended}}});
    loop.script.push_back(Events{UiEvent{UiEvent::Call{ended}}});
    std::vector<std::size_t> idle_after;  // rounds run before each idle wait
    // Each idle wait opens the gate in another way: first a ringing call, then a running one, and
    // at last the loop is retired, so that wait is followed by no round.
    loop.driver.idle_wait = [&](Notifier&) {
        idle_after.push_back(loop.waits.size());
        if (idle_after.size() == 1)
            calls::RINGING.store(true);
        else if (idle_after.size() == 2)
            calls::IN_CALL.store(true);
        else
            loop.state.sync_gen.fetch_add(1);
    };
    EXPECT_TRUE(idle(loop.state));
    loop.run();
    // The loop idles before any round and again after each one, because each round's ended call
    // clears the flag that had let it through.
    EXPECT_EQ(idle_after, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(loop.waits.size(), 2u);
    EXPECT_FALSE(calls::RINGING.load());
    EXPECT_FALSE(calls::IN_CALL.load());
    loop.state.paused.store(false);
    EXPECT_FALSE(idle(loop.state));
}

TEST(SyncLoop, StartingAgainLeavesOnlyTheNewLoopRunning) {
    testing::TempDir dir;
    AppState state;
    auto app = std::make_shared<testing::RecordingApp>();
    auto client = testing::open_client(dir.path, "http://127.0.0.1:9", {}, false);

    // The loops run on their own threads and use these locals by reference, so the test must wait
    // for both ended signals before it returns.
    std::promise<void> first_in_round, release_first, first_ended, second_ended;
    std::atomic<int> first_rounds{0}, second_rounds{0};
    auto first = std::make_shared<Driver>();
    first->round = [&](const wexa_client::Client&, std::uint64_t) -> Round {
        // Only the first round signals and blocks; a promise can be set just once.
        if (first_rounds++ == 0) {
            first_in_round.set_value();
            release_first.get_future().wait();
        }
        return Events{UiEvent{UiEvent::Conversation{"late"}}};
    };
    first->ended = [&] { first_ended.set_value(); };
    auto second = std::make_shared<Driver>();
    second->round = [&](const wexa_client::Client&, std::uint64_t) -> Round {
        if (++second_rounds == 3) state.sync_gen.fetch_add(1);  // like a sign-out
        return Events{};
    };
    second->back_off = [](std::uint64_t, Notifier&) {};
    second->ended = [&] { second_ended.set_value(); };

    start_sync(app, state, client, first);
    // The second loop starts only when the first is inside its round, so that round is certain to
    // be overtaken.
    first_in_round.get_future().wait();
    start_sync(app, state, client, second);
    second_ended.get_future().wait();
    // Released only after the second loop has ended, so the late result arrives when its
    // generation is long out of date.
    release_first.set_value();
    first_ended.get_future().wait();
    EXPECT_EQ(first_rounds.load(), 1);
    EXPECT_EQ(second_rounds.load(), 3);
    // The superseded loop's round ended in silence.
    for (const auto& p : app->payloads(kEventsEvent)) EXPECT_EQ(p.find("late"), std::string::npos);
    // Both come from the second loop's first two rounds; its third retired the loop and stayed
    // silent.
    EXPECT_EQ(app->payloads(kNetEvent).size(), 2u);
}

}  // namespace
}  // namespace wexa_app_lib::sync

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>

namespace wexa_app_lib::sync {
namespace {

// The home is down for three rounds. Each back-off waits for its time or for a wake-up, and the time
// here is hours: only a wake-up can end it within the test's 5 s.
TEST(SyncLoop, AnOutageEndsAtTheNetworksReturnOrTheFirstSuccessfulRequest) {
    ScriptedLoop loop;
    for (int i = 0; i < 3; ++i) loop.script.push_back(failed("connection refused"));
    std::mutex mu;
    std::condition_variable cv;
    std::size_t entered = 0;
    std::vector<bool> woken;
    // The count rises under the lock, but the lock is released before the wait, or the test thread
    // could not look at the count. A wake-up may arrive between the two, so the Notifier has to
    // keep it.
    loop.driver.back_off = [&](std::uint64_t s, Notifier& wake) {
        {
            std::lock_guard l(mu);
            loop.backoffs.push_back(s);
            ++entered;
        }
        cv.notify_all();
        bool w = wake.wait_for(std::chrono::hours(s));
        std::lock_guard l(mu);
        woken.push_back(w);
    };
    // Waits up to 30 s for the n-th back-off to begin. The exact comparison works because the loop
    // cannot reach the next one until the test wakes it.
    auto backing_off = [&](std::size_t n) {
        std::unique_lock l(mu);
        return cv.wait_for(l, std::chrono::seconds(30), [&] { return entered == n; });
    };
    // The desktop's monitor, told of a change by the test alone.
    GNetworkMonitor* monitor = g_network_monitor_get_default();
    const auto watching = watch_network(loop.state, monitor);
    std::thread t([&] { loop.run(); });

    ASSERT_TRUE(backing_off(1));
    network_changed(loop.state, false);  // a network going away wakes nobody
    // Emitting the signal runs the handler on this thread, as a real change reported by the
    // monitor would.
    g_signal_emit_by_name(monitor, "network-changed", TRUE);
    ASSERT_TRUE(backing_off(2)) << "the network's return did not start the next round";

    // A command reached the home: "online" at once, then the next round.
    home_reached(loop.app, loop.state);
    ASSERT_TRUE(backing_off(3)) << "a successful request did not start the next round";
    // Wakes the third back-off. The script is then empty, so the next round retires the loop and
    // the join returns.
    home_reached(loop.app, loop.state);
    t.join();
    // The default monitor outlives this test, while the handler was set up with its state, so it
    // must be disconnected before that state is gone.
    g_signal_handler_disconnect(monitor, watching);

    EXPECT_EQ(loop.backoffs, (std::vector<std::uint64_t>{1, 2, 4}));  // the back-off itself is kept
    EXPECT_EQ(woken, (std::vector<bool>{true, true, true}));
    // "online" comes from the requests themselves: no round succeeded.
    const auto off = [](int s) {
        return "offline: network: connection refused · next try in " + std::to_string(s) + " s";
    };
    // The network's return only starts a round, so no "online" stands between the first two
    // failures; each home_reached call adds one at once.
    EXPECT_EQ(loop.net(), (std::vector<std::string>{off(1), off(2), "online", off(4), "online"}));
    EXPECT_FALSE(loop.state.offline.load());
}

TEST(SyncDriver, IdlePollEndsByTheNextDueRecord) {
    const std::uint64_t now = 1'790'000'000'000ULL;
    EXPECT_EQ(until_due(50, std::nullopt, now), 50u);
    EXPECT_EQ(until_due(50, now + 60'000, now), 50u);
    // Due times are in milliseconds and the wait in seconds, rounded up: 10001 ms gives 11, so the
    // poll does not end before the record is due.
    EXPECT_EQ(until_due(50, now + 10'001, now), 11u);
    // A record can only shorten the wait, so 2 s stays 2 s; one that is due now gives no wait at
    // all.
    EXPECT_EQ(until_due(2, now + 10'000, now), 2u);
    EXPECT_EQ(until_due(50, now, now), 0u);
}

}  // namespace
}  // namespace wexa_app_lib::sync
