// A journal record damaged in the middle: the state opens with what was saved before it, the user is
// told how many saves were lost, and no group whose copy may be older than what was sent from it
// sends anything until this device's own commit has moved it on, or, when the group took a commit
// the lost saves held, until a member has re-admitted the device on its signed ask (what the group
// sent meanwhile is read after the Welcome).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>

#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/messaging/not_sent.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/messaging/resync.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/state/journal.hpp"
#include "wexa-client/src/state/vault.hpp"
#include "wexa-client/tests/home_clients.hpp"
#include "wexa-client/tests/received_texts.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/message.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_client::testing {
namespace {

namespace fs = std::filesystem;

// The records of a journal from `from` on, by their length prefixes.
std::size_t frames_from(const std::string& raw, std::size_t from) {
    std::size_t n = 0;
    for (std::size_t at = from; at + 4 <= raw.size(); ++n) {
        const auto* b = reinterpret_cast<const unsigned char*>(raw.data() + at);
        at += 4 + ((std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3]);
    }
    return n;
}

class LostSaves : public HomeClients {
  protected:
    std::vector<std::string> texts(const Client& c) { return received_texts(c); }
    std::size_t sends() const { return requests_to("POST /v1/send") + requests_to("POST /v1/sealed/send"); }

    // Flips one bit of the first journal record of device 0 after `kept_end`; the records from there on.
    std::size_t damage(std::size_t kept_end) {
        const fs::path journal = devices()[0].dir / vault::kJournalName;
        std::string raw;
        {
            std::ifstream in(journal, std::ios::binary);
            raw.assign(std::istreambuf_iterator<char>(in), {});
        }
        EXPECT_GT(raw.size(), kept_end + 30);
        if (raw.size() <= kept_end + 30) return 0;
        const std::size_t lost = frames_from(raw, kept_end);
        raw[kept_end + 30] = static_cast<char>(raw[kept_end + 30] ^ 0x01);
        std::ofstream out(journal, std::ios::binary | std::ios::trunc);
        out << raw;
        return lost;
    }
    // The old handle goes first: it holds the data directory.
    void reopen(std::vector<Client>& c) {
        { Client gone = std::move(c[0]); }
        c[0] = restart(0);
    }
    static std::uint64_t epoch(const Client& c, const std::string& conv) {
        auto in = c.lock();
        auto group = in->device.conversation(*group_id_of(conv));
        return group ? group->epoch() : 0;
    }
    static void sign(const wexa_core::Device& d, resync::Request& r) {
        r.sig = wexa_proto::b64(*d.sign_statement(resync::kLabel, resync::signed_text(r)));
    }
    // A re-admission ask of `asker` for the conversation, with a new key package of its device.
    static resync::Request ask_of(const Client& asker, const std::string& conv) {
        auto in = asker.lock();
        resync::Request r{
            conv, in->api.device_id(), wexa_proto::b64(*in->device.key_package()), wexa_proto::now(), {}, 0};
        sign(in->device, r);
        return r;
    }
    // The key package's leaf encryption key, to find the leaf it brought.
    static wexa_base::Bytes leaf_key(const std::string& key_package) {
        return wexa_core::key_package_identity(*wexa_base::unb64(key_package))->encryption_key;
    }
    static bool fresh_leaf(const Client& c, const std::string& conv, const std::string& device,
                           const std::string& key_package) {
        auto in = c.lock();
        return in->device.conversation(*group_id_of(conv))->leaf_has(device, leaf_key(key_package));
    }
};

TEST_F(LostSaves, OpensWithTheEarlierRecordsAndSendsNothingFromAnOlderGroup) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    auto conv = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    texts(c[1]);
    ASSERT_TRUE(c[0].send_message(*conv, "kept", std::nullopt).ok());
    const std::size_t kept_end = fs::file_size(devices()[0].dir / vault::kJournalName);
    ASSERT_TRUE(c[0].send_message(*conv, "lost one", std::nullopt).ok());
    ASSERT_TRUE(c[0].send_message(*conv, "lost two", std::nullopt).ok());
    EXPECT_EQ(texts(c[1]), (std::vector<std::string>{"kept", "lost one", "lost two"}));

    // One bit of the first record after "kept" flipped; more records follow it.
    const std::size_t lost = damage(kept_end);
    ASSERT_GE(lost, 2u);
    reopen(c);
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
    reopen(c);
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

// The lost saves held bob's commit, which the group took: the device's own refresh is refused as stale
// for good, so it asks; bob re-admits it first and carol, asked too, sees that and drops her copy of
// the ask. Nothing leaves alice's older copy of the group, and the text queued meanwhile goes after.
TEST_F(LostSaves, AGroupThatTookALostCommitReadmitsTheDeviceOnItsAsk) {
    auto c = sign_in({"alice", "bob", "carol"});
    ASSERT_EQ(c.size(), 3u);
    auto made = c[0].start_conversation({"bob@wexa.test", "carol@wexa.test"}, "");
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    const std::string conv = *made;
    texts(c[1]);
    texts(c[2]);
    ASSERT_TRUE(c[0].send_message(conv, "kept", std::nullopt).ok());
    EXPECT_EQ(texts(c[1]), std::vector<std::string>{"kept"});
    texts(c[2]);
    const std::size_t kept_end = fs::file_size(devices()[0].dir / vault::kJournalName);
    {
        auto in = c[1].lock();
        auto group = in->device.conversation(*group_id_of(conv));
        ASSERT_TRUE(group.ok());
        in->commit_refresh(conv, *group);
    }
    ASSERT_TRUE(c[0].sync(0).ok());
    texts(c[2]);
    ASSERT_EQ(epoch(c[0], conv), epoch(c[1], conv));
    ASSERT_TRUE(c[0].send_message(conv, "lost", std::nullopt).ok());
    EXPECT_EQ(texts(c[1]), std::vector<std::string>{"lost"});

    ASSERT_GE(damage(kept_end), 2u);
    reopen(c);
    ASSERT_EQ(epoch(c[0], conv) + 1, epoch(c[1], conv));
    ASSERT_TRUE(c[0].lock()->conversations.at(conv).out_of_step);
    const std::size_t sealed = requests_to("POST /v1/sealed/send");

    // A text queued for the conversation is held, not given up.
    const std::string held = rand_hex(16);
    {
        auto in = c[0].lock();
        (void)in->queue_text(held, conv, "held text", std::nullopt, Error::Network{"offline"});
        in->rich.outbox.back().next_try = 0;
    }
    auto retried = c[0].outbox_retry(held);
    ASSERT_TRUE(retried.ok()) << retried.error().to_string();
    EXPECT_FALSE(*retried);
    {
        auto in = c[0].lock();
        ASSERT_EQ(in->rich.outbox.size(), 1u);
        EXPECT_FALSE(outbox::not_sent(in->rich.outbox.front()));
    }

    // The refresh meets bob's taken commit: once the inbox is drained (the receipts of a later epoch
    // that came meanwhile read nowhere), the device asks bob and carol.
    const auto asked = [&] { return c[0].lock()->rich.resync_asks.contains(conv); };
    for (int round = 0; round < 3 && !asked(); ++round) ASSERT_TRUE(c[0].sync(0).ok());
    std::string key_package;
    {
        auto in = c[0].lock();
        ASSERT_TRUE(in->rich.resync_asks.contains(conv));
        key_package = in->rich.resync_asks.at(conv).key_package;
        EXPECT_TRUE(in->conversations.at(conv).out_of_step);
        // Held, refused and asked: nothing was encrypted from the old copy.
        EXPECT_EQ(requests_to("POST /v1/sealed/send"), sealed);
        EXPECT_EQ(in->conversations.at(conv).alert.value_or(""),
                  "Out of step on this device after lost saves: asking the other members' devices to let it "
                  "back in; nothing is sent here until then");
    }
    // bob and carol queue it; bob's next round commits first, carol's meets that commit and drops hers.
    // The ask and the queue are stored facts: restarts of alice and bob resume them.
    ASSERT_TRUE(c[1].sync(0).ok());
    ASSERT_TRUE(c[2].sync(0).ok());
    EXPECT_EQ(c[2].lock()->rich.resyncs.size(), 1u);
    reopen(c);
    { Client gone = std::move(c[1]); }
    c[1] = restart(1);
    EXPECT_EQ(c[1].lock()->rich.resyncs.size(), 1u);
    {
        auto in = c[0].lock();
        ASSERT_TRUE(in->rich.resync_asks.contains(conv));
        EXPECT_EQ(in->rich.resync_asks.at(conv).key_package, key_package);
        EXPECT_TRUE(in->conversations.at(conv).out_of_step);
    }
    // bob's Welcome fails for the rest of his round, and carol writes in the new epoch before it goes
    // again.
    const std::uint64_t before = epoch(c[1], conv);
    server().set_fault("POST /v1/send", wexa_home::Fault{.status = 500, .skip = 1});
    ASSERT_TRUE(c[1].sync(0).ok());
    server().clear_faults();
    EXPECT_EQ(c[1].lock()->rich.lost_welcomes.size(), 1u);
    EXPECT_EQ(epoch(c[1], conv), before + 1);
    EXPECT_TRUE(fresh_leaf(c[1], conv, c[0].device_id(), key_package));
    for (int round = 0; round < 3; ++round) ASSERT_TRUE(c[2].sync(0).ok());
    EXPECT_TRUE(c[2].lock()->rich.resyncs.empty());
    EXPECT_EQ(epoch(c[2], conv), before + 1);
    ASSERT_TRUE(c[2].send_message(conv, "while asking", std::nullopt).ok());
    ASSERT_TRUE(c[0].sync(0).ok());
    EXPECT_TRUE(c[0].lock()->rich.early.contains(conv));
    ASSERT_TRUE(c[1].sync(0).ok());

    // The Welcome for the asked key package replaces the old copy, and carol's text is read after it.
    const std::size_t sealed_before_welcome = requests_to("POST /v1/sealed/send");
    auto welcomed = c[0].sync(0);
    ASSERT_TRUE(welcomed.ok()) << welcomed.error().to_string();
    EXPECT_TRUE(std::any_of(welcomed->begin(), welcomed->end(), [](const UiEvent& e) {
        const auto* m = std::get_if<UiEvent::Message>(&e.value);
        return m && m->message.body == "while asking";
    }));
    {
        auto in = c[0].lock();
        const ConversationInfo& info = in->conversations.at(conv);
        EXPECT_FALSE(info.out_of_step);
        EXPECT_FALSE(info.alert.has_value());
        EXPECT_FALSE(in->rich.resync_asks.contains(conv));
        EXPECT_FALSE(in->rich.early.contains(conv));
        ASSERT_EQ(in->rich.outbox.size(), 1u);
        EXPECT_LE(in->rich.outbox.front().next_try, wexa_proto::now());
    }
    EXPECT_EQ(epoch(c[0], conv), before + 1);
    // The receipt of carol's text alone: the held text waits for its retry.
    EXPECT_EQ(requests_to("POST /v1/sealed/send"), sealed_before_welcome + 1);
    ASSERT_TRUE(c[0].outbox_retry(held).ok());
    ASSERT_TRUE(c[0].send_message(conv, "back in step", std::nullopt).ok());
    EXPECT_EQ(texts(c[1]), (std::vector<std::string>{"held text", "back in step"}));
    EXPECT_EQ(texts(c[2]), (std::vector<std::string>{"held text", "back in step"}));
    // And it reads the group again.
    ASSERT_TRUE(c[1].send_message(conv, "welcome back", std::nullopt).ok());
    EXPECT_EQ(texts(c[0]), std::vector<std::string>{"welcome back"});
}

// Asks a member must not act on: each leaves bob's group as it was; then the genuine one is taken,
// once.
TEST_F(LostSaves, AForgedReplayedOrOtherKeyAskIsRefused) {
    auto c = sign_in({"alice", "bob", "carol"});
    ASSERT_EQ(c.size(), 3u);
    auto made = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    const std::string conv = *made;
    texts(c[1]);
    const std::string alice = c[0].device_id();
    auto carol_package = [&] { return ask_of(c[2], conv).key_package; };

    using Tweak = std::function<wexa_base::Bytes(resync::Request&, Inner & bob)>;
    const auto item = [](const resync::Request& r) { return resync::write_item(r); };
    const auto resigned = [&](resync::Request& r) {
        auto in = c[0].lock();
        sign(in->device, r);
        return item(r);
    };
    const std::vector<std::pair<std::string, Tweak>> cases = {
        {"signed by another device's key",
         [&](resync::Request& r, Inner&) {
             auto in = c[2].lock();
             sign(in->device, r);
             return item(r);
         }},
        {"a device that is not in the conversation",
         [&](resync::Request&, Inner&) { return item(ask_of(c[2], conv)); }},
        {"changed after signing",
         [&](resync::Request& r, Inner&) {
             r.ts -= 1;
             return item(r);
         }},
        {"another device's key package",
         [&](resync::Request& r, Inner&) {
             r.key_package = carol_package();
             return resigned(r);
         }},
        {"a new signature key under the same device id",
         [&](resync::Request& r, Inner&) {
             auto other = wexa_core::Device::create(alice);
             r.key_package = wexa_proto::b64(*other->key_package());
             return resigned(r);
         }},
        {"stale",
         [&](resync::Request& r, Inner&) {
             r.ts = wexa_proto::now() - 601;
             return resigned(r);
         }},
        {"from too far ahead",
         [&](resync::Request& r, Inner&) {
             r.ts = wexa_proto::now() + 301;
             return resigned(r);
         }},
        {"a conversation bob does not hold",
         [&](resync::Request& r, Inner&) {
             r.conversation = std::string(64, 'a');
             return resigned(r);
         }},
        {"an account that left",
         [&](resync::Request& r, Inner& bob) {
             bob.rich.leavers[conv].insert("alice@wexa.test");
             return item(r);
         }},
        {"not JSON",
         [&](resync::Request&, Inner&) {
             std::string raw = std::string(resync::kMagic) + "{\"conversation\":";
             return wexa_base::Bytes(raw.begin(), raw.end());
         }},
        {"too large",
         [&](resync::Request& r, Inner&) {
             wexa_base::Bytes raw = item(r);
             raw.resize(resync::kMaxItemBytes + 1, ' ');
             return raw;
         }},
    };
    const std::uint64_t start = epoch(c[1], conv);
    for (const auto& [name, tweak] : cases) {
        resync::Request r = ask_of(c[0], conv);
        auto in = c[1].lock();
        in->rich.resync_seen.clear();
        wexa_base::Bytes bytes = tweak(r, *in);
        in->on_resync(bytes);
        (void)in->resync_step();
        in->rich.leavers.clear();
        EXPECT_TRUE(in->rich.resyncs.empty()) << name;
        auto group = in->device.conversation(*group_id_of(conv));
        EXPECT_EQ(group->epoch(), start) << name;
    }

    // A hostile relay changing bytes of a genuine ask at random: nothing it makes is taken.
    resync::Request r = ask_of(c[0], conv);
    const wexa_base::Bytes genuine = item(r);
    for (std::uint32_t seed = 0; seed < 200; ++seed) {
        std::mt19937 rng(seed);
        wexa_base::Bytes bytes = genuine;
        const std::size_t changes = 1 + rng() % 3;
        for (std::size_t k = 0; k < changes; ++k) {
            const std::size_t at = rng() % bytes.size();
            switch (rng() % 3) {
                case 0:
                    bytes[at] = static_cast<std::uint8_t>(bytes[at] ^ (1u << (rng() % 8)));
                    break;
                case 1:
                    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
                    break;
                default:
                    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                 static_cast<std::uint8_t>(rng()));
                    break;
            }
        }
        auto read = resync::read_item(bytes);
        if (read && *read == r) continue;
        auto in = c[1].lock();
        in->rich.resync_seen.clear();
        in->on_resync(bytes);
        (void)in->resync_step();
        EXPECT_TRUE(in->rich.resyncs.empty()) << seed;
        EXPECT_EQ(in->device.conversation(*group_id_of(conv))->epoch(), start) << seed;
    }

    // The genuine ask: taken once, its replay and a second ask at once after it are not.
    {
        auto in = c[1].lock();
        in->rich.resync_seen.clear();
        in->on_resync(item(r));
        ASSERT_EQ(in->rich.resyncs.size(), 1u);
        auto events = in->resync_step();
        EXPECT_EQ(events.size(), 1u);
        in->on_resync(item(r));
        resync::Request again = r;
        again.ts += 1;
        sign(c[0].lock()->device, again);
        in->on_resync(item(again));
        EXPECT_TRUE(in->rich.resyncs.empty());
    }
    EXPECT_EQ(epoch(c[1], conv), start + 1);
    EXPECT_TRUE(fresh_leaf(c[1], conv, alice, r.key_package));
}

// In a channel a team governs, bob, a plain member, re-admits carol's device: the same device out and
// in is no removal, so nobody audits, strikes or undoes it, and carol reads and posts again.
TEST_F(LostSaves, ARejoinInAGovernedChannelIsNoChangeToJudge) {
    auto c = sign_in({"alice", "bob", "carol"});
    ASSERT_EQ(c.size(), 3u);
    auto made = c[0].create_team("Design", "", {"bob@wexa.test", "carol@wexa.test"});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    const std::string team = made->id, general = made->channels.at(0).id;
    auto settle = [&] {
        for (int round = 0; round < 3; ++round)
            for (auto& d : c) ASSERT_TRUE(d.sync(0).ok());
    };
    settle();
    ASSERT_EQ(epoch(c[1], general), epoch(c[2], general));
    const auto audit_rows = [&] { return c[0].lock()->teams.log.audit[team].size(); };
    const std::size_t rows = audit_rows();

    // carol's device asks as one whose copy fell behind would.
    resync::Request r = ask_of(c[2], general);
    {
        auto in = c[2].lock();
        in->rich.resync_asks[general] = resync::Ask{r.key_package, r.ts};
        in->conversations.at(general).out_of_step = true;
    }
    {
        auto in = c[1].lock();
        in->on_resync(resync::write_item(r));
        ASSERT_EQ(in->resync_step().size(), 1u);
    }
    settle();
    // Let back in by bob, carol's device is in step once another account is heard from there.
    EXPECT_TRUE(c[2].lock()->conversations.at(general).out_of_step);
    ASSERT_TRUE(c[0].send_message(general, "hello", std::nullopt).ok());
    settle();
    {
        auto in = c[0].lock();
        EXPECT_FALSE(in->teams.log.recover.contains(general));
        EXPECT_TRUE(in->teams.log.strikes.empty());
    }
    EXPECT_EQ(audit_rows(), rows);
    EXPECT_FALSE(c[2].lock()->conversations.at(general).out_of_step);
    EXPECT_EQ(epoch(c[2], general), epoch(c[0], general));
    EXPECT_TRUE(fresh_leaf(c[0], general, c[2].device_id(), r.key_package));
    ASSERT_TRUE(c[2].send_message(general, "back", std::nullopt).ok());
    ASSERT_TRUE(c[0].sync(0).ok());
    auto in = c[0].lock();
    EXPECT_EQ(in->messages.at(general).back().body, "back");
}

}  // namespace
}  // namespace wexa_client::testing
