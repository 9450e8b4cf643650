// A contact who signs out and in again: the old conversation no longer reaches her, the sender is
// told once, and after she is added again both sides show the same safety number, not verified.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "home_clients.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client::testing {
namespace {

constexpr std::string_view kGone = "alice@wexa.test has no device in this conversation any more";

class SignedInAgain : public HomeClients {
  protected:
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
};

TEST_F(SignedInAgain, TheSenderIsToldOnceAndTheSafetyNumbersAgree) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    const Client& bob = c[1];
    auto conv = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    drain(bob);
    ASSERT_TRUE(bob.set_verified("alice@wexa.test", true).ok());

    // Alice signs out (the home forgets her device) and signs in on a new one.
    {
        auto out = c[0].lock()->api.request("DELETE", "/v1/devices/self");
        ASSERT_TRUE(out.ok()) << out.error().to_string();
        ASSERT_EQ(out->status, 200);
    }
    auto again = try_sign_in("alice");
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    const Client alice = *again;

    auto sent = bob.send_message(*conv, "still there?", std::nullopt);
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    EXPECT_FALSE(sent->delivered.contains("alice@wexa.test"));
    auto told = alerts_in(std::exchange(bob.lock()->pending_events, {}));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].conversation, *conv);
    EXPECT_EQ(told[0].account, "alice@wexa.test");
    EXPECT_EQ(told[0].detail, kGone);
    EXPECT_EQ(bob.lock()->conversations.at(*conv).alert, std::string(kGone));
    ASSERT_TRUE(bob.send_message(*conv, "hello?", std::nullopt).ok());
    EXPECT_TRUE(alerts_in(std::exchange(bob.lock()->pending_events, {})).empty());
    EXPECT_TRUE(drain(bob).empty());

    // Adding her again claims her new device; she was verified, so it is a key change first.
    auto add = bob.add_members(*conv, {"alice@wexa.test"});
    ASSERT_FALSE(add.ok());
    EXPECT_TRUE(add.error().is<Error::KeysChanged>()) << add.error().to_string();
    EXPECT_FALSE(contact(bob, "alice@wexa.test").verified);
    EXPECT_TRUE(contact(bob, "alice@wexa.test").blocked());
    EXPECT_FALSE(bob.send_message(*conv, "blocked", std::nullopt).ok());
    ASSERT_TRUE(bob.accept_key_change("alice@wexa.test").ok());
    ASSERT_TRUE(bob.add_members(*conv, {"alice@wexa.test"}).ok());
    drain(alice);
    drain(bob);
    ASSERT_TRUE(alice.lock()->conversations.contains(*conv));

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

}  // namespace
}  // namespace wexa_client::testing
