// A journal record damaged in the middle: the state opens with what was saved before it, the user is
// told how many saves were lost, and no group whose copy may be older than what was sent from it
// sends anything until this device's own commit has moved it on.
#include <gtest/gtest.h>

#include <fstream>

#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/state/journal.hpp"
#include "wexa-client/src/state/vault.hpp"
#include "wexa-client/tests/home_clients.hpp"
#include "wexa-client/tests/received_texts.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client::testing {
namespace {

namespace fs = std::filesystem;

class LostSaves : public HomeClients {
  protected:
    std::vector<std::string> texts(const Client& c) { return received_texts(c); }
    std::size_t sends() const { return requests_to("POST /v1/send") + requests_to("POST /v1/sealed/send"); }
};

// The records of a journal from `from` on, by their length prefixes.
std::size_t frames_from(const std::string& raw, std::size_t from) {
    std::size_t n = 0;
    for (std::size_t at = from; at + 4 <= raw.size(); ++n) {
        const auto* b = reinterpret_cast<const unsigned char*>(raw.data() + at);
        at += 4 + ((std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3]);
    }
    return n;
}

TEST_F(LostSaves, OpensWithTheEarlierRecordsAndSendsNothingFromAnOlderGroup) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    auto conv = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    texts(c[1]);
    ASSERT_TRUE(c[0].send_message(*conv, "kept", std::nullopt).ok());
    const fs::path journal = devices()[0].dir / vault::kJournalName;
    const std::size_t kept_end = fs::file_size(journal);
    ASSERT_TRUE(c[0].send_message(*conv, "lost one", std::nullopt).ok());
    ASSERT_TRUE(c[0].send_message(*conv, "lost two", std::nullopt).ok());
    EXPECT_EQ(texts(c[1]), (std::vector<std::string>{"kept", "lost one", "lost two"}));

    // One bit of the first record after "kept" flipped; more records follow it.
    std::string raw;
    {
        std::ifstream in(journal, std::ios::binary);
        raw.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::size_t lost = frames_from(raw, kept_end);
    ASSERT_GE(lost, 2u);
    raw[kept_end + 30] = static_cast<char>(raw[kept_end + 30] ^ 0x01);
    {
        std::ofstream out(journal, std::ios::binary | std::ios::trunc);
        out << raw;
    }
    // The old handle goes first: it holds the data directory.
    auto reopen = [&] {
        { Client gone = std::move(c[0]); }
        c[0] = restart(0);
    };
    reopen();
    {
        auto in = c[0].lock();
        std::vector<std::string> bodies;
        for (const auto& m : in->messages.at(*conv)) bodies.push_back(m.body);
        EXPECT_EQ(bodies, std::vector<std::string>{"kept"});
        std::vector<std::string> alerts;
        for (const auto& e : in->pending_events)
            if (const auto* a = std::get_if<UiEvent::Alert>(&e.value)) alerts.push_back(a->detail);
        EXPECT_EQ(alerts, std::vector<std::string>{"The last " + std::to_string(lost) +
                                                   " saves on this device were damaged and are lost. "
                                                   "Conversations are brought back in step before anything "
                                                   "more is sent from them."});
        const ConversationInfo& info = in->conversations.at(*conv);
        EXPECT_TRUE(info.out_of_step);
        EXPECT_EQ(
            info.alert.value_or(""),
            "Out of step on this device after lost saves: nothing is sent here until it is back in step");
    }
    // Saved as opened: the next start finds no damage, and the group still out of step.
    reopen();
    EXPECT_TRUE(c[0].lock()->pending_events.empty());
    EXPECT_TRUE(c[0].lock()->conversations.at(*conv).out_of_step);

    // Nothing leaves from the older copy of the group.
    const std::size_t before = sends();
    auto refused = c[0].send_message(*conv, "from the old copy", std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(
        refused.error().to_string(),
        "this conversation is out of step on this device after lost saves; try again once it is back in "
        "step");
    EXPECT_EQ(sends(), before);

    // The next round's own key refresh brings it back: a new epoch, and bob reads what follows.
    const std::uint64_t epoch = [&] {
        auto in = c[0].lock();
        return in->device.conversation(*group_id_of(*conv))->epoch();
    }();
    ASSERT_TRUE(c[0].sync(0).ok());
    {
        auto in = c[0].lock();
        EXPECT_FALSE(in->conversations.at(*conv).out_of_step);
        EXPECT_FALSE(in->conversations.at(*conv).alert.has_value());
        EXPECT_EQ(in->device.conversation(*group_id_of(*conv))->epoch(), epoch + 1);
    }
    ASSERT_TRUE(c[0].send_message(*conv, "back in step", std::nullopt).ok());
    EXPECT_EQ(texts(c[1]), std::vector<std::string>{"back in step"});
}

}  // namespace
}  // namespace wexa_client::testing
