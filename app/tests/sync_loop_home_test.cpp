// The sync loop with the client's own rounds against the test home: what one device sends reaches
// the other's page as an event batch, a failing inbox takes the loop offline and the next good
// round back online.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/src/push/sync_driver.hpp"
#include "app/tests/app_fixture.hpp"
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
    std::atomic<bool> ended{false};
    bool started = false;

    void SetUp() override {
        HomeClients::SetUp();
        // The real rounds; only the back-off is the test's, and it does not wait.
        driver->back_off = [this](std::uint64_t seconds, Notifier&) {
            std::lock_guard l(mu);
            backoffs.push_back(seconds);
        };
        driver->ended = [this] { ended = true; };
    }
    void TearDown() override {
        // A loop still running holds the state: end it (a stopped home wakes its long poll) first.
        state.sync_gen.fetch_add(1);
        if (started) {
            server().stop();
            EXPECT_TRUE(eventually([&] { return ended.load(); }));
        }
        HomeClients::TearDown();
    }
    void start(const wexa_client::Client& client) {
        started = true;
        start_sync(app, state, client, driver);
    }

    // Waits (bounded) for what the loop does over loopback.
    template <class F>
    bool eventually(F done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    bool batch_with(const std::string& text) {
        for (const auto& p : app->payloads(sync::kEventsEvent))
            if (p.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> net() { return app->payloads(sync::kNetEvent); }
    bool polling() { return server().waiting_polls() == 1; }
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
    ASSERT_TRUE(eventually([&] { return batch_with("hello bob"); }));
    ASSERT_FALSE(net().empty());
    for (const auto& n : net()) EXPECT_EQ(n, R"("online")");

    // The inbox fails once, at the round after the one the next text wakes.
    ASSERT_TRUE(eventually([&] { return polling(); }));
    server().set_fault("GET /v1/inbox", Fault{.status = 503, .times = 1});
    send("second");
    ASSERT_TRUE(eventually([&] { return !net().empty() && net().back().starts_with(R"("offline: )"); }));
    const std::string offline = net().back();
    EXPECT_NE(offline.find("503"), std::string::npos) << offline;
    EXPECT_TRUE(batch_with("second"));
    {
        std::lock_guard l(mu);
        EXPECT_EQ(backoffs, std::vector<std::uint64_t>{1});
    }

    // The next round is good again: online, with the text it brings.
    const std::size_t before = net().size();
    ASSERT_TRUE(eventually([&] { return polling(); }));
    send("third");
    ASSERT_TRUE(eventually([&] { return batch_with("third"); }));
    auto after = net();
    ASSERT_GT(after.size(), before);
    EXPECT_EQ(after[before], R"("online")");
    EXPECT_EQ(after.back(), R"("online")");

    // Signed out meanwhile: the round under way ends the loop without a word.
    ASSERT_TRUE(eventually([&] { return polling(); }));
    const std::size_t emitted = app->emitted().size();
    state.sync_gen.fetch_add(1);
    send("after sign-out");
    ASSERT_TRUE(eventually([&] { return ended.load(); }));
    EXPECT_EQ(app->emitted().size(), emitted);
    {
        std::lock_guard l(mu);
        EXPECT_EQ(backoffs.size(), 1u);
    }
}

}  // namespace
}  // namespace wexa_app_lib
