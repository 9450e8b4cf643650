// The reach check runs beside the send, not inside it: with the home holding every device-list answer,
// a send into a conversation of 20 other accounts answers, another command finishes meanwhile, and the
// accounts without a device show on the message once the lists come.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "home_clients.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/messaging/reach.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"

namespace wexa_client::testing {
namespace {

constexpr std::string_view kLists = "GET /v1/accounts/{account}/devices";
constexpr int kSilent = 19;  // accounts of the home with no device: only key packages in the group

class Reach : public HomeClients {
  protected:
    wexa_home::Config home_config() override {
        auto c = HomeClients::home_config();
        const std::string digest = c.accounts.front().password_sha256;
        for (int i = 0; i < kSilent; ++i)
            c.accounts.push_back({"u" + std::to_string(i), 200 + i, digest, std::nullopt});
        return c;
    }

    // Rounds until the inbox is empty.
    static void drain(const Client& c) {
        for (int i = 0; i < 6; ++i) {
            auto r = c.sync(0);
            ASSERT_TRUE(r.ok()) << c.device_id() << ": " << r.error().to_string();
            if (r->empty()) return;
        }
    }
    static std::size_t copies(const Client& c, const std::string& conv, const std::string& id) {
        auto in = c.lock();
        std::size_t n = 0;
        for (const auto& m : in->messages[conv]) n += m.id == id;
        return n;
    }
};

TEST_F(Reach, ASendAnswersWhileTheDeviceListsAreHeld) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    auto conv = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    std::vector<std::string> silent;
    {
        auto in = c[0].lock();
        std::vector<wexa_base::Bytes> kps;
        for (int i = 0; i < kSilent; ++i) {
            silent.push_back("u" + std::to_string(i) + "@wexa.test");
            auto d = wexa_core::Device::create(silent.back() + "/d");
            ASSERT_TRUE(d.ok());
            kps.push_back(d->key_package().value());
        }
        std::sort(silent.begin(), silent.end());
        auto group = in->device.conversation(wexa_base::unhex(*conv).value());
        ASSERT_TRUE(group.ok());
        ASSERT_TRUE(group->add(in->device, kps).ok());
        ASSERT_TRUE(group->confirm(in->device).ok());
        in->update_members(*conv, *group);
    }

    server().hold(std::string(kLists));
    auto sent = c[0].send_message(*conv, "to twenty", std::nullopt);
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    EXPECT_TRUE(sent->undelivered.empty());
    // The check is under way, its requests side by side, and the lock is free for other commands.
    ASSERT_TRUE(server().wait_held(std::string(kLists), 16, std::chrono::seconds(30)));
    EXPECT_EQ(c[0].messages(*conv).back().id, sent->id);
    EXPECT_TRUE(c[0].mark_read(*conv).ok());
    EXPECT_TRUE(c[0].lock()->find_message(*conv, sent->id)->undelivered.empty());

    server().release(std::string(kLists));
    ASSERT_TRUE(reach::settled(c[0], std::chrono::seconds(30)));
    EXPECT_FALSE(c[0].lock()->find_message(*conv, sent->id)->undelivered.empty());
    EXPECT_EQ(c[0].lock()->find_message(*conv, sent->id)->undelivered, silent);
    bool shown = false;
    for (const auto& e : c[0].lock()->pending_events)
        if (const auto* m = std::get_if<UiEvent::Message>(&e.value))
            shown = shown || (m->message.id == sent->id && m->message.undelivered == silent);
    EXPECT_TRUE(shown);
}

// A text written while alice was signed out goes, with its own id, to her new device once that is a
// member; carol, who has it, gets no second copy.
TEST_F(Reach, ATextWrittenWhileSheWasOutReachesHerNewDevice) {
    auto c = sign_in({"alice", "bob", "carol"});
    ASSERT_EQ(c.size(), 3u);
    const Client& bob = c[1];
    auto conv = bob.start_conversation({"alice@wexa.test", "carol@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    drain(c[0]);
    drain(c[2]);
    // Signed out: the home forgets her device.
    auto out = c[0].lock()->api.request("DELETE", "/v1/devices/self");
    ASSERT_TRUE(out.ok() && out->status == 200);

    auto sent = bob.send_message(*conv, "while you were out", std::nullopt);
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    const std::vector<std::string> alice{"alice@wexa.test"};
    ASSERT_TRUE(reach::settled(bob, std::chrono::seconds(30)));
    EXPECT_EQ(bob.lock()->find_message(*conv, sent->id)->undelivered, alice);

    auto again = try_sign_in("alice");
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    auto added = bob.add_members(*conv, alice);
    ASSERT_TRUE(added.ok()) << added.error().to_string();
    EXPECT_TRUE(bob.lock()->find_message(*conv, sent->id)->undelivered.empty());
    drain(*again);
    drain(c[2]);
    EXPECT_EQ(copies(*again, *conv, sent->id), 1u);
    EXPECT_EQ(again->lock()->find_message(*conv, sent->id)->body, "while you were out");
    EXPECT_EQ(copies(c[2], *conv, sent->id), 1u);
}

}  // namespace
}  // namespace wexa_client::testing
