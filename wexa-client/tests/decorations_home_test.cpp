// Decorations between whole clients on the test home: two accounts on three devices react, edit, pin,
// send receipts, set a timer and a picture and delete, and every device ends with the same state.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "home_clients.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/tests/send_fixture.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_client::testing {
namespace {

class Decorations : public HomeClients {
  protected:
    // Rounds until a round brings nothing.
    static void drain(const Client& c) {
        // The bound keeps two devices that go on answering each other from looping forever. A
        // failed ASSERT leaves this helper, not the test that called it.
        for (int i = 0; i < 6; ++i) {
            auto r = c.sync(0);
            ASSERT_TRUE(r.ok()) << c.device_id() << ": " << r.error().to_string();
            if (r->empty()) return;
        }
    }
    // Copies the message while the lock is held, so no pointer into the client's state outlives
    // it. An unknown id gives an empty Message, which makes the caller's comparison fail instead
    // of crashing.
    static Message stored(const Client& c, const std::string& conv, const std::string& id) {
        auto inner = c.lock();
        const Message* m = inner->find_message(conv, id);
        return m ? *m : Message{};
    }
};

TEST_F(Decorations, EveryDeviceConverges) {
    auto c = sign_in({"alice", "bob", "bob"});
    ASSERT_EQ(c.size(), 3u);
    auto conv = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    // One pass visits the devices in order, alice first. What bob's devices send while they drain
    // therefore reaches her in the next pass, which is why the passes below come in pairs.
    auto all = [&] {
        for (const auto& x : c) drain(x);
    };
    all();
    auto sent = c[0].send_message(*conv, "hello bob", std::nullopt);
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    const std::string id = sent->id;
    all();
    all();  // the receipts of the first pass arrive
    EXPECT_TRUE(stored(c[0], *conv, id).delivered.contains("bob@wexa.test"));

    ASSERT_TRUE(c[1].react(*conv, id, std::string("👍")).ok());
    auto edited = c[0].edit_message(*conv, id, "hello again");
    ASSERT_TRUE(edited.ok()) << edited.error().to_string();
    ASSERT_TRUE(c[2].pin(*conv, id, true).ok());
    ASSERT_TRUE(c[0].set_disappearing(*conv, 3600).ok());
    // Twenty bytes that begin with the JPEG marker FF D8 FF; the rest is zero, so what is accepted
    // here is the signature and the size, not a decodable image.
    std::string picture(20, '\0');
    picture[0] = '\xFF';
    picture[1] = '\xD8';
    picture[2] = '\xFF';
    ASSERT_TRUE(c[1].set_avatar(wexa_base::Bytes(picture.begin(), picture.end())).ok());
    all();
    all();

    const Message first = stored(c[0], *conv, id);
    EXPECT_EQ(first.body, "hello again");
    EXPECT_EQ(first.reactions.at("bob@wexa.test").emoji, "👍");
    for (const auto& x : c) {
        const Message m = stored(x, *conv, id);
        EXPECT_EQ(m.body, first.body) << x.device_id();
        EXPECT_EQ(m.edited, first.edited) << x.device_id();
        EXPECT_EQ(m.reactions, first.reactions) << x.device_id();
        // Taken after stored() has returned, because stored() locks the same client itself.
        auto inner = x.lock();
        EXPECT_EQ(inner->conversations.at(*conv).pins, std::vector<std::string>{id}) << x.device_id();
        EXPECT_EQ(inner->conversations.at(*conv).ttl, 3600u) << x.device_id();
    }
    EXPECT_EQ(c[0].avatars().at("bob@wexa.test"), wexa_proto::b64(wexa_base::as_bytes(picture)));
    EXPECT_EQ(c[2].avatars().at("bob@wexa.test"), wexa_proto::b64(wexa_base::as_bytes(picture)));

    ASSERT_TRUE(c[0].delete_message(*conv, id).ok());
    // Bob's phone has not synced since alice deleted the message, so it still holds a live copy
    // and the refusal is about authorship, not about a message already gone.
    auto refused = c[1].delete_message(*conv, id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(
        refused.error().to_string(),
        "security: only the author (or a channel or workspace admin, in a workspace channel) can delete "
        "this message");
    EXPECT_FALSE(stored(c[1], *conv, id).deleted);
    all();
    for (const auto& x : c) EXPECT_TRUE(stored(x, *conv, id).deleted) << x.device_id();
}

// Bob's phone flushes 450 read receipts for alice's messages in a group with alice's two devices and
// bob's tablet.
class ReceiptFlush : public SendHome {
  protected:
    void SetUp() override {
        SendHome::SetUp();
        a_ = peer("alice", "laptop");
        b_ = peer("bob", "phone");
        c_ = peer("bob", "tablet");
        d_ = peer("alice", "desk");
        id_ = group(b_, {&a_, &c_, &d_});
        auto& queue = b_.inner->rich.receipts.pending_read[id_];
        // Each id goes both into the stored messages, where its author can be found, and into the
        // read queue. All 450 come from the laptop, yet the desk belongs to the same account and
        // must get the receipts too.
        for (int i = 0; i < 450; ++i) {
            Message m;
            m.id = fmt::format("m{:03}", i);
            m.from = a_.id;
            m.ts = 1;
            b_.inner->messages[id_].push_back(m);
            queue.insert(m.id);
        }
        // Drops the requests made while the group was set up, so the tests count the flush's sends
        // alone.
        server_->clear_requests();
    }
    Peer a_, b_, c_, d_;
    std::string id_;
};

TEST_F(ReceiptFlush, ChunksOf200GoToTheAuthorsDevicesOnly) {
    b_.inner->receipts_flush(false);
    auto sends = log_of(kSend);
    ASSERT_EQ(sends.size(), 3u);
    // The expected recipients are picked out of the group's own member list, so they come in the
    // order in which the sends name them.
    auto group = open(*b_.inner, id_);
    std::vector<std::string> authors;
    for (const auto& d : group.members())
        if (d == a_.id || d == d_.id) authors.push_back(d);
    for (const auto& s : sends) EXPECT_EQ(send_to(s), authors);
    // 450 ids make chunks of 200, 200 and 50. Once all three are accepted the entry goes, and the
    // gap counter has risen by one for each send.
    EXPECT_TRUE(b_.inner->rich.receipts.pending_read.empty());
    EXPECT_EQ(b_.inner->rich.gaps.at(id_), 3u);
}

TEST_F(ReceiptFlush, AFailedChunkKeepsTheWholeEntry) {
    // Lets the first send through and fails the second. A third would succeed if it were tried, so
    // the count of two shows that the flush stops at the first failure. The first 200 ids stay
    // queued although they were accepted.
    server_->set_fault(std::string(kSend), {.status = 500, .times = 1, .skip = 1});
    b_.inner->receipts_flush(false);
    EXPECT_EQ(log_of(kSend).size(), 2u);  // the third chunk is not sent
    EXPECT_EQ(b_.inner->rich.receipts.pending_read.at(id_).size(), 450u);
}

}  // namespace
}  // namespace wexa_client::testing
