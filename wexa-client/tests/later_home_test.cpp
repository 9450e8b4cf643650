// Scheduled messages and bookmarks that really go out to a group through the test home.
#include <gtest/gtest.h>

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-client/tests/send_fixture.hpp"

namespace wexa_client::testing {
namespace {

// Puts alice's laptop and bob's phone in one group on the test home and runs both on a manual
// clock. A test schedules or bookmarks on alice's side, moves the clock, calls the step itself,
// and reads what bob got with received().
class LaterHome : public SendHome {
  protected:
    void SetUp() override {
        SendHome::SetUp();
        clock_ = std::make_unique<wexa_base::rt::ManualClock>(wexa_base::rt::SystemClock().now_ms());
        // Installed before the peers and the group are made, so what they read from the runtime
        // clock is already this one.
        wexa_base::rt::set_clock(clock_.get());
        a_ = peer("alice", "laptop");
        b_ = peer("bob", "phone");
        id_ = group(a_, {&b_});
    }
    void TearDown() override {
        // The runtime was handed a bare pointer to clock_, so it must let go of it before the
        // fixture destroys the clock.
        wexa_base::rt::set_clock(nullptr);
        SendHome::TearDown();
    }

    // Every application payload bob has received so far, oldest first.
    std::vector<std::string> received() {
        // Asks for the waiting items without waiting, so a send must have finished before this is
        // called. Payloads read by an earlier call do not come back: the bookmark test gets 1 and
        // then 2, not 3.
        auto inbox = b_.inner->api.call<wexa_proto::Inbox>("GET", "/v1/inbox?wait=0").value();
        auto g = open(*b_.inner, id_);
        std::vector<std::string> out;
        for (const auto& item : inbox.items) {
            auto got = g.receive_with_sender(b_.inner->device, item.payload);
            if (!got) continue;
            if (auto* app = std::get_if<wexa_core::Event::Application>(&got->first.value))
                out.emplace_back(wexa_base::as_text(app->data));
        }
        return out;
    }

    std::unique_ptr<wexa_base::rt::ManualClock> clock_;
    Peer a_, b_;
    std::string id_;
};

TEST_F(LaterHome, ScheduledMessageGoesOutUnderItsId) {
    Inner& a = *a_.inner;
    auto s = a.schedule_message(id_, " later ", std::nullopt, clock_->now_ms() + 1000);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    // Not due yet. After the advance the clock equals the due time exactly, and that already
    // counts as due.
    EXPECT_TRUE(a.later_step().empty());
    clock_->advance_ms(1000);
    auto events = a.later_step();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<UiEvent::Message>(events[0].value));
    EXPECT_TRUE(std::holds_alternative<UiEvent::Later>(events[1].value));
    EXPECT_TRUE(a.teams.later.scheduled.at(s->id).sent);
    // The chat message is stored under the id of the scheduled record, which the payload carries
    // too.
    ASSERT_NE(a.find_message(id_, s->id), nullptr);
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("\"id\":\"" + s->id + "\""), std::string::npos);
    EXPECT_TRUE(a.later_step().empty());  // never twice
}

TEST_F(LaterHome, AnUnreachableHomeLeavesEverythingAsItWas) {
    Inner& a = *a_.inner;
    auto s = a.schedule_message(id_, "hi", std::nullopt, clock_->now_ms() + 1000);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    auto mark = a.add_bookmark(id_, "Docs", std::string("https://example.org"), std::nullopt);
    ASSERT_TRUE(mark.ok()) << mark.error().to_string();
    (void)received();
    clock_->advance_ms(1000);
    for (auto route : {kSend, kSealed}) server_->set_fault(std::string(route), {.status = 503, .times = 100});

    std::vector<UiEvent> events;
    const std::string log = captured_log([&] { events = a.later_step(); });
    EXPECT_TRUE(events.empty());
    EXPECT_NE(log.find("scheduled message: server error 503"), std::string::npos) << log;
    // Equal to the copy handed out when it was scheduled: no error, no new updated time, still
    // pending for the next step.
    EXPECT_EQ(a.teams.later.scheduled.at(s->id), *s);
    EXPECT_FALSE(a.add_bookmark(id_, "More", std::string("https://example.org"), std::nullopt).ok());
    EXPECT_FALSE(a.remove_bookmark(id_, *mark).ok());
    // A bookmark change is kept only if it went out: the refused add leaves one record, and the
    // refused removal leaves it on.
    EXPECT_EQ(a.teams.find.bookmarks.at(id_).size(), 1u);
    EXPECT_TRUE(a.teams.find.bookmarks.at(id_).at(*mark).on);

    server_->clear_faults();
    EXPECT_EQ(a.later_step().size(), 2u);
    EXPECT_TRUE(a.teams.later.scheduled.at(s->id).sent);
}

TEST_F(LaterHome, AMessageThatWentLateForAnUnreachableHomeSaysHowLate) {
    // The fault during the wait, and how late the bubble says it went; a busy home is no outage.
    const struct {
        int status;
        std::uint32_t late_s;
    } cases[] = {{503, 90}, {502, 90}, {429, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        Inner& a = *a_.inner;
        auto s = a.schedule_message(id_, "hi", std::nullopt, clock_->now_ms() + 1000);
        ASSERT_TRUE(s.ok()) << s.error().to_string();
        clock_->advance_ms(1000);
        for (auto route : {kSend, kSealed})
            server_->set_fault(std::string(route), {.status = c.status, .times = 100});
        (void)captured_log([&] { EXPECT_TRUE(a.later_step().empty()); });
        // The first try fails at the due time and the send succeeds 90'000 ms after it, which
        // gives 90 whole seconds.
        clock_->advance_ms(90'000);
        (void)captured_log([&] { EXPECT_TRUE(a.later_step().empty()); });
        server_->clear_faults();

        auto events = a.later_step();
        ASSERT_EQ(events.size(), 2u);
        const auto* sent = std::get_if<UiEvent::Message>(&events[0].value);
        ASSERT_NE(sent, nullptr);
        EXPECT_EQ(sent->message.late_s, c.late_s);
        const Message* kept = a.find_message(id_, s->id);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->late_s, c.late_s);
        // late_s is written only when it is not 0, so the 429 case leaves the key out.
        EXPECT_EQ(write_message(*kept).find("late_s") != std::string::npos, c.late_s != 0);
        EXPECT_TRUE(a.scheduled_unreachable.empty());
    }
}

TEST_F(LaterHome, BookmarksReachTheGroupInPayloadsOfAtMostOneHundred) {
    Inner& a = *a_.inner;
    // Title and url lose their outer spaces, unlike the text of a scheduled message.
    auto id = a.add_bookmark(id_, "  Docs  ", std::string(" https://example.org "), std::nullopt);
    ASSERT_TRUE(id.ok()) << id.error().to_string();
    EXPECT_EQ(id->size(), 16u);
    const auto& stored = a.teams.find.bookmarks.at(id_).at(*id);
    EXPECT_EQ(stored.title, "Docs");
    EXPECT_EQ(stored.url, std::optional<std::string>("https://example.org"));
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    auto payload = wexa_base::json::parse(got[0]).value();
    auto events =
        b_.inner->on_bookmarks(id_, "alice@" + std::string(kHome), payload.find("items")->as_array());
    EXPECT_EQ(events.size(), 1u);
    EXPECT_TRUE(b_.inner->teams.find.bookmarks.at(id_).at(*id).on);

    // Removed records count towards nothing, so every one of them must arrive.
    for (int i = 0; i < 149; ++i) {
        findings::Bookmark b{
            .id = "b" + std::to_string(1000 + i), .title = "t", .url = "http://x", .on = false, .ts = 5};
        a.teams.find.bookmarks[id_][b.id] = b;
    }
    // Sends the whole list of the group, the live bookmark included: 149 + 1 = 150 records, which
    // at 100 a payload takes two.
    a.find_step();
    EXPECT_TRUE(a.teams.find.sent_roster.contains(id_));
    got = received();
    ASSERT_EQ(got.size(), 2u);
    std::size_t total = 0;
    for (const auto& text : got) {
        auto v = wexa_base::json::parse(text).value();
        EXPECT_LE(v.find("items")->as_array().size(), 100u);
        total += v.find("items")->as_array().size();
        (void)b_.inner->on_bookmarks(id_, "alice@" + std::string(kHome), v.find("items")->as_array());
    }
    EXPECT_EQ(total, 150u);
    // Bob already held the live bookmark; its second arrival lands on the same id, so he ends with
    // 150 and not 151.
    EXPECT_EQ(b_.inner->teams.find.bookmarks.at(id_).size(), 150u);
}

// The bookmark reached the group before the save failed: the save error is the answer, the record
// stays in memory (a retry would send a second one), and the next good save writes it once.
TEST_F(LaterHome, AFailedSaveAfterTheSendIsTheAnswer) {
    Inner& a = *a_.inner;
    auto sends = [this] {
        std::size_t n = 0;
        for (const auto& r : server_->requests()) n += r.route.ends_with("/send");
        return n;
    };
    FailOnceSent failing;
    const vault::Vault good = a.vault;
    a.vault = vault::Vault(good.path().parent_path(), good.key(), &failing);
    auto storage = [](const auto& r) { return !r && r.error().to_string().starts_with("storage: "); };

    // from is fixed when the lambda is made, while sends() counts afresh on each call, so this
    // turns true with the next send and not before.
    failing.sent = [&sends, from = sends()] { return sends() > from; };
    auto added = a.add_bookmark(id_, "Docs", std::string("https://example.org"), std::nullopt);
    EXPECT_TRUE(storage(added)) << (added ? "answered" : added.error().to_string());
    ASSERT_EQ(a.teams.find.bookmarks.at(id_).size(), 1u);
    const std::string id = a.teams.find.bookmarks.at(id_).begin()->first;
    EXPECT_EQ(received().size(), 1u);

    // Needs a new starting count: the old one was passed by the first send and would be true
    // before the removal goes out.
    failing.sent = [&sends, from = sends()] { return sends() > from; };
    EXPECT_TRUE(storage(a.remove_bookmark(id_, id)));
    EXPECT_FALSE(a.teams.find.bookmarks.at(id_).at(id).on);

    a.vault = good;
    ASSERT_TRUE(a.compact());
    // Opened from disk, so this shows what was written and not what alice still holds in memory.
    auto opened = Client::open(good.path().parent_path(), good.key());
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    auto held = opened->lock();
    ASSERT_EQ(held->teams.find.bookmarks.at(id_).size(), 1u);
    EXPECT_FALSE(held->teams.find.bookmarks.at(id_).at(id).on);
}

}  // namespace
}  // namespace wexa_client::testing
