// A video call between alice and bob's two devices against the test home: both bob devices ring, one
// answers, the other learns it was answered elsewhere, both sides derive the same keys, and the hang-up
// ends the call on both.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "home_clients.hpp"
#include "wexa-client/src/calls/book.hpp"
#include "wexa-client/src/state/client.hpp"

namespace wexa_client::testing {
namespace {

class Calls : public HomeClients {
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
};

TEST_F(Calls, RingAnswerElsewhereSameKeysAndHangUp) {
    auto c = sign_in({"alice", "bob", "bob"});
    ASSERT_EQ(c.size(), 3u);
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
    auto sorted = [](std::vector<calls::FrameKey> k) {
        std::sort(k.begin(), k.end(),
                  [](auto& a, auto& b) { return std::tie(a.index, a.pid) < std::tie(b.index, b.pid); });
        return k;
    };
    EXPECT_EQ(sorted(alice_keys->keys), sorted(bob_keys->keys));

    auto hung = c[1].call_hangup(id);
    ASSERT_TRUE(hung.ok()) << hung.error().to_string();
    auto ended = drain(c[0]);
    ASSERT_TRUE(ended.contains(id));
    EXPECT_EQ(ended[id].reason, "hangup");
    EXPECT_EQ(last_line(c[0], *conv).rfind("Video call \u00b7 ", 0), 0u) << last_line(c[0], *conv);
    EXPECT_EQ(last_line(c[1], *conv).rfind("Video call \u00b7 ", 0), 0u) << last_line(c[1], *conv);
}

}  // namespace
}  // namespace wexa_client::testing
