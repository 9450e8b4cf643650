// Two devices through a script of home-server faults: closed connections, error statuses on the
// inbox, its acknowledgement and the sends, and slow answers. No text is lost or doubled, and the
// state file opens after every round, and a kill after a send's one save doubles nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "home_clients.hpp"
#include "received_texts.hpp"
#include "wexa-client/src/messaging/reach.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/saved.hpp"
#include "wexa-client/src/state/vault.hpp"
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

// A text goes out after one synced save, which holds its outbox item beside the message; the item's
// going is a record the disk may lose. A kill that loses it (before the text left or after) reopens
// with the item, whose resend the receiver drops; one that keeps it reopens with the text sent.
TEST_F(SyncFaults, AKillAfterASendsOnlySyncedSaveResendsTheTextOnce) {
    namespace fs = std::filesystem;
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    auto conv = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    EXPECT_TRUE(c[1].sync(0).ok());
    // A fresh journal, which two records leave far from its next compaction.
    ASSERT_TRUE(c[0].lock()->compact().ok());
    struct At {
        wexa_base::Bytes generation;
        std::uint64_t seq = 0, size = 0;
        bool unsynced = false;
    };
    auto journal_at = [&] {
        auto in = c[0].lock();
        auto held = in->saving.hold();
        return At{in->saving.generation, in->saving.seq, in->saving.size, in->saving.unsynced};
    };
    const At before = journal_at();
    auto sent = c[0].send_message(*conv, "once", std::nullopt);
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    ASSERT_TRUE(reach::settled(c[0], std::chrono::seconds(30)));
    const At after = journal_at();
    EXPECT_EQ(after.generation, before.generation);
    EXPECT_EQ(after.seq, before.seq + 2) << "the synced record and the item's going";
    EXPECT_TRUE(after.unsynced);
    EXPECT_TRUE(c[0].outbox_list().empty());

    // What kills now leave: the journal with its last record, and without it.
    const fs::path kept = root() / "kept", lost = root() / "lost";
    fs::copy(devices()[0].dir, kept, fs::copy_options::recursive);
    fs::copy(devices()[0].dir, lost, fs::copy_options::recursive);
    {
        std::string raw;
        std::ifstream in(lost / vault::kJournalName, std::ios::binary);
        raw.assign(std::istreambuf_iterator<char>(in), {});
        ASSERT_EQ(raw.size(), after.size);
        const auto* b = reinterpret_cast<const unsigned char*>(raw.data() + before.size);
        const std::size_t first =
            4 + ((std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3]);
        fs::resize_file(lost / vault::kJournalName, before.size + first);
    }
    EXPECT_EQ(received_texts(c[1]), (std::vector<std::string>{"once"}));
    c.erase(c.begin());
    devices()[0].client.reset();
    auto restart_from = [&](const fs::path& image) {
        fs::remove_all(devices()[0].dir);
        fs::copy(image, devices()[0].dir, fs::copy_options::recursive);
        return restart(0);
    };
    auto texts_of = [&](const Client& who) {
        std::vector<std::string> out;
        for (const auto& m : who.lock()->messages[*conv])
            if (!m.system) out.push_back(m.body);
        return out;
    };
    {
        Client alice = restart_from(kept);
        EXPECT_TRUE(alice.outbox_list().empty());
        EXPECT_EQ(texts_of(alice), (std::vector<std::string>{"once"}));
    }
    Client alice = restart_from(lost);
    auto waiting = alice.outbox_list();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].text, "once");
    auto again = alice.outbox_retry(waiting[0].id);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_TRUE(alice.outbox_list().empty());
    EXPECT_TRUE(received_texts(c[0]).empty()) << "the copy is dropped";
    EXPECT_EQ(texts_of(alice), (std::vector<std::string>{"once"}));
    EXPECT_EQ(texts_of(c[0]), (std::vector<std::string>{"once"}));
}

}  // namespace
}  // namespace wexa_client::testing
