// Reminders, scheduled messages and bookmarks across whole devices on one manual clock: two devices of
// alice converge on the same records whichever of them runs, and bookmarks reach every member.
#include <gtest/gtest.h>

#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/tests/clocked_home.hpp"

namespace wexa_client::testing {
namespace {

class LaterDevices : public ClockedHomeClients {
  protected:
    LaterDevices() : ClockedHomeClients(1'800'000'000'000) {}
    void SetUp() override {
        ClockedHomeClients::SetUp();
        c_ = sign_in({"alice", "alice", "bob"});
        ASSERT_EQ(c_.size(), 3u);
        auto conv = c_[0].start_conversation({"bob@wexa.test"}, "Plans");
        ASSERT_TRUE(conv.ok()) << conv.error().to_string();
        conv_ = *conv;
        settle();
    }
    void TearDown() override {
        c_.clear();
        ClockedHomeClients::TearDown();
    }
    // Rounds on the given devices (all by default) until none has anything left.
    void settle(std::vector<std::size_t> which = {}) {
        if (which.empty())
            for (std::size_t i = 0; i < c_.size(); ++i) which.push_back(i);
        for (int round = 0; round < 6; ++round) {
            bool quiet = true;
            for (auto i : which) {
                auto r = c_[i].sync(0);
                ASSERT_TRUE(r.ok()) << r.error().to_string();
                quiet = quiet && r->empty();
            }
            if (quiet) return;
        }
    }
    std::size_t stored(std::size_t device, std::string_view id) {
        auto inner = c_[device].lock();
        std::size_t n = 0;
        for (const auto& m : inner->messages[conv_]) n += m.id == id;
        return n;
    }
    static std::size_t reminder_events(const std::vector<UiEvent>& events) {
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const UiEvent& e) {
            return std::holds_alternative<UiEvent::Reminder>(e.value);
        }));
    }

    std::vector<Client> c_;
    std::string conv_;
};

TEST_F(LaterDevices, AScheduledMessageGoesOutOnceFromWhicheverDeviceRuns) {
    const std::uint64_t t = clock_.now_ms() + 60'000;
    auto own = c_[0].schedule_message(conv_, "from the laptop", std::nullopt, t);
    auto away = c_[0].schedule_message(conv_, "handed over", std::nullopt, t + 1000);
    ASSERT_TRUE(own.ok() && away.ok());
    settle();
    auto there = c_[1].scheduled_messages();
    ASSERT_EQ(there.size(), 2u);
    EXPECT_EQ(there[0].device, c_[0].device_id());
    EXPECT_EQ(there[1].device, c_[0].device_id());

    // Due: the scheduling device sends; the other one takes the sent record and sends nothing.
    clock_.advance_ms(60'000);
    settle({0});
    settle({1, 2});
    EXPECT_EQ(stored(2, own->id), 1u);
    EXPECT_TRUE(c_[1].scheduled_messages()[0].sent);

    // The laptop is away from now on: the other device waits out the hand-over, then sends.
    clock_.advance_ms(1000 + 119'999);
    settle({1, 2});
    EXPECT_EQ(stored(2, away->id), 0u);
    clock_.advance_ms(1);
    settle({1, 2});
    EXPECT_EQ(stored(2, away->id), 1u);

    // Back again, the laptop stores it once and never sends it a second time.
    settle();
    settle();
    EXPECT_EQ(stored(0, away->id), 1u);
    EXPECT_EQ(stored(2, away->id), 1u);
    EXPECT_EQ(stored(2, own->id), 1u);
    for (std::size_t d : {0, 1}) {
        auto list = c_[d].scheduled_messages();
        ASSERT_EQ(list.size(), 2u) << d;
        for (const auto& s : list) EXPECT_TRUE(s.sent) << d << " " << s.id;
    }
}

TEST_F(LaterDevices, AReminderFiresOnceAndItsChangesConverge) {
    auto hello = c_[2].send_message(conv_, "call me back", std::nullopt);
    ASSERT_TRUE(hello.ok()) << hello.error().to_string();
    settle();
    const std::uint64_t now = clock_.now_ms();
    auto r = c_[0].remind_me(conv_, hello->id, now + 1000, "  ring bob  ");
    auto other = c_[0].remind_me(conv_, hello->id, now + 5000, "");
    ASSERT_TRUE(r.ok() && other.ok());
    settle();
    auto there = c_[1].reminders();
    ASSERT_EQ(there.size(), 2u);
    EXPECT_EQ(there[0].note, "ring bob");

    // A cancel on the second device reaches the first. (A change within the millisecond of the one
    // before it would arrive "from the future", be taken as now and lose to the stored copy.)
    clock_.advance_ms(10);
    ASSERT_TRUE(c_[1].cancel_reminder(other->id).ok());
    settle({0, 1});
    EXPECT_EQ(c_[0].reminders().size(), 1u);

    // Whichever device runs first fires it; the other takes the done record and stays quiet.
    clock_.advance_ms(1000);
    auto fired = c_[1].sync(0);
    ASSERT_TRUE(fired.ok());
    EXPECT_EQ(reminder_events(*fired), 1u);
    auto quiet = c_[0].sync(0);
    ASSERT_TRUE(quiet.ok());
    EXPECT_EQ(reminder_events(*quiet), 0u);
    for (std::size_t d : {0, 1}) {
        auto list = c_[d].reminders();
        ASSERT_EQ(list.size(), 1u) << d;
        EXPECT_TRUE(list[0].done) << d;
    }
    clock_.advance_ms(10'000);
    for (std::size_t d : {0, 1}) {
        auto events = c_[d].sync(0);
        ASSERT_TRUE(events.ok());
        EXPECT_EQ(reminder_events(*events), 0u) << d;
    }
}

TEST_F(LaterDevices, BookmarksReachEveryMemberNewOnesToo) {
    auto mark = c_[1].add_bookmark(conv_, "Docs", std::string("https://example.org/docs"), std::nullopt);
    ASSERT_TRUE(mark.ok()) << mark.error().to_string();
    settle();
    for (std::size_t d : {0, 2}) {
        auto list = c_[d].bookmarks(conv_);
        ASSERT_EQ(list.size(), 1u) << d;
        EXPECT_EQ(list[0].id, *mark);
        EXPECT_EQ(list[0].by, "alice@wexa.test");
    }
    auto gone = c_[2].add_bookmark(conv_, "Old", std::string("https://example.org/old"), std::nullopt);
    ASSERT_TRUE(gone.ok());
    clock_.advance_ms(10);
    ASSERT_TRUE(c_[2].remove_bookmark(conv_, *gone).ok());
    settle();
    EXPECT_EQ(c_[0].bookmarks(conv_).size(), 1u);

    // A newcomer gets every record, the removed one too, from the device sorting first.
    auto carol = sign_in({"carol"});
    ASSERT_EQ(carol.size(), 1u);
    c_.push_back(carol[0]);
    settle();
    ASSERT_TRUE(c_[0].add_members(conv_, {"carol@wexa.test"}).ok());
    settle();
    settle();
    auto list = c_[3].bookmarks(conv_);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, *mark);
    {
        auto inner = c_[3].lock();
        ASSERT_TRUE(inner->teams.find.bookmarks.contains(conv_));
        EXPECT_EQ(inner->teams.find.bookmarks.at(conv_).size(), 2u);
        EXPECT_FALSE(inner->teams.find.bookmarks.at(conv_).at(*gone).on);
    }
}

}  // namespace
}  // namespace wexa_client::testing
