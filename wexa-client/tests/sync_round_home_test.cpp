// The sync round against the test home: the long poll, what an empty or failed round leaves alone,
// acknowledgement of every item, joining from Welcomes, and the rule for failed saves and
// acknowledgements.
#include <gtest/gtest.h>

#include <limits>

#include "state_fixture.hpp"
#include "trust_fixture.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/messaging/sync.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client::testing {
namespace {

using wexa_home::Fault;

// A peer device that lives in the test only: its MLS state and its signed API.
struct Peer {
    wexa_core::Device device;
    Enrolled enrolled;
};

class SyncRound : public TrustHome {
  protected:
    void SetUp() override {
        TrustHome::SetUp();
        auto device = wexa_core::Device::create("bob@wexa.test/m").value();
        me_ = enrol("bob", "m", wexa_proto::b64(device.signature_key()));
        auto inner = client(me_);
        inner->device = std::move(device);
        inner->vault = vault::Vault(dir_.path, kVaultKey);
        inner->rich.key_packages.last_top_up = now_ms();  // not due by the day
        auto c = Client::assemble(std::move(*inner), base_);
        ASSERT_TRUE(c.ok());
        client_.emplace(std::move(c).value());
    }

    Peer peer(const std::string& user, const std::string& name) {
        auto d = wexa_core::Device::create(user + "@wexa.test/" + name).value();
        auto e = enrol(user, name, wexa_proto::b64(d.signature_key()));
        return Peer{std::move(d), e};
    }
    wexa_base::Bytes my_key_package() { return client_->lock()->device.key_package().value(); }

    // A group of the peer with this device in it; the Welcome is on its way to the inbox.
    wexa_core::Conversation invite(Peer& p) {
        auto g = p.device.create_conversation().value();
        auto commit = g.add(p.device, {my_key_package()}).value();
        EXPECT_TRUE(g.confirm(p.device).ok());
        EXPECT_TRUE(p.enrolled.api->send({client_->device_id()}, *commit.welcome).ok());
        return g;
    }
    void say(Peer& p, wexa_core::Conversation& g, const std::string& id, const std::string& body) {
        payload::Text t;
        t.id = id;
        t.ts = now_ms();
        t.body = body;
        auto ct = g.encrypt(p.device, write_payload(Payload{t})).value();
        ASSERT_TRUE(p.enrolled.api->send({client_->device_id()}, ct).ok());
    }

    std::vector<std::string> routes() {
        std::vector<std::string> out;
        for (const auto& r : server_->requests()) out.push_back(r.route);
        return out;
    }
    std::vector<std::string> bodies(std::string_view route) {
        std::vector<std::string> out;
        for (const auto& r : server_->requests())
            if (r.route == route) out.push_back(r.body);
        return out;
    }
    static std::vector<std::string> texts(const std::vector<UiEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (const auto* m = std::get_if<UiEvent::Message>(&e.value)) out.push_back(m->message.body);
        return out;
    }
    static std::vector<std::string> alerts(const std::vector<UiEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (const auto* a = std::get_if<UiEvent::Alert>(&e.value)) out.push_back(a->detail);
        return out;
    }

    TempDir dir_;
    Enrolled me_;
    std::optional<Client> client_;
};

TEST_F(SyncRound, FailedPollTouchesNothingElse) {
    server_->clear_requests();
    server_->set_fault("GET /v1/inbox", Fault{.status = 503, .body = R"({"error":"busy"})", .times = 1});
    auto r = client_->sync(0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "server error 503: busy");
    EXPECT_EQ(routes(), (std::vector<std::string>{"GET /v1/inbox"}));
    EXPECT_FALSE(std::filesystem::exists(dir_.path / "state.wexa"));
}

TEST_F(SyncRound, EmptyBatchSendsNoAckNoKeys) {
    server_->clear_requests();
    auto r = client_->sync(0);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(r->empty());
    auto seen = server_->requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().target, "/v1/inbox?wait=0");  // signed with its query, or it would be refused
    EXPECT_EQ(seen.front().status, 200);
    for (const auto& route : routes()) {
        EXPECT_NE(route, "POST /v1/inbox/ack");
        EXPECT_NE(route, "POST /v1/keys");
    }
}

TEST_F(SyncRound, EveryItemIsAcknowledgedInOrder) {
    // A group message of a group this device never heard of, a payload that is no base64, and a
    // Welcome meant for someone else.
    auto stranger = wexa_core::Device::create("alice@wexa.test/x").value();
    auto other = wexa_core::Device::create("alice@wexa.test/y").value();
    auto g = stranger.create_conversation().value();
    auto commit = g.add(stranger, {other.key_package().value()}).value();
    ASSERT_TRUE(g.confirm(stranger).ok());
    auto group_msg = g.encrypt(stranger, wexa_base::to_bytes(std::string("{}"))).value();
    std::string body = R"({"items":[{"id":7,"payload":")" + wexa_base::b64(group_msg) +
                       R"("},{"id":8,"payload":"%%not base64%%"},{"id":9,"payload":")" +
                       wexa_base::b64(*commit.welcome) + R"("}]})";
    server_->set_fault("GET /v1/inbox", Fault{.status = 200, .body = body, .times = 1});
    server_->clear_requests();

    auto r = client_->sync(0);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->size(), 1u);
    const auto* alert = std::get_if<UiEvent::Alert>(&(*r)[0].value);
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->detail.starts_with("could not join a conversation: ")) << alert->detail;
    EXPECT_EQ(alert->conversation, std::nullopt);
    EXPECT_EQ(bodies("POST /v1/inbox/ack"), (std::vector<std::string>{R"({"ids":[7,8,9]})"}));
    // The failed join still tops up the key packages.
    EXPECT_EQ(bodies("POST /v1/keys").size(), 2u);
}

// A compaction that comes due with a received message is not on that message's path: the round that
// brought it answers with its record appended, and the compaction is put in place in the background.
TEST_F(SyncRound, ADueCompactionRunsInTheBackground) {
    Peer alice = peer("alice", "a");
    auto g = invite(alice);
    ASSERT_TRUE(client_->sync(0).ok());
    std::uint64_t snapshot = 0, before = 0;
    {
        auto inner = client_->lock();
        // One the joining left due is done first.
        inner->saving.settle();
        before = inner->saving.compacted_in_background();
        ASSERT_TRUE(inner->saving.live());
        inner->saving.snapshot = std::numeric_limits<std::uint64_t>::max();
        for (int i = 0; i < 20; ++i) {
            Message m;
            m.id = "local" + std::to_string(i);
            m.body = std::string(1000, 'x');
            inner->add_message("local", std::move(m));
            ASSERT_TRUE(inner->save());
        }
        // Due with the next record, and not twice due with one record more.
        snapshot = 4 * (inner->saving.size + 1);
        inner->saving.snapshot = snapshot;
    }
    say(alice, g, "m1", "hello");
    auto r = client_->sync(0);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(texts(*r), std::vector<std::string>{"hello"});
    client_->lock()->saving.settle();
    {
        auto inner = client_->lock();
        EXPECT_EQ(inner->saving.compacted_in_background(), before + 1);
        EXPECT_NE(inner->saving.snapshot, snapshot);
        EXPECT_LT(inner->saving.size, inner->saving.snapshot / 4);
    }
    client_.reset();
    auto reopened = Client::open(dir_.path, kVaultKey);
    ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
    EXPECT_EQ(reopened->lock()->messages["local"].size(), 20u);
}

TEST_F(SyncRound, WelcomeNamesTheConversation) {
    auto welcome_from = [&](std::vector<std::string> others, bool with_alice) {
        auto creator = wexa_core::Device::create(with_alice ? "alice@wexa.test/a" : others.front()).value();
        std::vector<wexa_base::Bytes> kps;
        for (const auto& id : others)
            if (id != creator.identity())
                kps.push_back(wexa_core::Device::create(id).value().key_package().value());
        kps.push_back(my_key_package());
        auto g = creator.create_conversation().value();
        return *g.add(creator, kps).value().welcome;
    };
    auto three_devices = welcome_from({"zed@wexa.test/b1", "zed@wexa.test/b2"}, true);
    auto two_devices = welcome_from({"zed@wexa.test/b1", "zed@wexa.test/b2"}, false);
    auto inner = client_->lock();
    auto three = inner->on_welcome(three_devices);
    ASSERT_TRUE(three.ok()) << three.error().to_string();
    const auto& id3 = std::get<UiEvent::Conversation>(three->front().value).conversation;
    const auto& c3 = inner->conversations.at(id3);
    EXPECT_EQ(c3.members, (std::vector<std::string>{"alice@wexa.test", "bob@wexa.test", "zed@wexa.test"}));
    EXPECT_EQ(c3.title, "alice@wexa.test, zed@wexa.test");
    EXPECT_EQ(c3.kind, workspace::ConvKind::group);

    auto two = inner->on_welcome(two_devices);
    ASSERT_TRUE(two.ok()) << two.error().to_string();
    const auto& c2 =
        inner->conversations.at(std::get<UiEvent::Conversation>(two->front().value).conversation);
    EXPECT_EQ(c2.members, (std::vector<std::string>{"bob@wexa.test", "zed@wexa.test"}));
    EXPECT_EQ(c2.title, "zed@wexa.test");
    EXPECT_EQ(c2.kind, workspace::ConvKind::direct);
}

TEST_F(SyncRound, WelcomeForAHeldGroupIsRefused) {
    auto alice = peer("alice", "a");
    auto g = invite(alice);
    say(alice, g, "m1", "first");
    auto first = client_->sync(0);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    EXPECT_EQ(texts(*first), (std::vector<std::string>{"first"}));

    // Alice drops and re-adds this device; it sees only the new Welcome.
    auto removal = g.remove(alice.device, {client_->device_id()}).value();
    ASSERT_TRUE(g.confirm(alice.device).ok());
    auto readd = g.add(alice.device, {my_key_package()}).value();
    ASSERT_TRUE(g.confirm(alice.device).ok());
    ASSERT_TRUE(alice.enrolled.api->send({client_->device_id()}, *readd.welcome).ok());
    auto second = client_->sync(0);
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    auto a = alerts(*second);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0], "could not join a conversation: this device is still in that conversation");

    // The same Welcome again tells nothing new: one alert a group. Welcomes that do not open at all
    // (meant for another device) fold into one more, however many come.
    ASSERT_TRUE(alice.enrolled.api->send({client_->device_id()}, *readd.welcome).ok());
    auto stranger = wexa_core::Device::create("alice@wexa.test/x").value();
    auto other = wexa_core::Device::create("alice@wexa.test/y").value();
    auto elsewhere = stranger.create_conversation().value();
    auto foreign = elsewhere.add(stranger, {other.key_package().value()}).value();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(alice.enrolled.api->send({client_->device_id()}, *foreign.welcome).ok());
    auto third = client_->sync(0);
    ASSERT_TRUE(third.ok()) << third.error().to_string();
    auto b = alerts(*third);
    ASSERT_EQ(b.size(), 1u) << ::testing::PrintToString(b);
    EXPECT_TRUE(b[0].starts_with("could not join a conversation: ")) << b[0];
    EXPECT_TRUE(alerts(client_->sync(0).value()).empty());
    const std::string id = wexa_base::hex(g.id());
    auto inner = client_->lock();
    EXPECT_TRUE(inner->conversations.at(id).active);
    EXPECT_EQ(inner->device.conversation(g.id()).value().epoch(), 1u);  // the held group, untouched
}

TEST_F(SyncRound, FailedSaveThenFailedAckLoseAndRepeatNothing) {
    auto alice = peer("alice", "a");
    auto g = invite(alice);
    ASSERT_TRUE(client_->sync(0).ok());
    say(alice, g, "m1", "one");

    // The save fails: no acknowledgement, the round fails, and the message is kept in memory.
    client_->lock()->vault = vault::Vault("/nonexistent/dir", kVaultKey);
    server_->clear_requests();
    auto failed = client_->sync(0);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(bodies("POST /v1/inbox/ack").empty());

    // The next round gets the same item again: it is skipped without an alert, and the message
    // event held back from the failed round comes now.
    client_->lock()->vault = vault::Vault(dir_.path, kVaultKey);
    server_->set_fault("POST /v1/inbox/ack", Fault{.status = 500, .times = 1});
    auto again = client_->sync(0);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(texts(*again), (std::vector<std::string>{"one"}));
    EXPECT_TRUE(alerts(*again).empty());
    EXPECT_FALSE(client_->lock()->rich.unacked.empty());

    // The acknowledgement failed but the state was saved with the ids: the item comes a third time,
    // is skipped, and is acknowledged first.
    say(alice, g, "m2", "two");
    server_->clear_requests();
    auto third = client_->sync(0);
    ASSERT_TRUE(third.ok()) << third.error().to_string();
    EXPECT_EQ(texts(*third), (std::vector<std::string>{"two"}));
    EXPECT_TRUE(alerts(*third).empty());
    auto acks = bodies("POST /v1/inbox/ack");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_TRUE(client_->lock()->rich.unacked.empty());
    auto inner = client_->lock();
    const auto& list = inner->messages.at(wexa_base::hex(g.id()));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].body, "one");
    EXPECT_EQ(list[1].body, "two");
}

TEST_F(SyncRound, AlertsFromSendingComeAfterTheItemsAndOnlyOnce) {
    auto alice = peer("alice", "a");
    auto g = invite(alice);
    ASSERT_TRUE(client_->sync(0).ok());
    say(alice, g, "m1", "one");
    auto queue_alert = [&](std::string text) {
        client_->lock()->pending_events.push_back(
            UiEvent{UiEvent::Alert{std::nullopt, std::nullopt, std::move(text)}});
    };
    queue_alert("lost one");

    // A round whose save fails keeps both the item's event and the alert for the next round.
    client_->lock()->vault = vault::Vault("/nonexistent/dir", kVaultKey);
    ASSERT_FALSE(client_->sync(0).ok());
    client_->lock()->vault = vault::Vault(dir_.path, kVaultKey);
    auto r = client_->sync(0);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(texts(*r), (std::vector<std::string>{"one"}));
    EXPECT_EQ(alerts(*r), (std::vector<std::string>{"lost one"}));
    ASSERT_FALSE(r->empty());
    EXPECT_TRUE(std::holds_alternative<UiEvent::Alert>(r->back().value)) << "item events first";

    // An empty round hands over a new alert; the next one has nothing left.
    queue_alert("lost two");
    auto empty = client_->sync(0);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(alerts(*empty), (std::vector<std::string>{"lost two"}));
    auto after = client_->sync(0);
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(alerts(*after).empty());
}

}  // namespace
}  // namespace wexa_client::testing
