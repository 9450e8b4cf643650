// A device removed from a conversation that never processed its removal still holds the old epoch:
// what it posts there is dropped by the others, while a late text of a member still present is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "home_clients.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client::testing {
namespace {

class RemovedMember : public HomeClients {
  protected:
    // Rounds until the inbox is empty; every alert fails the test.
    static void drain(const Client& c) {
        for (int i = 0; i < 6; ++i) {
            auto r = c.sync(0);
            ASSERT_TRUE(r.ok()) << c.device_id() << ": " << r.error().to_string();
            for (const auto& e : *r)
                if (const auto* a = std::get_if<UiEvent::Alert>(&e.value))
                    ADD_FAILURE() << c.device_id() << ": " << a->detail;
            if (r->empty()) return;
        }
    }
    static std::vector<std::string> texts(const Client& c, const std::string& conv) {
        std::vector<std::string> out;
        for (const auto& m : c.messages(conv))
            if (!m.system) out.push_back(m.body);
        return out;
    }
};

TEST_F(RemovedMember, PastEpochTextOfARemovedDeviceIsDroppedAndAMembersIsRead) {
    auto c = sign_in({"alice", "bob", "carol"});
    ASSERT_EQ(c.size(), 3u);
    auto conv = c[0].start_conversation({"bob@wexa.test", "carol@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    drain(c[1]);
    drain(c[2]);
    ASSERT_TRUE(c[2].lock()->conversations.contains(*conv));

    ASSERT_TRUE(c[0].remove_members(*conv, {"carol@wexa.test"}).ok());
    // Neither bob nor carol has read the removal: both post in the epoch before it.
    ASSERT_TRUE(c[1].send_message(*conv, "bob, a little late", std::nullopt).ok());
    ASSERT_TRUE(c[2].send_message(*conv, "carol, after her removal", std::nullopt).ok());
    drain(c[0]);
    drain(c[1]);

    EXPECT_EQ(texts(c[0], *conv), (std::vector<std::string>{"bob, a little late"}));
    EXPECT_EQ(texts(c[1], *conv), (std::vector<std::string>{"bob, a little late"}));
    EXPECT_EQ(c[0].lock()->conversations.at(*conv).members,
              (std::vector<std::string>{"alice@wexa.test", "bob@wexa.test"}));
}

}  // namespace
}  // namespace wexa_client::testing
