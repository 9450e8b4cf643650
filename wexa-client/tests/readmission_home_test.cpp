// An out-of-step device is let back in only by the group itself: a Welcome from no member of the copy
// it held, or for no later state, is refused; one from a member's group of its own is found out when
// the others' messages cannot be read, and the ask goes again.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/messaging/resync.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/tests/home_clients.hpp"
#include "wexa-client/tests/received_texts.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/device.hpp"
#include "wexa-core/src/error.hpp"

namespace wexa_client::testing {
namespace {

class Readmission : public HomeClients {
  protected:
    // The alerts of one round of the device.
    static std::vector<std::string> round_alerts(const Client& c) {
        std::vector<std::string> out;
        auto r = c.sync(0);
        EXPECT_TRUE(r.ok()) << r.error().to_string();
        if (r)
            for (const auto& e : *r)
                if (const auto* a = std::get_if<UiEvent::Alert>(&e.value)) out.push_back(a->detail);
        return out;
    }
    static resync::Ask ask(const Client& c, const std::string& conv) {
        auto in = c.lock();
        auto it = in->rich.resync_asks.find(conv);
        return it == in->rich.resync_asks.end() ? resync::Ask{} : it->second;
    }
    // A group under the conversation's id made by `maker` alone, moved on by `refreshes` commits,
    // that welcomes alice's asked key package; the Welcome goes to alice through `via`.
    static void own_group(wexa_core::Device& maker, const net::Api& via, const std::string& conv,
                          const std::string& alice, const std::string& key_package, int refreshes) {
        auto group = maker.create_conversation_with_id(*group_id_of(conv));
        ASSERT_TRUE(group.ok()) << group.error().to_string();
        for (int i = 0; i < refreshes; ++i) {
            ASSERT_TRUE(group->refresh(maker).ok());
            ASSERT_TRUE(group->confirm(maker).ok());
        }
        auto added = group->add(maker, {*wexa_base::unb64(key_package)});
        ASSERT_TRUE(added.ok()) << added.error().to_string();
        ASSERT_TRUE(group->confirm(maker).ok());
        ASSERT_TRUE(via.send({alice}, *added->welcome).ok());
    }
};

TEST_F(Readmission, OnlyTheGroupItselfLetsTheDeviceBackIn) {
    auto c = sign_in({"alice", "bob", "carol"});
    ASSERT_EQ(c.size(), 3u);
    const Client &a = c[0], &b = c[1], &cl = c[2];
    auto made = a.start_conversation({"bob@wexa.test", "carol@wexa.test"}, "");
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    const std::string conv = *made;
    received_texts(b);
    received_texts(cl);
    // Bob moves the group on while alice's copy is out of step: her refresh is refused and she asks.
    {
        auto in = b.lock();
        auto group = in->device.conversation(*group_id_of(conv));
        ASSERT_TRUE(group.ok());
        in->commit_refresh(conv, *group);
    }
    {
        auto in = a.lock();
        in->lost_saves(1);
        (void)in->back_in_step(true);
        ASSERT_TRUE(in->rich.resync_asks.contains(conv));
    }
    const std::string key_package = ask(a, conv).key_package;
    const std::string me = a.device_id();

    // Carol's identity under another key, then carol's own key for an earlier state: both refused,
    // the ask still open.
    auto forger = wexa_core::Device::create(cl.device_id());
    ASSERT_TRUE(forger.ok());
    own_group(*forger, cl.api(), conv, me, key_package, 4);
    {
        auto in = cl.lock();
        auto real = in->device.conversation(*group_id_of(conv));
        ASSERT_TRUE(real.ok());
        ASSERT_TRUE(in->device.delete_conversation(*real).ok());
        own_group(in->device, in->api, conv, me, key_package, 0);
    }
    const auto alerts = round_alerts(a);
    const auto has = [&](std::string_view text) {
        return std::any_of(alerts.begin(), alerts.end(),
                           [&](const std::string& t) { return t.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("refused: it came from no member of the conversation as this device knew it"));
    EXPECT_TRUE(has("refused: it was for no later state of the conversation"));
    EXPECT_TRUE(a.lock()->conversations.at(conv).out_of_step);
    EXPECT_EQ(ask(a, conv).key_package, key_package);
    EXPECT_TRUE(ask(a, conv).welcomed_by.empty());

    // Carol's own group at a later state is taken, but alice is not back in step until another
    // account is heard from.
    {
        auto in = cl.lock();
        ASSERT_TRUE(in->device.delete_conversation(*in->device.conversation(*group_id_of(conv))).ok());
        own_group(in->device, in->api, conv, me, key_package, 4);
    }
    round_alerts(a);
    EXPECT_EQ(ask(a, conv).welcomed_by, "carol@wexa.test");
    EXPECT_TRUE(a.lock()->conversations.at(conv).out_of_step);

    // Bob writes in the real group: alice cannot read it there, so she asks again, with a new key
    // package, the devices of the copy she held.
    ASSERT_TRUE(b.send_message(conv, "from the real group", std::nullopt).ok());
    server().clear_requests();
    round_alerts(a);
    round_alerts(a);
    const resync::Ask again = ask(a, conv);
    EXPECT_TRUE(again.welcomed_by.empty());
    EXPECT_TRUE(again.key_package != key_package);
    EXPECT_GT(again.asked, 0u);
    EXPECT_TRUE(again.held_members.contains(b.device_id()));
    EXPECT_EQ(requests_to("POST /v1/send"), 1u);
    EXPECT_TRUE(a.lock()->conversations.at(conv).out_of_step);
}

}  // namespace
}  // namespace wexa_client::testing
