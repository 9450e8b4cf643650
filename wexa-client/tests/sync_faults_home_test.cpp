// Two devices through a script of home-server faults: closed connections, error statuses on the
// inbox, its acknowledgement and the sends, and slow answers. No text is lost or doubled, and the
// state file opens after every round.
#include <gtest/gtest.h>

#include <chrono>

#include "home_clients.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/saved.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client::testing {
namespace {

using wexa_home::Fault;

// Alice sends one numbered text for each fault in a script while Bob syncs, and at the end Bob's
// events and his stored messages must both equal the list of texts sent. Each round sets its
// fault, sends, retries from the outbox if the send was queued, syncs Bob four times and clears
// the fault. Syncs may fail during the script, but the three after it must succeed and bring in
// whatever is still waiting.
class SyncFaults : public HomeClients {};

TEST_F(SyncFaults, NothingLostNothingTwice) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    auto conv = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();

    struct Step {
        std::string route;
        Fault fault;
    };
    const std::vector<Step> script{
        {"GET /v1/inbox", Fault{.close = true, .times = 1}},
        {"GET /v1/inbox", Fault{.status = 500, .times = 1}},
        {"GET /v1/inbox", Fault{.status = 503, .times = 1}},
        {"POST /v1/inbox/ack", Fault{.status = 500, .times = 1}},
        {"POST /v1/inbox/ack", Fault{.close = true, .times = 1}},
        {"POST /v1/inbox/ack", Fault{.status = 503, .times = 2}},
        {"POST /v1/sealed/send", Fault{.status = 503, .times = 1}},
        {"POST /v1/sealed/send", Fault{.close = true, .times = 1}},
        {"POST /v1/send", Fault{.status = 500, .times = 1}},
        {"GET /v1/inbox", Fault{.delay = std::chrono::milliseconds(300), .times = 1}},
        {"POST /v1/inbox/ack", Fault{.delay = std::chrono::milliseconds(300), .times = 1}},
    };

    std::vector<std::string> sent, received;
    auto collect = [&](const std::vector<UiEvent>& events) {
        // Other kinds of event are passed over, so `received` holds message bodies alone, in order
        // of arrival.
        for (const auto& e : events)
            if (const auto* m = std::get_if<UiEvent::Message>(&e.value)) received.push_back(m->message.body);
    };
    // Read as the next start would, beside the client that still holds the directory.
    auto opens = [&](std::size_t i) {
        const auto& d = devices().at(i);
        vault::Vault v(d.dir, d.key);
        auto loaded = read_state(v);
        // A failed ASSERT leaves only this lambda; the script goes on.
        ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
        ASSERT_TRUE(loaded->has_value());
        auto again = restore_state(std::move((*loaded)->saved), (*loaded)->snapshot, v);
        EXPECT_TRUE(again.ok()) << again.error().to_string();
    };

    for (std::size_t i = 0; i < script.size(); ++i) {
        // Set before the send, so that the send and Bob's syncs can both run into it.
        server().set_fault(script[i].route, script[i].fault);
        std::string body = "text " + std::to_string(i);
        auto s = c[0].send_message(*conv, body, std::nullopt);
        if (!s) {
            // Kept in the outbox; sent now rather than after its back-off.
            ASSERT_TRUE(s.error().is<Error::Queued>()) << s.error().to_string();
            for (const auto& item : c[0].outbox_list()) {
                auto retried = c[0].outbox_retry(item.id);
                ASSERT_TRUE(retried.ok()) << retried.error().to_string();
            }
        }
        // Added once a round, whether the text went out at once or by a retry; a doubled send
        // would show up as an extra entry in `received`.
        sent.push_back(body);
        for (int round = 0; round < 4; ++round) {
            auto r = c[1].sync(0);
            // A failed sync hands over no events here, so a later one has to deliver those texts.
            if (r) collect(*r);
            opens(1);
        }
        server().clear_faults();
    }
    for (int round = 0; round < 3; ++round) {
        auto r = c[1].sync(0);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        collect(*r);
    }
    // Comparing whole lists catches a lost text, a doubled one and a wrong order alike.
    EXPECT_EQ(received, sent);
    std::vector<std::string> stored;
    for (const auto& m : c[1].lock()->messages[*conv])
        if (!m.system) stored.push_back(m.body);
    EXPECT_EQ(stored, sent);
    opens(0);
    opens(1);
}

}  // namespace
}  // namespace wexa_client::testing
