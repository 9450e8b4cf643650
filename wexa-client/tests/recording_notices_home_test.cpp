// Recording notices between real clients on the test home: the refusals send nothing, a start and a
// stop reach the other side as lines and recorder lists, and stray notices are ignored with the warning.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "home_clients.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/records/calls/book.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client::testing {
namespace {

// Drives call recording notices through signed-in clients: one side sets recording on or off, the
// other drains its sync rounds, and the tests compare the system lines, the recorder list in the
// last call event and the captured log. Draining is also what moves a client forward, so each step
// that depends on the other side's message comes after a drain. Some states are forced by editing
// a client's call book or conversation under its lock, and stray notices are handed straight to
// the receiving client's state instead of being sent.
class RecNotices : public HomeClients {
  protected:
    void SetUp() override {
        HomeClients::SetUp();
        // The sink writes into `log_`, which lets a test search what the calls target logged.
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        auto t = wexa_base::log::target("wexa_client::calls");
        t->sinks().push_back(sink_);
        t->set_level(spdlog::level::info);
    }
    void TearDown() override {
        auto& s = wexa_base::log::target("wexa_client::calls")->sinks();
        // The sink refers to this fixture's `log_`, so it must leave the logger before the fixture
        // is destroyed.
        std::erase(s, sink_);
        HomeClients::TearDown();
    }
    // Every event of rounds until the inbox is empty.
    std::vector<UiEvent> drain(const Client& c) {
        std::vector<UiEvent> all;
        // The bound keeps a client that never runs out of events from hanging the test. A failed
        // round marks the test failed and returns what was gathered so far.
        for (int i = 0; i < 6; ++i) {
            auto r = c.sync(0);
            EXPECT_TRUE(r.ok()) << c.device_id() << ": " << r.error().to_string();
            if (!r.ok() || r->empty()) break;
            all.insert(all.end(), r->begin(), r->end());
        }
        return all;
    }
    // Keeps only messages that carry a system line, in order of arrival; ordinary texts and other
    // events are passed over.
    static std::vector<std::string> lines(const std::vector<UiEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (const auto* m = std::get_if<UiEvent::Message>(&e.value); m && m->message.system)
                out.push_back(*m->message.system);
        return out;
    }
    // A later call event replaces an earlier one, so the result is the state after the whole
    // batch; empty when the batch has no call event.
    static std::optional<calls::CallInfo> last_call(const std::vector<UiEvent>& events) {
        std::optional<calls::CallInfo> out;
        for (const auto& e : events)
            if (const auto* c = std::get_if<UiEvent::Call>(&e.value)) out = c->call;
        return out;
    }
    // alice calls bob, bob answers; both books hold the active call. Returns {conversation, call id}.
    std::pair<std::string, std::string> active_call(std::vector<Client>& c) {
        auto conv = c[0].start_conversation({"bob@wexa.test"}, "");
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // function that returns one.
        EXPECT_TRUE(conv.ok());
        drain(c[1]);
        auto join = c[0].call_start(*conv, false);
        EXPECT_TRUE(join.ok()) << join.error().to_string();
        // Bob has to take in the call before he can accept it by id.
        drain(c[1]);
        auto answer = c[1].call_accept(join->call.id);
        EXPECT_TRUE(answer.ok()) << answer.error().to_string();
        drain(c[0]);
        return {*conv, join->call.id};
    }
    // The text builds up over the whole test; the stray-notice checks look for different wording
    // each time, so an earlier line cannot satisfy a later one.
    std::string log_text() { return log_.str(); }

    // Declared before `sink_`, so it is destroyed after the fixture's hold on the sink that refers
    // to it.
    std::ostringstream log_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(RecNotices, StartAndStopReachTheOtherSide) {
    auto c = sign_in({"alice", "bob"});
    auto conv = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok());
    drain(c[1]);
    auto join = c[0].call_start(*conv, false);
    ASSERT_TRUE(join.ok());
    const std::string id = join->call.id;
    drain(c[1]);

    // Still outgoing: refused, nothing sent.
    auto early = c[0].call_rec_set(id, true);
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().to_string(), "a call can be recorded once someone has joined");
    EXPECT_TRUE(drain(c[1]).empty());
    auto unknown = c[0].call_rec_set(std::string(32, 'f'), true);
    EXPECT_EQ(unknown.error().to_string(), "not found");

    ASSERT_TRUE(c[1].call_accept(id).ok());
    drain(c[0]);

    auto started = c[0].call_rec_set(id, true);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    // Two events: the system line and the call snapshot with the new recorder list.
    ASSERT_EQ(started->size(), 2u);
    EXPECT_EQ(lines(*started), std::vector<std::string>{"You started recording the call"});
    auto snap = last_call(*started);
    ASSERT_TRUE(snap);
    ASSERT_FALSE(snap->recording.empty());
    EXPECT_EQ(snap->recording.back(), (calls::CallRecorder{c[0].device_id(), "alice@wexa.test"}));

    auto seen = drain(c[1]);
    // The same notice names the account here, where the recording side reads "You".
    EXPECT_EQ(lines(seen), std::vector<std::string>{"alice@wexa.test started recording the call"});
    auto bob_view = last_call(seen);
    ASSERT_TRUE(bob_view);
    EXPECT_EQ(bob_view->recording, (std::vector<calls::CallRecorder>{{c[0].device_id(), "alice@wexa.test"}}));

    // Listed already: nothing is sent again.
    auto again = c[0].call_rec_set(id, true);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->empty());
    EXPECT_TRUE(drain(c[1]).empty());

    // The stop goes out even when the call is no longer active here.
    {
        // The client lock is a temporary that ends with this statement; only the book's mutex is
        // held for the edit, and the block releases that before call_rec_set runs.
        auto b = c[0].lock()->book();
        std::lock_guard lock(b->mu);
        // Changes alice's own book only; bob's still has the call as it was.
        b->calls.at(id).info.state = calls::CallState::ringing;
    }
    auto stopped = c[0].call_rec_set(id, false);
    ASSERT_TRUE(stopped.ok()) << stopped.error().to_string();
    EXPECT_EQ(lines(*stopped), std::vector<std::string>{"You stopped recording the call"});
    EXPECT_TRUE(last_call(*stopped)->recording.empty());
    auto bob_stop = drain(c[1]);
    EXPECT_EQ(lines(bob_stop), std::vector<std::string>{"alice@wexa.test stopped recording the call"});
    EXPECT_TRUE(last_call(bob_stop)->recording.empty());

    // Not listed: nothing.
    auto idle = c[0].call_rec_set(id, false);
    ASSERT_TRUE(idle.ok());
    EXPECT_TRUE(idle->empty());
    EXPECT_TRUE(drain(c[1]).empty());
}

TEST_F(RecNotices, RefusalsSendNothing) {
    auto c = sign_in({"alice", "bob"});
    auto [conv, id] = active_call(c);
    {
        auto b = c[0].lock()->book();
        std::lock_guard lock(b->mu);
        // Set in alice's copy of the participant list, so the refusal comes from what her client
        // holds about bob's device.
        for (auto& p : b->calls.at(id).info.participants)
            if (p.device == c[1].device_id()) p.rec_notice = false;
    }
    auto blocked = c[0].call_rec_set(id, true);
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(
        blocked.error().to_string(),
        "bob@wexa.test's WEXA app is too old to show a recording notice, so this call can't be recorded");
    EXPECT_TRUE(drain(c[1]).empty());

    // Removed from the conversation meanwhile.
    {
        auto b = c[0].lock()->book();
        std::lock_guard lock(b->mu);
        // Put back, so that the next refusal can only come from the lost membership.
        for (auto& p : b->calls.at(id).info.participants) p.rec_notice = true;
    }
    // The lock lasts for this statement only and is free again before call_rec_set.
    c[0].lock()->conversations.at(conv).active = false;
    auto removed = c[0].call_rec_set(id, true);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().to_string(), "you are no longer in this conversation");
    EXPECT_TRUE(drain(c[1]).empty());
}

TEST_F(RecNotices, StrayNoticesAreIgnored) {
    // The first and third clients are two devices of alice, the second is bob.
    auto c = sign_in({"alice", "bob", "alice"});
    auto [conv, id] = active_call(c);
    drain(c[2]);
    {
        // Bob's state stays locked for the whole block, and each on_call_rec below names its
        // sender directly, so nothing passes through the home.
        auto g = c[1].lock();
        auto group = g->conv(conv);
        ASSERT_TRUE(group.ok());

        // The sender is judged before the call id: the malformed id brings no error here, while
        // the next case, from a member, fails on its id.
        auto outsider = g->on_call_rec(conv, *group, "eve@wexa.test/x", "NOT HEX", true);
        ASSERT_TRUE(outsider.ok());
        EXPECT_TRUE(outsider->empty());
        EXPECT_NE(log_text().find("recording notice from a device no longer in the conversation: ignored"),
                  std::string::npos);

        // The length is right but the letters are upper case; the same length in lower case passes
        // the id check in the next case.
        auto upper = g->on_call_rec(conv, *group, c[0].device_id(), std::string(32, 'A'), true);
        ASSERT_FALSE(upper.ok());
        EXPECT_EQ(upper.error().to_string(), "protocol: bad call id");

        auto unknown = g->on_call_rec(conv, *group, c[0].device_id(), std::string(32, 'b'), true);
        ASSERT_TRUE(unknown.ok());
        EXPECT_TRUE(unknown->empty());
        EXPECT_NE(
            log_text().find("recording notice for a call this sender is not in: ignored (call unknown here)"),
            std::string::npos);

        // alice's second device is no participant of the call.
        auto absent = g->on_call_rec(conv, *group, c[2].device_id(), id, true);
        ASSERT_TRUE(absent.ok());
        EXPECT_TRUE(absent->empty());
        EXPECT_NE(log_text().find(
                      "ignored (call Active, same conversation true, 2 participant(s), sender among them "
                      "false)"),
                  std::string::npos)
            << log_text();

        // A stop from a participant that is not listed: nothing.
        auto repeat = g->on_call_rec(conv, *group, c[0].device_id(), id, false);
        ASSERT_TRUE(repeat.ok());
        EXPECT_TRUE(repeat->empty());
    }

    // Another own device's start for a call unknown here: one line.
    auto a = c[0].lock();
    auto agroup = a->conv(conv);
    ASSERT_TRUE(agroup.ok());
    // Bob got nothing for an unknown call, but here the sender is the same account's other device,
    // so the user is still told.
    auto own = a->on_call_rec(conv, *agroup, c[2].device_id(), std::string(32, 'c'), true);
    ASSERT_TRUE(own.ok());
    const std::string name = c[2].device_id().substr(c[2].device_id().rfind('/') + 1);
    EXPECT_EQ(lines(*own), std::vector<std::string>{"You (on " + name + ") started recording a call"});
    // The line comes alone, with no call event beside it.
    EXPECT_EQ(own->size(), 1u);
}

}  // namespace
}  // namespace wexa_client::testing
