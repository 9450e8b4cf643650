// The key-change gate on every path that encrypts an application message, and the accept that
// takes exactly what the user was shown.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wexa-client/src/messaging/announce.hpp"
#include "wexa-client/src/messaging/reach.hpp"
#include "wexa-client/src/records/calls/book.hpp"
#include "wexa-client/src/records/devices/safety.hpp"
#include "wexa-client/src/records/error.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/tests/clocked_home.hpp"
#include "wexa-client/tests/team_home.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/safety.hpp"

namespace wexa_client {
namespace {

constexpr std::string_view kGateBob = "bob@wexa.test";

class KeyGate : public testing::ClockedHomeClients {
  protected:
    static void drain(std::vector<Client>& clients) {
        for (int round = 0; round < 4; ++round)
            for (auto& c : clients) ASSERT_TRUE(c.sync(0).ok());
    }
    std::size_t sends() const { return requests_to("POST /v1/send") + requests_to("POST /v1/sealed/send"); }
    // Alice had pinned another key for bob's device: the one it shows waits for her accept.
    static void change_bob(const Client& alice, const std::string& bob_device) {
        auto in = alice.lock();
        PinnedDevice& d = in->contacts.find(std::string(kGateBob))->second.devices.at(bob_device);
        d.changed_to = d.mls_key;
        d.mls_key = wexa_proto::b64(wexa_crypto::random(32));
    }
    static std::string id_of(const Result<Message>& m) { return m ? m->id : std::string(); }
    // Alice and bob, one device each, in a chat both have read.
    void alice_and_bob(std::vector<Client>& c, std::optional<std::string>& conv) {
        c = sign_in({"alice", "bob"});
        ASSERT_EQ(c.size(), 2u);
        auto made = c[0].start_conversation({std::string(kGateBob)}, "");
        ASSERT_TRUE(made.ok()) << made.error().to_string();
        conv = *made;
        drain(c);
    }
};

bool keys_changed(const Error& e) {
    return e.is<Error::KeysChanged>() ||
           (e.is<Error::Queued>() && e.to_string().find("keys changed") != std::string::npos);
}

// Each path that encrypts an application message, in a conversation, a team and a call that bob is
// in, while bob's keys changed: nothing goes to the home but the withdrawals.
TEST_F(KeyGate, EveryPathWaitsButWithdrawals) {
    auto c = sign_in({"alice", "bob", "alice"});
    ASSERT_EQ(c.size(), 3u);
    const Client &a = c[0], &b = c[1];
    auto conv = a.start_conversation({std::string(kGateBob)}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    auto team = a.create_team("Design", "", {std::string(kGateBob)});
    ASSERT_TRUE(team.ok()) << team.error().to_string();
    drain(c);
    const std::string mine = id_of(a.send_text(*conv, "mine"));
    drain(c);
    const std::string his = id_of(b.send_text(*conv, "his"));
    drain(c);
    ASSERT_FALSE(mine.empty());
    ASSERT_FALSE(his.empty());
    auto join = a.call_start(*conv, false);
    ASSERT_TRUE(join.ok()) << join.error().to_string();
    drain(c);
    ASSERT_TRUE(b.call_accept(join->call.id).ok());
    drain(c);
    ASSERT_TRUE(a.lock()->backup_enable(false).ok());
    change_bob(a, b.device_id());

    struct Row {
        std::string path;
        bool withdraws;
        // The command's own failure, when it reports one: it must be the keys-changed error.
        std::function<std::optional<Error>()> run;
    };
    const auto status = [](const Status& s) { return s ? std::nullopt : std::optional<Error>(s.error()); };
    const auto result = [](const auto& r) { return r ? std::nullopt : std::optional<Error>(r.error()); };
    const std::vector<Row> rows = {
        {"compose", false, [&] { return result(a.send_text(*conv, "new")); }},
        {"edit", false, [&] { return result(a.edit_message(*conv, mine, "edited")); }},
        {"deletion", false, [&] { return status(a.delete_message(*conv, mine)); }},
        {"reaction", false, [&] { return status(a.react(*conv, his, std::string("\xF0\x9F\x91\x8D"))); }},
        {"receipt", false,
         [&]() -> std::optional<Error> {
             EXPECT_FALSE(a.lock()->send_receipt(*conv, "r", {his}));
             return std::nullopt;
         }},
        {"pin", false, [&] { return status(a.pin(*conv, his, true)); }},
        {"profile", false,
         [&]() -> std::optional<Error> {
             auto in = a.lock();
             in->rich.profile.removed_at = now_ms();
             in->profile_step();
             EXPECT_TRUE(in->rich.profile.announced.empty() || !in->rich.profile.announced.contains(*conv));
             return std::nullopt;
         }},
        {"settings", false, [&] { return status(a.rename(*conv, "Plans")); }},
        {"timer", false, [&] { return status(a.set_disappearing(*conv, 3600)); }},
        {"recording notice", false, [&] { return result(a.call_rec_set(join->call.id, true)); }},
        {"call signal", false, [&] { return result(a.call_hangup(join->call.id)); }},
        {"team record", false, [&] { return status(a.rename_team(team->id, "Craft", std::nullopt)); }},
        {"own-device record", false,
         [&]() -> std::optional<Error> {
             EXPECT_FALSE(announce::send_own(*a.lock(), "read", wexa_base::json::Value::array(), *conv));
             return std::nullopt;
         }},
        {"recovery-key revocation", true, [&] { return status(a.lock()->backup_disable()); }},
        {"ban record", true, [&] { return result(a.ban_from_team(team->id, kGateBob, true)); }},
        {"leave", true, [&] { return status(a.leave(*conv)); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        server().clear_requests();
        auto failed = row.run();
        if (row.withdraws) {
            EXPECT_FALSE(failed) << failed->to_string();
            EXPECT_GT(sends(), 0u);
        } else {
            if (failed) {
                EXPECT_TRUE(keys_changed(*failed)) << failed->to_string();
            }
            EXPECT_EQ(sends(), 0u);
        }
    }
}

// A text that bob has not got waits at the gate for his added device, and goes at the accept.
TEST_F(KeyGate, ResendToAnAddedDeviceWaitsForTheAccept) {
    std::vector<Client> c;
    std::optional<std::string> conv;
    ASSERT_NO_FATAL_FAILURE(alice_and_bob(c, conv));
    const Client &a = c[0], &b = c[1];
    auto sent = a.send_text(*conv, "while you were away");
    ASSERT_TRUE(sent.ok());
    const auto undelivered = [&] {
        auto in = a.lock();
        return in->find_message(*conv, sent->id)->undelivered;
    };
    {
        auto in = a.lock();
        const std::size_t at = in->message_position(*conv, sent->id);
        in->messages[*conv][at].undelivered = {std::string(kGateBob)};
    }
    change_bob(a, b.device_id());
    server().clear_requests();
    a.lock()->resend_undelivered(*conv, {b.device_id()});
    EXPECT_EQ(sends(), 0u);
    EXPECT_EQ(undelivered(), std::vector<std::string>{std::string(kGateBob)});

    ASSERT_TRUE(a.accept_key_change(kGateBob).ok());
    EXPECT_GT(sends(), 0u);
    EXPECT_TRUE(undelivered().empty());
}

// The accept pins what the dialog listed; a device the home lists only at the accept waits as a new
// change, and the number afterwards is the one compared.
TEST_F(KeyGate, AcceptTakesWhatWasShown) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    const Client& a = c[0];
    auto conv = a.start_conversation({std::string(kGateBob)}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    drain(c);
    ASSERT_TRUE(a.set_verified(kGateBob, true).ok());
    const auto list_bob = [&] {
        auto in = a.lock();
        auto listed = in->api.devices(kGateBob);
        ASSERT_TRUE(listed.ok());
        reach::note_listing(*in, std::string(kGateBob), *listed);
    };
    auto second = sign_in({"bob"});
    ASSERT_EQ(second.size(), 1u);
    list_bob();
    auto code = a.safety_code(kGateBob);
    ASSERT_TRUE(code.ok());
    ASSERT_EQ(code->changes.size(), 1u);
    EXPECT_EQ(code->changes[0].device, second[0].device_id());
    EXPECT_EQ(a.set_verified(kGateBob, true).error().to_string(),
              "accept the waiting key changes before marking this contact verified");

    auto third = sign_in({"bob"});
    ASSERT_EQ(third.size(), 1u);
    ASSERT_TRUE(a.accept_key_change(kGateBob, &code->changes).ok());
    EXPECT_EQ(a.safety_number(kGateBob).value(), code->digits);
    auto again = a.safety_code(kGateBob);
    ASSERT_TRUE(again.ok());
    ASSERT_EQ(again->changes.size(), 1u);
    EXPECT_EQ(again->changes[0].device, third[0].device_id());
    EXPECT_EQ(again->changes[0].change, KeyChange::kNew);
    EXPECT_FALSE(a.set_verified(kGateBob, true).ok());

    ASSERT_TRUE(a.accept_key_change(kGateBob, &again->changes).ok());
    EXPECT_EQ(a.safety_number(kGateBob).value(), again->digits);
    EXPECT_TRUE(a.set_verified(kGateBob, true).ok());
}

// Each side's number covers every device of both accounts as it holds them: bob and both of alice's
// devices show one number; two one-device accounts keep the number they had.
TEST_F(KeyGate, OneNumberOnBothSides) {
    auto c = sign_in({"alice", "bob", "alice"});
    ASSERT_EQ(c.size(), 3u);
    const Client &a1 = c[0], &b = c[1], &a2 = c[2];
    auto conv = a1.start_conversation({std::string(kGateBob)}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    drain(c);
    const std::string bobs = b.safety_number("alice@wexa.test").value();
    EXPECT_EQ(a1.safety_number(kGateBob).value(), bobs);
    EXPECT_EQ(a2.safety_number(kGateBob).value(), bobs);
    EXPECT_EQ(a2.safety_code(kGateBob).value().digits, bobs);

    // One device each: the number over just the two keys, as a device that counts only itself has it.
    auto carol = sign_in({"carol"});
    ASSERT_EQ(carol.size(), 1u);
    auto with_carol = b.start_conversation({"carol@wexa.test"}, "");
    ASSERT_TRUE(with_carol.ok());
    ASSERT_TRUE(carol[0].sync(0).ok());
    const wexa_base::Bytes bob_key = b.lock()->device.signature_key();
    const wexa_base::Bytes carol_key = carol[0].lock()->device.signature_key();
    const std::string two = wexa_proto::safety_number({kGateBob, std::span(&bob_key, 1)},
                                                      {"carol@wexa.test", std::span(&carol_key, 1)});
    EXPECT_EQ(b.safety_number("carol@wexa.test").value(), two);
    EXPECT_EQ(carol[0].safety_number(kGateBob).value(), two);
}

// A device that sends nothing for the renewal interval renews its leaf, once, so its members hear
// from it whatever its receipt settings.
TEST_F(KeyGate, AnIdleDeviceRenewsItsLeaf) {
    std::vector<Client> c;
    std::optional<std::string> conv;
    ASSERT_NO_FATAL_FAILURE(alice_and_bob(c, conv));
    const Client &a = c[0], &b = c[1];
    ASSERT_TRUE(b.set_receipt_settings(false, false).ok());
    const auto epoch = [&](const Client& d) {
        return d.lock()->device.conversation(*group_id_of(*conv))->epoch();
    };
    const std::uint64_t start = epoch(a);
    clock_.advance_ms(6ULL * 86'400'000);
    drain(c);
    EXPECT_EQ(epoch(a), start);
    clock_.advance_ms(2ULL * 86'400'000);
    drain(c);
    // Alice renewed first; bob's renewal met hers and goes again an hour on. Each read the other's.
    EXPECT_EQ(epoch(a), start + 1);
    EXPECT_EQ(epoch(b), start + 1);
    clock_.advance_ms(3'601'000);
    drain(c);
    EXPECT_EQ(epoch(a), start + 2);
    EXPECT_EQ(epoch(b), start + 2);
    drain(c);
    EXPECT_EQ(epoch(a), start + 2);
}

}  // namespace
}  // namespace wexa_client
