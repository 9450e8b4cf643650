// A video call between alice and bob's two devices against the test home: both bob devices ring, one
// answers, the other learns it was answered elsewhere, both sides derive the same keys, a new member
// rotates them, and the hang-up ends the call on both. Then an unanswered voice call times out, and a
// device that syncs only a minute later learns of it by its line alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "wexa-client/src/records/calls/book.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/tests/clocked_home.hpp"
#include "wexa-client/tests/save_watch.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client::testing {
namespace {

class Calls : public ClockedHomeClients {
  protected:
    // Rounds until the inbox is empty; the call events seen, by call id, last one wins.
    std::map<std::string, calls::CallInfo> drain(const Client& c) {
        std::map<std::string, calls::CallInfo> seen;
        for (int i = 0; i < 6; ++i) {
            auto r = c.sync(0);
            EXPECT_TRUE(r.ok()) << c.device_id() << ": " << r.error().to_string();
            if (!r.ok() || r->empty()) break;
            for (const auto& e : *r)
                if (const auto* call = std::get_if<UiEvent::Call>(&e.value)) seen[call->call.id] = call->call;
        }
        return seen;
    }
    static std::string last_line(const Client& c, const std::string& conv) {
        auto g = c.lock();
        const auto& list = g->messages[conv];
        return list.empty() || !list.back().system ? std::string() : *list.back().system;
    }
    static std::uint32_t unread(const Client& c, const std::string& conv) {
        return c.lock()->conversations[conv].unread;
    }
    std::size_t sends() {
        std::size_t n = 0;
        for (const auto& r : server().requests()) n += r.route.ends_with("/send");
        return n;
    }
    // Puts `ops` under the client's saves, failing those it fails from when a send went out after
    // now; the vault it had, to put back.
    template <class Ops>
    vault::Vault failing_after_a_send(const Client& client, std::optional<Ops>& ops) {
        ops.emplace();
        ops->sent = [this, from = sends()] { return sends() > from; };
        auto g = client.lock();
        vault::Vault good = g->vault;
        g->vault = vault::Vault(good.path().parent_path(), good.key(), &*ops);
        return good;
    }
    static std::vector<calls::FrameKey> sorted(std::vector<calls::FrameKey> k) {
        std::sort(k.begin(), k.end(),
                  [](auto& a, auto& b) { return std::tie(a.index, a.pid) < std::tie(b.index, b.pid); });
        return k;
    }
};

TEST_F(Calls, RingAnswerElsewhereSameKeysAndHangUp) {
    auto c = sign_in({"alice", "bob", "bob", "carol"});
    ASSERT_EQ(c.size(), 4u);
    auto conv = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    drain(c[1]);
    drain(c[2]);

    auto join = c[0].call_start(*conv, true);
    ASSERT_TRUE(join.ok()) << join.error().to_string();
    EXPECT_EQ(join->call.state, calls::CallState::outgoing);
    const std::string id = join->call.id;

    auto rang1 = drain(c[1]);
    auto rang2 = drain(c[2]);
    ASSERT_TRUE(rang1.contains(id));
    ASSERT_TRUE(rang2.contains(id));
    EXPECT_EQ(rang1[id].state, calls::CallState::ringing);

    auto answer = c[1].call_accept(id);
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    EXPECT_EQ(answer->call.state, calls::CallState::active);
    drain(c[0]);
    auto elsewhere = drain(c[2]);
    ASSERT_TRUE(elsewhere.contains(id));
    EXPECT_EQ(elsewhere[id].reason, "answered_elsewhere");
    EXPECT_EQ(last_line(c[2], *conv), "Video call answered on another device");
    EXPECT_EQ(c[0].lock()->snapshot(id)->state, calls::CallState::active);

    auto alice_keys = c[0].call_keys(id, {answer->pid});
    auto bob_keys = c[1].call_keys(id, {join->pid});
    ASSERT_TRUE(alice_keys.ok()) << alice_keys.error().to_string();
    ASSERT_TRUE(bob_keys.ok()) << bob_keys.error().to_string();
    EXPECT_EQ(alice_keys->verify, bob_keys->verify);
    EXPECT_EQ(sorted(alice_keys->keys), sorted(bob_keys->keys));

    // Carol joins: a new epoch on both sides, the same keys for both, a new code, and the sending
    // index moves to the new epoch once it is half a second old.
    auto added = c[0].add_members(*conv, {"carol@wexa.test"});
    ASSERT_TRUE(added) << added.error().to_string();
    drain(c[1]);
    drain(c[2]);
    drain(c[3]);
    auto alice_new = c[0].call_keys(id, {answer->pid});
    auto bob_new = c[1].call_keys(id, {join->pid});
    ASSERT_TRUE(alice_new.ok()) << alice_new.error().to_string();
    ASSERT_TRUE(bob_new.ok()) << bob_new.error().to_string();
    EXPECT_EQ(alice_new->epoch, alice_keys->epoch + 1);
    EXPECT_EQ(bob_new->epoch, alice_new->epoch);
    EXPECT_EQ(alice_new->keys.size(), 4u);  // two epochs, two participants
    EXPECT_EQ(sorted(alice_new->keys), sorted(bob_new->keys));
    EXPECT_EQ(alice_new->verify, bob_new->verify);
    EXPECT_NE(alice_new->verify, alice_keys->verify);
    EXPECT_EQ(alice_new->send_index, alice_keys->epoch & 0xF);
    clock_.advance_ms(calls::kSwitchMs);
    EXPECT_EQ(c[0].call_keys(id, {answer->pid})->send_index, alice_new->epoch & 0xF);
    EXPECT_EQ(c[1].call_keys(id, {join->pid})->send_index, alice_new->epoch & 0xF);

    auto hung = c[1].call_hangup(id);
    ASSERT_TRUE(hung.ok()) << hung.error().to_string();
    auto ended = drain(c[0]);
    ASSERT_TRUE(ended.contains(id));
    EXPECT_EQ(ended[id].reason, "hangup");
    EXPECT_EQ(last_line(c[0], *conv).rfind("Video call \u00b7 ", 0), 0u) << last_line(c[0], *conv);
    EXPECT_EQ(last_line(c[1], *conv).rfind("Video call \u00b7 ", 0), 0u) << last_line(c[1], *conv);
    drain(c[2]);
    drain(c[3]);

    // Nobody answers alice's voice call: after 45 s her tick hangs up.
    auto voice = c[0].call_start(*conv, false);
    ASSERT_TRUE(voice.ok()) << voice.error().to_string();
    const std::string vid = voice->call.id;
    ASSERT_TRUE(drain(c[1]).contains(vid));
    const auto laptop_unread = unread(c[1], *conv);
    const auto phone_unread = unread(c[2], *conv);
    clock_.advance_ms(calls::kRingMs - 1);
    EXPECT_TRUE(c[0].calls_tick().empty());
    clock_.advance_ms(1);
    auto ticked = c[0].calls_tick();
    ASSERT_EQ(ticked.size(), 2u);  // the line and the ended call
    EXPECT_EQ(std::get<UiEvent::Call>(ticked.back().value).call.reason, "no_answer");
    EXPECT_EQ(last_line(c[0], *conv), "Voice call: no answer");
    auto missed = drain(c[1]);
    ASSERT_TRUE(missed.contains(vid));
    EXPECT_EQ(missed[vid].reason, "missed");
    EXPECT_EQ(last_line(c[1], *conv), "Missed voice call");
    EXPECT_EQ(unread(c[1], *conv), laptop_unread + 1);

    // The phone was away for more than a minute after the ring: the line, and no call.
    clock_.advance_ms(60'001 - calls::kRingMs);
    EXPECT_FALSE(drain(c[2]).contains(vid));
    EXPECT_EQ(last_line(c[2], *conv), "Missed voice call");
    EXPECT_EQ(unread(c[2], *conv), phone_unread + 1);
    const auto phone_calls = c[2].calls();
    EXPECT_TRUE(std::none_of(phone_calls.begin(), phone_calls.end(),
                             [&](const calls::CallInfo& i) { return i.id == vid; }));
}

// A save that fails after the ring or the accept went out is the answer, and the call is not left half
// made: the others are told it ended (the next saves work) and it ends here, its end waiting for the page
// among the pending events, so the device can call again and answer other rings. A hang-up whose save fails
// still hands over its events.
TEST_F(Calls, AFailedSaveAfterTheSignalEndsTheCall) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    auto conv = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    drain(c[1]);
    std::optional<FailFirstSent> failing;
    auto failing_saves = [&](const Client& client) { return failing_after_a_send(client, failing); };
    auto storage = [](const auto& r) { return !r && r.error().to_string().starts_with("storage: "); };
    auto pending_end = [](const Client& client, const std::string& id) {
        auto events = std::exchange(client.lock()->pending_events, {});
        return std::any_of(events.begin(), events.end(), [&](const UiEvent& e) {
            const auto* call = std::get_if<UiEvent::Call>(&e.value);
            return call && call->call.id == id && call->call.state == calls::CallState::ended;
        });
    };

    vault::Vault good = failing_saves(c[0]);
    auto join = c[0].call_start(*conv, false);
    EXPECT_TRUE(storage(join)) << (join ? "answered" : join.error().to_string());
    c[0].lock()->vault = good;
    auto rang = drain(c[1]);
    ASSERT_EQ(rang.size(), 1u);
    const std::string id = rang.begin()->first;
    EXPECT_EQ(rang[id].state, calls::CallState::ended);  // the ring, then its hang-up
    EXPECT_EQ(c[0].lock()->snapshot(id)->reason, "cancelled");
    EXPECT_TRUE(pending_end(c[0], id));

    auto again = c[0].call_start(*conv, false);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    const std::string second = again->call.id;
    ASSERT_EQ(drain(c[1])[second].state, calls::CallState::ringing);
    good = failing_saves(c[1]);
    auto answer = c[1].call_accept(second);
    EXPECT_TRUE(storage(answer)) << (answer ? "answered" : answer.error().to_string());
    c[1].lock()->vault = good;
    EXPECT_EQ(c[1].lock()->snapshot(second)->state, calls::CallState::ended);
    EXPECT_TRUE(pending_end(c[1], second));
    EXPECT_EQ(drain(c[0])[second].state, calls::CallState::ended);

    // Neither is left in a call: bob can call, and alice answers.
    auto third = c[1].call_start(*conv, true);
    ASSERT_TRUE(third.ok()) << third.error().to_string();
    ASSERT_EQ(drain(c[0])[third->call.id].state, calls::CallState::ringing);
    ASSERT_TRUE(c[0].call_accept(third->call.id).ok());
    drain(c[1]);
    good = failing_saves(c[1]);
    auto hung = c[1].call_hangup(third->call.id);
    EXPECT_TRUE(storage(hung)) << (hung ? "answered" : hung.error().to_string());
    c[1].lock()->vault = good;
    EXPECT_TRUE(pending_end(c[1], third->call.id));
    EXPECT_EQ(drain(c[0])[third->call.id].state, calls::CallState::ended);
}

// A hang-up whose send cannot save first (a full disk) ends the call here and goes with the first round
// whose saves work again, so the other side does not stay in a call this device left: a call abandoned
// after its ring, and one hung up while it ran.
TEST_F(Calls, AHangUpThatCouldNotGoIsSentOnceSavesWork) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    auto conv = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    drain(c[1]);
    std::optional<FailOnceSent> full;
    auto disk_full = [&](const Client& client) { return failing_after_a_send(client, full); };

    vault::Vault good = disk_full(c[0]);
    ASSERT_FALSE(c[0].call_start(*conv, false).ok());
    auto rang = drain(c[1]);
    ASSERT_EQ(rang.size(), 1u);
    const std::string id = rang.begin()->first;
    EXPECT_EQ(rang[id].state, calls::CallState::ringing);
    EXPECT_EQ(c[0].lock()->snapshot(id)->state, calls::CallState::ended);
    // Still full: still owed.
    (void)c[0].calls_tick();
    EXPECT_TRUE(drain(c[1]).empty());
    c[0].lock()->vault = good;
    (void)c[0].calls_tick();
    EXPECT_EQ(drain(c[1])[id].state, calls::CallState::ended);
    EXPECT_EQ(c[1].lock()->snapshot(id)->reason, "missed");
    const auto quiet = sends();
    (void)c[0].calls_tick();
    EXPECT_EQ(sends(), quiet);  // sent once

    auto call = c[1].call_start(*conv, true);
    ASSERT_TRUE(call.ok()) << call.error().to_string();
    ASSERT_EQ(drain(c[0])[call->call.id].state, calls::CallState::ringing);
    ASSERT_TRUE(c[0].call_accept(call->call.id).ok());
    ASSERT_EQ(drain(c[1])[call->call.id].state, calls::CallState::active);
    good = disk_full(c[0]);
    full->sent = [] { return true; };
    EXPECT_FALSE(c[0].call_hangup(call->call.id).ok());
    EXPECT_EQ(c[0].lock()->snapshot(call->call.id)->state, calls::CallState::ended);
    EXPECT_TRUE(drain(c[1]).empty());
    EXPECT_EQ(c[1].lock()->snapshot(call->call.id)->state, calls::CallState::active);
    c[0].lock()->vault = good;
    (void)c[0].calls_tick();
    EXPECT_EQ(drain(c[1])[call->call.id].state, calls::CallState::ended);
}

}  // namespace
}  // namespace wexa_client::testing
