// Three devices of two accounts as whole clients against the test home: one conversation, texts both
// ways, a restart from the state file, and every text arriving once, in order, without an alert.
#include <gtest/gtest.h>

#include <map>

#include "home_clients.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client::testing {
namespace {

using wexa_home::Fault;

class Messenger : public HomeClients {
  protected:
    // Rounds until the inbox is empty; texts by conversation, alerts counted.
    void drain(const Client& c) {
        for (int i = 0; i < 6; ++i) {
            auto r = c.sync(0);
            ASSERT_TRUE(r.ok()) << c.device_id() << ": " << r.error().to_string();
            bool any = false;
            for (const auto& e : *r) {
                if (const auto* m = std::get_if<UiEvent::Message>(&e.value)) {
                    got[c.device_id()].push_back(m->message.body);
                    any = true;
                }
                if (const auto* a = std::get_if<UiEvent::Alert>(&e.value)) {
                    ADD_FAILURE() << c.device_id() << ": " << a->detail;
                }
                any = any || std::holds_alternative<UiEvent::Conversation>(e.value);
            }
            if (!any && r->empty()) return;
        }
    }
    std::map<std::string, std::vector<std::string>> got;
};

TEST_F(Messenger, TextsBothWaysSurviveARestart) {
    auto c = sign_in({"alice", "bob", "bob"});
    ASSERT_EQ(c.size(), 3u);
    const std::string a = c[0].device_id(), b1 = c[1].device_id(), b2 = c[2].device_id();
    auto conv = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    drain(c[1]);
    drain(c[2]);
    ASSERT_TRUE(c[1].lock()->conversations.contains(*conv));
    ASSERT_TRUE(c[2].lock()->conversations.contains(*conv));

    ASSERT_TRUE(c[0].send_message(*conv, "hello bob", std::nullopt).ok());
    // One send through the signed path: the sealed endpoint refuses once.
    server().set_fault("POST /v1/sealed/send", Fault{.status = 503, .times = 1});
    ASSERT_TRUE(c[0].send_message(*conv, "are you there?", std::nullopt).ok());
    drain(c[1]);
    drain(c[2]);
    ASSERT_TRUE(c[1].send_message(*conv, "yes, from my phone", std::nullopt).ok());
    drain(c[0]);
    drain(c[2]);

    // Device B2 restarts from its state file and goes on.
    c.pop_back();
    Client b2_again = restart(2);
    ASSERT_TRUE(c[0].send_message(*conv, "after the restart", std::nullopt).ok());
    drain(b2_again);
    drain(c[1]);
    ASSERT_TRUE(b2_again.send_message(*conv, "back again", std::nullopt).ok());
    drain(c[0]);
    drain(c[1]);

    EXPECT_EQ(got[b1],
              (std::vector<std::string>{"hello bob", "are you there?", "after the restart", "back again"}));
    EXPECT_EQ(got[b2], (std::vector<std::string>{"hello bob", "are you there?", "yes, from my phone",
                                                 "after the restart"}));
    EXPECT_EQ(got[a], (std::vector<std::string>{"yes, from my phone", "back again"}));
    auto stored = [](const Client& x, const std::string& id) {
        std::vector<std::string> out;
        for (const auto& m : x.lock()->messages[id])
            if (!m.system) out.push_back(m.body);
        return out;
    };
    const std::vector<std::string> all{"hello bob", "are you there?", "yes, from my phone",
                                       "after the restart", "back again"};
    EXPECT_EQ(stored(c[0], *conv), all);
    EXPECT_EQ(stored(c[1], *conv), all);
    EXPECT_EQ(stored(b2_again, *conv), all);
}

// A Welcome for a group alice is still in comes after bob's commit in one batch: it is refused, and
// the commit's change reaches the disk with the batch.
TEST_F(Messenger, ARefusedWelcomeKeepsTheBatchsEarlierChanges) {
    auto c = sign_in({"alice", "bob", "carol", "carol"});
    ASSERT_EQ(c.size(), 4u);
    auto conv = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    drain(c[1]);
    ASSERT_TRUE(c[1].add_members(*conv, {"carol@wexa.test"}).ok());
    {
        // Carol's other device, not in the group, makes one of the same id with alice.
        auto x = c[3].lock();
        auto gid = wexa_base::unhex(*conv);
        ASSERT_TRUE(gid);
        auto packages = x->claim_verified("alice@wexa.test");
        ASSERT_TRUE(packages.ok()) << packages.error().to_string();
        auto group = x->device.create_conversation_with_id(*gid);
        ASSERT_TRUE(group.ok());
        std::vector<wexa_base::Bytes> kps;
        std::vector<std::string> to;
        for (auto& [device, kp] : *packages) {
            to.push_back(device);
            kps.push_back(kp);
        }
        auto commit = group->add(x->device, kps);
        ASSERT_TRUE(commit.ok() && commit->welcome);
        ASSERT_TRUE(x->api.send(to, *commit->welcome).ok());
    }
    auto batch = c[0].sync(0);
    ASSERT_TRUE(batch.ok()) << batch.error().to_string();
    std::size_t refused = 0;
    for (const auto& e : *batch)
        if (const auto* a = std::get_if<UiEvent::Alert>(&e.value))
            refused += a->detail.find("still in that conversation") != std::string::npos;
    EXPECT_EQ(refused, 1u);
    drain(c[2]);

    Client bob = c[1];
    Client carol = c[2];
    c.clear();
    Client alice = restart(0);
    ASSERT_TRUE(bob.send_message(*conv, "after the restart", std::nullopt).ok());
    drain(alice);
    ASSERT_TRUE(carol.send_message(*conv, "carol too", std::nullopt).ok());
    drain(alice);
    EXPECT_EQ(got[alice.device_id()], (std::vector<std::string>{"after the restart", "carol too"}));
}

}  // namespace
}  // namespace wexa_client::testing
