// A text scheduled or a reminder set while the inbox long poll waits ends that poll, so the round
// after it runs on time; the home and clients share one manual clock, so a poll the fix misses would
// wait until the test advances it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "wexa-client/src/net/poll_wake.hpp"
#include "wexa-client/src/records/later/records.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/tests/clocked_home.hpp"

namespace wexa_client::testing {
namespace {

using net::PollWake;
using namespace std::chrono_literals;

TEST(PollWakeRules, ARingEndsOnlyPollsThatWouldEndLater) {
    struct Case {
        std::uint64_t ends, at;
        bool cut;
    };
    for (auto [ends, at, cut] : {Case{60'000, 10'000, true}, Case{60'000, 57'999, true},
                                 Case{60'000, 58'000, false}, Case{60'000, 90'000, false}}) {
        // A poll already waiting, and one that starts after the ring came while none waited.
        {
            PollWake poll("rules@wexa.test/a", ends);
            PollWake::ring("other@wexa.test/a", at);
            EXPECT_FALSE(poll.cut());
            PollWake::ring("rules@wexa.test/a", at);
            EXPECT_EQ(poll.cut(), cut) << ends << " " << at;
        }
        PollWake::ring("rules@wexa.test/b", at);
        PollWake::ring("rules@wexa.test/b", at + 100'000);  // the earliest counts
        PollWake late("rules@wexa.test/b", ends);
        EXPECT_EQ(late.cut(), cut) << ends << " " << at;
    }
    // A ring is measured against one poll only; the ones after reckon their waits themselves.
    PollWake::ring("rules@wexa.test/c", 1'000);
    { PollWake first("rules@wexa.test/c", 60'000); }
    PollWake second("rules@wexa.test/c", 60'000);
    EXPECT_FALSE(second.cut());
}

TEST(PollWakeRules, OnlyTheThreadsOwnPollIsCurrent) {
    EXPECT_EQ(PollWake::current(), nullptr);
    {
        PollWake poll("current@wexa.test/a", 60'000);
        ASSERT_NE(PollWake::current(), nullptr);
        EXPECT_EQ(std::async(std::launch::async, [] { return PollWake::current(); }).get(), nullptr);
        PollWake::ring("current@wexa.test/a", 0);
        EXPECT_TRUE(PollWake::current()->load());
    }
    EXPECT_EQ(PollWake::current(), nullptr);
}

class SyncWake : public ClockedHomeClients {
  protected:
    SyncWake() : ClockedHomeClients(1'800'000'000'000) {}
    void SetUp() override {
        ClockedHomeClients::SetUp();
        c_ = sign_in({"alice", "bob"});
        ASSERT_EQ(c_.size(), 2u);
        auto conv = c_[0].start_conversation({"bob@wexa.test"}, "Plans");
        ASSERT_TRUE(conv.ok()) << conv.error().to_string();
        conv_ = *conv;
        settle();
        auto hello = c_[1].send_message(conv_, "call me back", std::nullopt);
        ASSERT_TRUE(hello.ok()) << hello.error().to_string();
        hello_ = hello->id;
        settle();
    }
    void settle() {
        for (int round = 0; round < 6; ++round)
            for (auto& c : c_) ASSERT_TRUE(c.sync(0).ok());
    }
    void TearDown() override {
        c_.clear();
        ClockedHomeClients::TearDown();
    }

    // Alice's round with a 50 s wait, and `change` made once her poll waits at the home: whether the
    // round came back without the clock moving.
    bool round_ends_early(const std::function<void()>& change) {
        Client alice = c_[0];
        auto round = std::async(std::launch::async, [alice] { return alice.sync(50); });
        EXPECT_TRUE(clock_.wait_for_sleepers(1));
        change();
        const bool early = round.wait_for(10s) == std::future_status::ready;
        if (!early) clock_.advance_ms(50'000);
        auto r = round.get();
        EXPECT_TRUE(r.ok()) << r.error().to_string();
        return early;
    }

    std::vector<Client> c_;
    std::string conv_;
    std::string hello_;
};

TEST_F(SyncWake, ATextScheduledDuringThePollGoesOutOnTime) {
    const std::uint64_t at = clock_.now_ms() + 5'000;
    std::string id;
    const bool early = round_ends_early([&] {
        auto s = c_[0].schedule_message(conv_, "soon", std::nullopt, at);
        ASSERT_TRUE(s.ok()) << s.error().to_string();
        id = s->id;
    });
    EXPECT_TRUE(early) << "the poll waited to its end";
    clock_.advance_ms(5'000);
    ASSERT_TRUE(c_[0].sync(0).ok());
    auto list = c_[0].scheduled_messages();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].sent);
    EXPECT_EQ(list[0].id, id);
}

TEST_F(SyncWake, AReminderSetDuringThePollEndsIt) {
    const std::uint64_t at = clock_.now_ms() + 5'000;
    const bool early = round_ends_early([&] { ASSERT_TRUE(c_[0].remind_me(conv_, hello_, at, "").ok()); });
    EXPECT_TRUE(early) << "the poll waited to its end";
}

// A round asked to wait longer than something already due (rung while no poll waited) waits until
// then: its poll reaches the home instead of being cut at once, which left a caller that does not cut
// its own wait running empty rounds until the due time.
TEST_F(SyncWake, ALongWaitEndsWhenSomethingFallsDue) {
    const std::uint64_t at = clock_.now_ms() + 5'000;
    ASSERT_TRUE(c_[0].remind_me(conv_, hello_, at, "").ok());
    Client alice = c_[0];
    auto round = std::async(std::launch::async, [alice] { return alice.sync(50); });
    EXPECT_TRUE(clock_.wait_for_sleepers(1)) << "the poll was cut before it reached the home";
    clock_.advance_ms(5'000);
    const bool on_time = round.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(on_time) << "the poll waited past the due time";
    if (!on_time) clock_.advance_ms(50'000);
    auto r = round.get();
    EXPECT_TRUE(r.ok()) << r.error().to_string();
}

}  // namespace
}  // namespace wexa_client::testing
