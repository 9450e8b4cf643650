// The reach check asks the home for what it needs before it takes the client lock: a home slow to
// answer keeps no command waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "wexa-client/src/messaging/reach.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/tests/home_clients.hpp"

namespace wexa_client::testing {
namespace {

using namespace std::chrono_literals;

class ReachOffLock : public HomeClients {};

TEST_F(ReachOffLock, HomeKeysAreFetchedBeforeTheLock) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    const Client& a = c[0];
    auto conv = a.start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    ASSERT_TRUE(reach::settled(a, 10s));

    // Alice no longer holds her home's keys, and the home holds its answer for them.
    server().set_fault("GET /.well-known/wexa-home.json", wexa_home::Fault{.delay = 2000ms});
    {
        auto in = a.lock();
        in->home_keys.clear();
        in->home_keys_asked.clear();
        reach::want(*in, *conv);
    }
    server().clear_requests();
    reach::kick(a);
    auto longest = 0ms;
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (bool running = true; running && std::chrono::steady_clock::now() < until;) {
        const auto asked = std::chrono::steady_clock::now();
        running = a.lock()->reach_running;
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - asked));
        // Real threads: the job runs beside this one.
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(longest, 1000ms);
    ASSERT_TRUE(reach::settled(a, 10s));
    EXPECT_EQ(requests_to("GET /.well-known/wexa-home.json"), 1u);
    EXPECT_TRUE(a.lock()->home_keys.contains("wexa.test"));
}

}  // namespace
}  // namespace wexa_client::testing
