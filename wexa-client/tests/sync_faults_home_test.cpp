// Two devices through a script of home-server faults: closed connections, error statuses on the
// inbox, its acknowledgement and the sends, and slow answers. No text is lost or doubled, and the
// state file opens after every round, and a kill after a send's one save doubles nothing.
#include <gtest/gtest.h>

#include <chrono>

#include "home_clients.hpp"
#include "received_texts.hpp"
#include "wexa-client/src/messaging/reach.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/saved.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client::testing {
namespace {

using wexa_home::Fault;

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
        for (const auto& e : events)
            if (const auto* m = std::get_if<UiEvent::Message>(&e.value)) received.push_back(m->message.body);
    };
    // Read as the next start would, beside the client that still holds the directory.
    auto opens = [&](std::size_t i) {
        const auto& d = devices().at(i);
        vault::Vault v(d.dir, d.key);
        auto loaded = read_state(v);
        ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
        ASSERT_TRUE(loaded->has_value());
        auto again = restore_state(std::move((*loaded)->saved), (*loaded)->snapshot, v);
        EXPECT_TRUE(again.ok()) << again.error().to_string();
    };

    for (std::size_t i = 0; i < script.size(); ++i) {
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
        sent.push_back(body);
        for (int round = 0; round < 4; ++round) {
            auto r = c[1].sync(0);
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
    EXPECT_EQ(received, sent);
    std::vector<std::string> stored;
    for (const auto& m : c[1].lock()->messages[*conv])
        if (!m.system) stored.push_back(m.body);
    EXPECT_EQ(stored, sent);
    opens(0);
    opens(1);
}

// A text goes out after one synced save, which holds its outbox item beside the message: a kill after
// it (before the text left or after) reopens with the item, whose resend the receiver drops.
TEST_F(SyncFaults, AKillAfterASendsOnlySaveResendsTheTextOnce) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    auto conv = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    EXPECT_TRUE(c[1].sync(0).ok());
    auto journal_at = [&] {
        auto in = c[0].lock();
        auto held = in->saving.hold();
        return std::pair{in->saving.generation, in->saving.seq};
    };
    // A fresh journal, which one record leaves far from its next compaction.
    ASSERT_TRUE(c[0].lock()->compact().ok());
    const auto before = journal_at();
    auto sent = c[0].send_message(*conv, "once", std::nullopt);
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    ASSERT_TRUE(reach::settled(c[0], std::chrono::seconds(30)));
    EXPECT_EQ(journal_at(), std::pair(before.first, before.second + 1)) << "one record, one sync";
    EXPECT_TRUE(c[0].outbox_list().empty());

    // What a kill now leaves: the data directory as the send's save left it.
    const auto image = root() / "killed";
    std::filesystem::copy(devices()[0].dir, image, std::filesystem::copy_options::recursive);
    EXPECT_EQ(received_texts(c[1]), (std::vector<std::string>{"once"}));
    c.erase(c.begin());
    devices()[0].client.reset();
    std::filesystem::remove_all(devices()[0].dir);
    std::filesystem::rename(image, devices()[0].dir);
    Client alice = restart(0);
    auto waiting = alice.outbox_list();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].text, "once");
    auto again = alice.outbox_retry(waiting[0].id);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_TRUE(alice.outbox_list().empty());
    EXPECT_TRUE(received_texts(c[0]).empty()) << "the copy is dropped";
    std::vector<std::string> stored;
    for (const auto* who : {&alice, &c[0]})
        for (const auto& m : who->lock()->messages[*conv])
            if (!m.system) stored.push_back(m.body);
    EXPECT_EQ(stored, (std::vector<std::string>{"once", "once"})) << "once on each side";
}

}  // namespace
}  // namespace wexa_client::testing
