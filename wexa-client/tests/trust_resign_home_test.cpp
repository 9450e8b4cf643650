// A contact who signs out and in again: the old conversation no longer reaches her and the sender is
// told once; her texts wait at a receiver that verified her until the change is accepted, which adds
// her new device back, and both sides then show the same safety number, not verified. What the home
// lists or leaves out never changes a pin by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/messaging/reach.hpp"
#include "wexa-client/src/records/devices/safety.hpp"
#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/tests/clocked_home.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/wire.hpp"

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
    static bool checked(const Client& c) { return reach::settled(c, std::chrono::seconds(30)); }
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
    // Her new device, met on the home's list, is a key change of a verified contact; the mark stays
    // for the user to clear, and the next text waits for the accept.
    EXPECT_TRUE(contact(bob, "alice@wexa.test").verified);
    EXPECT_TRUE(contact(bob, "alice@wexa.test").blocked());
    auto blocked = bob.send_message(*conv, "hello?", std::nullopt);
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().to_string(),
              "queued: " + Error(Error::KeysChanged{"alice@wexa.test"}).to_string());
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

constexpr std::string_view kDevicesRoute = "GET /v1/accounts/{account}/devices";

std::string queued_for(const std::string& account) {
    return "queued: " + Error(Error::KeysChanged{account}).to_string();
}

// The home's list of a contact's devices is not signed as a whole: a device it leaves out keeps its
// pin and its place in the safety number, a key it attests anew for a known device waits for the user,
// and only the user's accept ends the wait.
class TrustListing : public SignedInAgain {
  protected:
    // The home's next answer for the account's devices leaves `device` out.
    void omit_once(const Client& asker, const std::string& account, const std::string& device) {
        auto listed = asker.lock()->api.devices(account);
        ASSERT_TRUE(listed.ok()) << listed.error().to_string();
        std::erase_if(*listed, [&](const wexa_proto::DeviceRecord& r) { return r.device == device; });
        server().set_fault(
            std::string(kDevicesRoute),
            wexa_home::Fault{
                .status = 200, .body = wexa_base::json::write(wexa_proto::Devices{*listed}), .times = 1});
    }
    // A send a minute after the last one, so the reach check asks the home again; answered once that
    // check, which runs beside the send, is done.
    Result<Message> send_later(const Client& from, const std::string& conv, const std::string& text) {
        clock_.advance_ms(61'000);
        auto sent = from.send_message(conv, text, std::nullopt);
        EXPECT_TRUE(checked(from));
        return sent;
    }
};

TEST_F(TrustListing, AnOmissionChangesNoPinAndAnotherKeyWaitsVerifiedOrNot) {
    auto c = sign_in({"alice", "bob", "bob", "carol", "carol"});
    ASSERT_EQ(c.size(), 5u);
    const Client& alice = c[0];
    struct Row {
        const char* name;
        std::size_t first;  // the contact's two devices are this one and the next
        std::string account;
        bool verified;
    };
    for (const Row& row :
         {Row{"verified", 1, "bob@wexa.test", true}, Row{"not verified", 3, "carol@wexa.test", false}}) {
        SCOPED_TRACE(row.name);
        const std::string second = c[row.first + 1].device_id();
        auto conv = alice.start_conversation({row.account}, "");
        ASSERT_TRUE(conv.ok()) << conv.error().to_string();
        ASSERT_TRUE(alice.set_verified(row.account, row.verified).ok());
        const Contact before = contact(alice, row.account);
        ASSERT_EQ(before.devices.size(), 2u);
        const std::string number = alice.safety_number(row.account).value();

        // Left out once: the same pins, number and mark; the dialog names the device.
        omit_once(alice, row.account, second);
        ASSERT_TRUE(send_later(alice, *conv, "one").ok());
        Contact after = contact(alice, row.account);
        EXPECT_TRUE(after.devices.at(second).unlisted);
        after.devices.at(second).unlisted = false;
        EXPECT_EQ(after, before);
        EXPECT_EQ(alice.safety_number(row.account).value(), number);
        auto code = alice.safety_code(row.account);
        ASSERT_TRUE(code.ok());
        EXPECT_EQ(code->changes, (std::vector<KeyChange>{{second, "not listed", std::nullopt}}));
        EXPECT_NE(code->digits, number);  // as it will be once accepted: without that device

        // The same id listed again with another attested key: a key change, the mark untouched.
        const std::string other = wexa_proto::b64(wexa_crypto::random(32));
        ASSERT_TRUE(server().reattest(second, other).ok());
        ASSERT_TRUE(send_later(alice, *conv, "two").ok());
        const Contact changed = contact(alice, row.account);
        EXPECT_TRUE(changed.blocked());
        EXPECT_FALSE(changed.devices.at(second).unlisted);
        EXPECT_EQ(changed.devices.at(second).mls_key, before.devices.at(second).mls_key);
        EXPECT_EQ(changed.devices.at(second).changed_to, other);
        EXPECT_EQ(changed.verified, row.verified);
        EXPECT_EQ(alice.safety_number(row.account).value(), number);
        auto held = alice.send_message(*conv, "three", std::nullopt);
        ASSERT_FALSE(held.ok());
        EXPECT_EQ(held.error().to_string(), queued_for(row.account));
        // Not sent later behind the next row's scripted answer.
        alice.lock()->rich.outbox.clear();

        // Only the user's accept clears the mark and pins the new key.
        ASSERT_TRUE(alice.accept_key_change(row.account).ok());
        const Contact accepted = contact(alice, row.account);
        EXPECT_FALSE(accepted.verified);
        EXPECT_FALSE(accepted.blocked());
        EXPECT_EQ(accepted.devices.at(second).mls_key, other);
    }
}

TEST_F(TrustListing, TwiceSignedInStaysAQuestionUntilTheAccept) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    const Client& bob = c[1];
    const std::string first = c[0].device_id();
    auto conv = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    drain(bob);
    ASSERT_TRUE(bob.set_verified("alice@wexa.test", true).ok());

    const Client second = sign_out_and_in(c[0]);
    clock_.advance_ms(61'000);
    ASSERT_TRUE(bob.set_disappearing(*conv, 3600).ok());
    // The announcement's reach check runs beside it.
    reach::kick(bob);
    ASSERT_TRUE(checked(bob));
    EXPECT_TRUE(contact(bob, "alice@wexa.test").blocked());
    const Client third = sign_out_and_in(second);
    clock_.advance_ms(61'000);
    // The question holds every send to alice at the key-change gate: the check is asked for here.
    EXPECT_TRUE(bob.set_disappearing(*conv, std::nullopt).error().is<Error::KeysChanged>());
    reach::want(*bob.lock(), *conv);
    reach::kick(bob);
    ASSERT_TRUE(checked(bob));

    // Still the question: the third device waits untrusted, and neither claimed nor texted.
    const Contact alice = contact(bob, "alice@wexa.test");
    EXPECT_TRUE(alice.blocked());
    EXPECT_TRUE(alice.verified);
    ASSERT_TRUE(alice.devices.contains(third.device_id()));
    EXPECT_TRUE(alice.devices.at(third.device_id()).mls_key.empty());
    EXPECT_TRUE(alice.devices.at(first).unlisted);
    EXPECT_TRUE(alice.devices.at(second.device_id()).unlisted);
    auto added = bob.add_members(*conv, {"alice@wexa.test"});
    ASSERT_FALSE(added.ok());
    EXPECT_TRUE(added.error().is<Error::KeysChanged>()) << added.error().to_string();
    auto held = send_later(bob, *conv, "are you there?");
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().to_string(), queued_for("alice@wexa.test"));
    auto from_her = third.start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(from_her.ok()) << from_her.error().to_string();
    auto hers = third.send_message(*from_her, "it's me", std::nullopt);
    ASSERT_TRUE(hers.ok()) << hers.error().to_string();
    drain(bob);
    EXPECT_EQ(bob.lock()->find_message(*from_her, hers->id), nullptr);

    // The accept: the third device trusted, the two gone ones let go, her text shown.
    auto code = bob.safety_code("alice@wexa.test");
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(code->changes.size(), 3u);
    ASSERT_TRUE(bob.accept_key_change("alice@wexa.test", &code->changes).ok());
    const Contact now = contact(bob, "alice@wexa.test");
    EXPECT_FALSE(now.blocked());
    EXPECT_EQ(now.devices.size(), 1u);
    EXPECT_EQ(bob.safety_code("alice@wexa.test")->digits, code->digits);
    EXPECT_NE(bob.lock()->find_message(*from_her, hers->id), nullptr);
    // The old chat holds her new device alone, from one commit.
    auto gid = wexa_base::unhex(*conv);
    ASSERT_TRUE(gid);
    auto group = bob.lock()->device.conversation(*gid);
    ASSERT_TRUE(group.ok());
    EXPECT_EQ(group->members(), (std::vector<std::string>{third.device_id(), bob.device_id()}));
}

}  // namespace
}  // namespace wexa_client::testing
