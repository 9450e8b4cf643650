// The sync loop with the client's own rounds against the test home: what one device sends reaches
// the other's page as an event batch, a failing inbox takes the loop offline and the next good
// round back online.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "app/src/push/sync_driver.hpp"
#include "app/src/session.hpp"
#include "app/tests/app_fixture.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/tests/home_clients.hpp"

namespace wexa_app_lib {
namespace {

using wexa_home::Fault;

struct SyncLoopHome : wexa_client::testing::HomeClients {
    AppState state;
    std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>();
    std::shared_ptr<sync::Driver> driver = std::make_shared<sync::Driver>();
    std::mutex mu;
    std::vector<std::uint64_t> backoffs;
    std::condition_variable changed;  // a back-off or the loop's end
    bool ended = false;
    bool started = false;
    // While set, a back-off of a test that waits for it waits until the home is back.
    bool away = false;
    std::condition_variable home_back;

    void SetUp() override {
        HomeClients::SetUp();
        // The real rounds; only the back-off is the test's, and it does not wait.
        driver->back_off = [this](std::uint64_t seconds, Notifier&) {
            {
                std::lock_guard l(mu);
                backoffs.push_back(seconds);
            }
            changed.notify_all();
        };
        driver->ended = [this] {
            {
                std::lock_guard l(mu);
                ended = true;
            }
            changed.notify_all();
        };
    }
    void TearDown() override {
        // A loop still running holds the state: end it (a stopped home wakes its long poll) first.
        state.sync_gen.fetch_add(1);
        if (started) {
            server().stop();
            EXPECT_TRUE(becomes([&] { return ended; }));
        }
        HomeClients::TearDown();
    }
    void start(const wexa_client::Client& client) {
        started = true;
        start_sync(app, state, client, driver);
    }

    static constexpr std::chrono::seconds kBound{30};
    // Waits (bounded) until `done` holds under `mu`, woken by each back-off and the loop's end.
    template <class F>
    bool becomes(F done) {
        std::unique_lock l(mu);
        return changed.wait_for(l, kBound, done);
    }
    // Whether a batch with `text` reaches the page within `bound` (none: whether one did).
    bool batch_with(const std::string& text, std::chrono::milliseconds bound = kBound) {
        return app->wait_for(
            sync::kEventsEvent, [&](const std::string& p) { return p.find(text) != std::string::npos; },
            bound);
    }
    std::vector<std::string> net() { return app->payloads(sync::kNetEvent); }
    // Whether the loop's device comes to wait in the home's long poll: the home's count has nobody to
    // wake, so it is looked at.
    bool polling() {
        const auto until = std::chrono::steady_clock::now() + kBound;
        while (server().waiting_polls() != 1) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

TEST_F(SyncLoopHome, TextsArriveAsBatchesAndAFailingInboxGoesOfflineUntilTheNextGoodRound) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    auto conv = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    auto send = [&](const std::string& text) {
        auto s = c[0].send_message(*conv, text, std::nullopt);
        ASSERT_TRUE(s.ok()) << s.error().to_string();
    };
    send("hello bob");

    start(c[1]);
    ASSERT_TRUE(batch_with("hello bob"));
    ASSERT_FALSE(net().empty());
    for (const auto& n : net()) EXPECT_EQ(n, R"("online")");

    // The inbox fails once, at the round after the one the next text wakes.
    ASSERT_TRUE(polling());
    server().set_fault("GET /v1/inbox", Fault{.status = 503, .times = 1});
    send("second");
    // The round after the failure polls without waiting, so "online" may follow at once.
    auto offline_of = [&] {
        for (const auto& n : net())
            if (n.starts_with(R"("offline: )")) return n;
        return std::string();
    };
    ASSERT_TRUE(
        app->wait_for(sync::kNetEvent, [](const std::string& n) { return n.starts_with(R"("offline: )"); }));
    const std::string offline = offline_of();
    EXPECT_NE(offline.find("503"), std::string::npos) << offline;
    EXPECT_TRUE(batch_with("second", std::chrono::milliseconds(0))) << "the text came in the round before";
    // The back-off follows the word.
    ASSERT_TRUE(becomes([&] { return !backoffs.empty(); }));
    {
        std::lock_guard l(mu);
        EXPECT_EQ(backoffs, std::vector<std::uint64_t>{1});
    }

    // The next round is good again: online, with the text it brings.
    const std::size_t before = net().size();
    ASSERT_TRUE(polling());
    send("third");
    ASSERT_TRUE(batch_with("third"));
    auto after = net();
    ASSERT_GT(after.size(), before);
    EXPECT_EQ(after[before], R"("online")");
    EXPECT_EQ(after.back(), R"("online")");

    // Signed out meanwhile: the round under way ends the loop without a word.
    ASSERT_TRUE(polling());
    const std::size_t emitted = app->emitted().size();
    state.sync_gen.fetch_add(1);
    send("after sign-out");
    ASSERT_TRUE(becomes([&] { return ended; }));
    EXPECT_EQ(app->emitted().size(), emitted);
    {
        std::lock_guard l(mu);
        EXPECT_EQ(backoffs.size(), 1u);
    }
}

// The home goes away with a text queued and a read mark waiting, and comes back: the round after the
// back-off sends both, long before a whole poll could end, and nobody presses "Retry now".
TEST_F(SyncLoopHome, AfterAnOutageQueuedTextsAndReadMarksGoWithoutWaitingForAPoll) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    auto conv = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    ASSERT_TRUE(c[1].sync(0).ok());
    for (const auto& x : c) ASSERT_TRUE(x.set_receipt_settings(true, true).ok());
    auto hi = c[1].send_message(*conv, "hi alice", std::nullopt);
    ASSERT_TRUE(hi.ok()) << hi.error().to_string();

    // The back-off waits only for the test to bring the home back.
    away = true;
    driver->back_off = [this](std::uint64_t seconds, Notifier&) {
        std::unique_lock l(mu);
        backoffs.push_back(seconds);
        changed.notify_all();
        home_back.wait_for(l, std::chrono::seconds(30), [this] { return !away; });
    };
    start(c[0]);
    ASSERT_TRUE(batch_with("hi alice"));
    ASSERT_TRUE(polling());

    for (const char* route : {"GET /v1/inbox", "POST /v1/send", "POST /v1/sealed/send"})
        server().set_fault(route, Fault{.status = 503});
    auto queued = c[0].send_message(*conv, "while away", std::nullopt);
    ASSERT_FALSE(queued.ok());
    EXPECT_TRUE(queued.error().is<wexa_client::Error::Queued>()) << queued.error().to_string();
    ASSERT_TRUE(c[0].mark_read(*conv).ok());
    // The queued text ends the waiting poll; the next one finds the home gone.
    ASSERT_TRUE(becomes([&] { return !backoffs.empty(); }));

    server().clear_faults();
    {
        std::lock_guard l(mu);
        away = false;
    }
    home_back.notify_all();
    // Bob's own long polls wake with what reaches him.
    auto at_bob = [&] {
        if (!c[1].sync(5).ok()) return false;
        auto in = c[1].lock();
        const auto* mark = in->find_message(*conv, hi->id);
        bool text = false;
        for (const auto& m : in->messages[*conv]) text = text || m.body == "while away";
        return text && mark && mark->read_by.contains("alice@wexa.test");
    };
    // Well inside one 50 s poll.
    const auto until = std::chrono::steady_clock::now() + kBound;
    bool arrived = false;
    while (!arrived && std::chrono::steady_clock::now() < until) arrived = at_bob();
    ASSERT_TRUE(arrived);
    EXPECT_TRUE(c[0].outbox_list().empty());
    std::lock_guard l(mu);
    EXPECT_EQ(backoffs, std::vector<std::uint64_t>{1});
}

// Closing the window while the home holds the long poll: the poll is cut, the loop ends and the last
// save is made, all within the exit's bound.
TEST_F(SyncLoopHome, AnEndingSessionCutsTheLongPollAndSavesOnce) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    state.slot = c[0];
    start(c[0]);
    ASSERT_TRUE(polling());
    (void)end_session(state, std::chrono::seconds(1));
    EXPECT_TRUE(c[0].lock()->closed);
    EXPECT_EQ(c[0].lock()->compact().error().to_string(), "not signed in");
    // The home still holds the poll; only the cut ends the loop.
    EXPECT_TRUE(becomes([&] { return ended; }));
}

}  // namespace
}  // namespace wexa_app_lib
