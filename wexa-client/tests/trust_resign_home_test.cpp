// A contact who signs out and in again: the old conversation no longer reaches her and the sender is
// told once; her texts wait at a receiver that verified her until the change is accepted, which adds
// her new device back, and both sides then show the same safety number, not verified.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/devices/safety.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/tests/clocked_home.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client::testing {
namespace {

constexpr std::string_view kGone = "alice@wexa.test has no device in this conversation any more";

class SignedInAgain : public ClockedHomeClients {
  protected:
    SignedInAgain() : ClockedHomeClients(wall_ms()) {}

    static std::uint64_t wall_ms() {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    }
    // Alice signs out (the home forgets her device) and signs in on a new one.
    Client sign_out_and_in(const Client& old) {
        auto out = old.lock()->api.request("DELETE", "/v1/devices/self");
        EXPECT_TRUE(out.ok() && out->status == 200);
        auto again = try_sign_in("alice");
        EXPECT_TRUE(again.ok()) << again.error().to_string();
        return *again;
    }
    // How often the home was asked for alice's devices since the log was last cleared.
    std::size_t device_asks() {
        std::size_t n = 0;
        for (const auto& r : server().requests())
            if (r.route == "GET /v1/accounts/{account}/devices" &&
                r.target.find("alice") != std::string::npos)
                ++n;
        return n;
    }
    // Rounds until the inbox is empty; the alerts they raised.
    static std::vector<UiEvent::Alert> drain(const Client& c) {
        std::vector<UiEvent::Alert> alerts;
        for (int i = 0; i < 6; ++i) {
            auto r = c.sync(0);
            EXPECT_TRUE(r.ok()) << c.device_id() << ": " << r.error().to_string();
            if (!r || r->empty()) break;
            for (const auto& e : *r)
                if (const auto* a = std::get_if<UiEvent::Alert>(&e.value)) alerts.push_back(*a);
        }
        return alerts;
    }
    static std::vector<UiEvent::Alert> alerts_in(const std::vector<UiEvent>& events) {
        std::vector<UiEvent::Alert> out;
        for (const auto& e : events)
            if (const auto* a = std::get_if<UiEvent::Alert>(&e.value)) out.push_back(*a);
        return out;
    }
    static const Contact& contact(const Client& c, const std::string& account) {
        return c.lock()->contacts.at(account);
    }
    // The reach check runs beside the send; waits (bounded) until none is due or under way.
    static bool checked(const Client& c) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            {
                auto in = c.lock();
                if (!in->reach_running && in->reach_wanted.empty()) return true;
            }
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

TEST_F(SignedInAgain, TheSenderIsToldOnceAcceptsAndReachesHerNewDevice) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    const Client& bob = c[1];
    auto conv = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    drain(bob);
    ASSERT_TRUE(bob.set_verified("alice@wexa.test", true).ok());
    const Client alice = sign_out_and_in(c[0]);

    // The home took the send, but nothing of it can reach her: the text says so, and one alert.
    auto sent = bob.send_message(*conv, "still there?", std::nullopt);
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    ASSERT_TRUE(checked(bob));
    EXPECT_EQ(bob.lock()->find_message(*conv, sent->id)->undelivered,
              std::vector<std::string>{"alice@wexa.test"});
    auto told = alerts_in(std::exchange(bob.lock()->pending_events, {}));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].conversation, *conv);
    EXPECT_EQ(told[0].account, "alice@wexa.test");
    EXPECT_EQ(told[0].detail, kGone);
    EXPECT_EQ(bob.lock()->conversations.at(*conv).alert, std::string(kGone));
    // Her new device, met on the home's list, is a key change of a verified contact.
    EXPECT_FALSE(contact(bob, "alice@wexa.test").verified);
    EXPECT_TRUE(contact(bob, "alice@wexa.test").blocked());
    auto blocked = bob.send_message(*conv, "hello?", std::nullopt);
    ASSERT_FALSE(blocked.ok());
    EXPECT_TRUE(blocked.error().is<Error::KeysChanged>()) << blocked.error().to_string();
    EXPECT_TRUE(alerts_in(std::exchange(bob.lock()->pending_events, {})).empty());
    EXPECT_TRUE(drain(bob).empty());

    // Accepting re-adds her new device; the next text reaches it.
    ASSERT_TRUE(bob.accept_key_change("alice@wexa.test").ok());
    EXPECT_FALSE(contact(bob, "alice@wexa.test").blocked());
    EXPECT_FALSE(bob.lock()->conversations.at(*conv).alert.has_value());
    drain(alice);
    ASSERT_TRUE(alice.lock()->conversations.contains(*conv));
    auto back = bob.send_message(*conv, "welcome back", std::nullopt);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_TRUE(back->undelivered.empty());
    drain(alice);
    const Message* got = alice.lock()->find_message(*conv, back->id);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->body, "welcome back");
    // Adding her once more finds nobody new.
    EXPECT_FALSE(bob.add_members(*conv, {"alice@wexa.test"}).ok());
    drain(bob);

    auto from_bob = bob.safety_code("alice@wexa.test");
    auto from_alice = alice.safety_code("bob@wexa.test");
    ASSERT_TRUE(from_bob.ok()) << from_bob.error().to_string();
    ASSERT_TRUE(from_alice.ok()) << from_alice.error().to_string();
    EXPECT_EQ(from_bob->digits, from_alice->digits);
    EXPECT_EQ(from_bob->words, from_alice->words);
    EXPECT_EQ(bob.safety_number("alice@wexa.test").value(), alice.safety_number("bob@wexa.test").value());
    EXPECT_FALSE(contact(bob, "alice@wexa.test").verified);
    EXPECT_FALSE(contact(alice, "bob@wexa.test").verified);
}

TEST_F(SignedInAgain, TheHomesListIsAskedOnceAMinutePerConversation) {
    auto c = sign_in({"alice", "bob"});
    const Client& bob = c[1];
    auto conv = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    drain(bob);
    server().clear_requests();
    for (const char* text : {"one", "two"}) {
        auto sent = bob.send_message(*conv, text, std::nullopt);
        ASSERT_TRUE(sent.ok()) << sent.error().to_string();
        EXPECT_TRUE(sent->undelivered.empty());
    }
    ASSERT_TRUE(checked(bob));
    EXPECT_EQ(device_asks(), 1u);
    clock_.advance_ms(61'000);
    ASSERT_TRUE(bob.send_message(*conv, "three", std::nullopt).ok());
    ASSERT_TRUE(checked(bob));
    EXPECT_EQ(device_asks(), 2u);
}

TEST_F(SignedInAgain, AHeldTextGetsItsReceiptOnceTheChangeIsAccepted) {
    auto c = sign_in({"alice", "bob"});
    const Client& bob = c[1];
    auto first = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    drain(bob);
    ASSERT_TRUE(bob.set_verified("alice@wexa.test", true).ok());
    const Client alice = sign_out_and_in(c[0]);

    // From her new device, in a new chat: held back at bob, who sends no receipt for it.
    auto conv = alice.start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    auto sent = alice.send_message(*conv, "it's me", std::nullopt);
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    drain(bob);
    EXPECT_TRUE(contact(bob, "alice@wexa.test").blocked());
    EXPECT_EQ(bob.lock()->find_message(*conv, sent->id), nullptr);
    EXPECT_EQ(bob.lock()->rich.held.at(*conv).size(), 1u);
    drain(alice);
    EXPECT_TRUE(alice.lock()->find_message(*conv, sent->id)->delivered.empty());

    // Kept on disk: bob's device, opened again, still holds it.
    c.clear();
    const Client again = restart(1);
    ASSERT_EQ(again.lock()->rich.held.at(*conv).size(), 1u);

    ASSERT_TRUE(again.accept_key_change("alice@wexa.test").ok());
    const Message* shown = again.lock()->find_message(*conv, sent->id);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->body, "it's me");
    EXPECT_TRUE(again.lock()->rich.held.empty());
    drain(alice);
    EXPECT_TRUE(alice.lock()->find_message(*conv, sent->id)->delivered.contains("bob@wexa.test"));
    // Her new device is back in the first chat too.
    drain(again);
    drain(alice);
    EXPECT_TRUE(alice.lock()->conversations.contains(*first));
}

// Texts held back for a key change go with their conversation, left or forgotten from another own
// device: accepting the change afterwards stores nothing under those ids.
TEST_F(SignedInAgain, HeldTextsGoWithTheirConversation) {
    auto c = sign_in({"alice", "bob"});
    const Client& bob = c[1];
    auto first = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    drain(bob);
    ASSERT_TRUE(bob.set_verified("alice@wexa.test", true).ok());
    const Client alice = sign_out_and_in(c[0]);
    std::vector<std::string> convs;
    for (int i = 0; i < 3; ++i) {
        auto conv = alice.start_conversation({"bob@wexa.test"}, "");
        ASSERT_TRUE(conv.ok()) << conv.error().to_string();
        ASSERT_TRUE(alice.send_message(*conv, "held " + std::to_string(i), std::nullopt).ok());
        convs.push_back(*conv);
    }
    drain(bob);
    for (const auto& id : convs) ASSERT_EQ(bob.lock()->rich.held.at(id).size(), 1u) << id;

    ASSERT_TRUE(bob.leave(convs[0]).ok());
    {
        auto in = bob.lock();
        in->conversations.at(convs[1]).active = false;
        auto data = wexa_base::json::Value::object();
        data.set("conversation", convs[1]);
        (void)in->on_own_sync(convs[2], "bob@wexa.test", "conv_forget", std::move(data), 0);
    }
    ASSERT_TRUE(bob.accept_key_change("alice@wexa.test").ok());
    auto in = bob.lock();
    for (const auto& id : {convs[0], convs[1]}) {
        EXPECT_FALSE(in->messages.contains(id)) << id;
        EXPECT_FALSE(in->conversations.contains(id)) << id;
        EXPECT_FALSE(in->rich.held.contains(id)) << id;
    }
    const auto& kept = in->messages[convs[2]];
    EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [](const Message& m) { return m.body == "held 2"; }));
}

}  // namespace
}  // namespace wexa_client::testing
