// Sending a text: the checks before anything goes out, the key renewal, the payload, the blob expiry,
// queueing after a passing failure and what a failed save does.
#include <gtest/gtest.h>

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-client/src/records/messaging/send.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/tests/send_fixture.hpp"

namespace wexa_client::testing {
namespace {

// Follows one text from alice to bob through its checks, the key renewal, the encrypted payload,
// the save and, when the home cannot be reached, the outbox. The fixture installs a manual clock,
// builds the group with bare peers and moves alice's state into a Client; bob stays a bare peer so
// that received_json() can decrypt what really arrived. Tests either send through the client,
// which takes the lock itself, or hold the lock and call compose() on the inner state. Server
// faults and the hooks in ops_ choose the step that fails.
class SendText : public SendHome {
  protected:
    void SetUp() override {
        SendHome::SetUp();
        // Starts at the real time and then moves only when a test sets it, so ages and retry times
        // can be compared exactly. It is installed before the peers are made, so their state is
        // built on the same clock.
        clock_ = std::make_unique<wexa_base::rt::ManualClock>(wexa_base::rt::SystemClock().now_ms());
        wexa_base::rt::set_clock(clock_.get());
        Peer a = peer("alice", "laptop");
        b_ = peer("bob", "phone");
        id_ = group(a, {&b_});
        ops_ = std::move(a.ops);
        a_id_ = a.id;
        client_ = std::make_unique<Client>(Client::assemble(std::move(*a.inner), base_).value());
        server_->clear_requests();
    }
    void TearDown() override {
        // The client is destroyed while its clock is still installed. The global pointer is then
        // cleared, because clock_ goes away with the fixture and would leave it dangling.
        client_.reset();
        wexa_base::rt::set_clock(nullptr);
        SendHome::TearDown();
    }

    // The payload JSON the recipient decrypts from its inbox, newest item last.
    std::string received_json() {
        // Asks without waiting, so the messages must have been sent before this is called.
        auto inbox = b_.inner->api.call<wexa_proto::Inbox>("GET", "/v1/inbox?wait=0").value();
        auto g = open(*b_.inner, id_);
        std::string out;
        for (const auto& item : inbox.items) {
            auto got = g.receive_with_sender(b_.inner->device, item.payload);
            // Items that do not open and events that carry no application data, such as commits,
            // are passed over, and each later text replaces the earlier one.
            if (!got) continue;
            if (auto* app = std::get_if<wexa_core::Event::Application>(&got->first.value))
                out = std::string(wexa_base::as_text(app->data));
        }
        return out;
    }

    std::string err(const Result<Message>& r) { return r ? std::string("sent") : r.error().to_string(); }

    std::unique_ptr<wexa_base::rt::ManualClock> clock_;
    std::unique_ptr<Client> client_;
    std::shared_ptr<WatchedOps> ops_;
    Peer b_;
    std::string id_;
    std::string a_id_;
};

TEST_F(SendText, LengthIsCheckedInBytesAndTheTextIsKeptAsTyped) {
    // 6000 euro signs of 3 bytes each make 18000 bytes: under the limit if characters were
    // counted, over it in bytes.
    std::string three(6000 * 3, ' ');
    for (std::size_t i = 0; i < 6000; ++i) three.replace(i * 3, 3, "\u20ac");
    for (const std::string& bad : {std::string("  \n \n  "), std::string(16385, 'x'), three})
        EXPECT_EQ(err(client_->send_text(id_, bad)), "messages are 1..16384 bytes");
    // All three refusals came before any request was made.
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(err(client_->send_text(id_, std::string(16384, 'y'))), "sent");
    // Blanks count only for deciding whether a text is empty; the spaces around it are kept and
    // sent.
    auto m = client_->send_text(id_, "  hello  ");
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->body, "  hello  ");
    EXPECT_EQ(m->id.size(), 16u);
    EXPECT_NE(received_json().find(R"("body":"  hello  ")"), std::string::npos);
}

TEST_F(SendText, PlainPayloadLeavesOutEveryAbsentPart) {
    // A reply to an unknown message is sent without its quote instead of being refused.
    auto m = client_->send_message(id_, "hi", std::string("no-such-message"));
    ASSERT_TRUE(m.ok());
    EXPECT_FALSE(m->reply);
    // Compared as a whole string, so a part written as null or as an empty list would fail here,
    // as would a changed field order.
    EXPECT_EQ(received_json(), R"({"t":"text","v":1,"id":")" + m->id + R"(","ts":)" + std::to_string(m->ts) +
                                   R"(,"body":"hi"})");
    auto guard = client_->lock();
    EXPECT_FALSE(guard->rich.gaps.contains(id_));
    EXPECT_EQ(guard->conversations.at(id_).last_ts, m->ts);
    EXPECT_EQ(guard->messages.at(id_).back(), *m);
}

TEST_F(SendText, FullPayloadAndTheBlobExpiry) {
    {
        auto inner = client_->lock();
        inner->conversations[id_].ttl = 300;
        inner->rich.gaps[id_] = 5;
    }
    ASSERT_TRUE(client_->send_text(id_, "first").ok());
    std::string first_id;
    {
        auto inner = client_->lock();
        first_id = inner->messages.at(id_).back().id;
        // A sent message uses up the gap entry of its conversation.
        EXPECT_FALSE(inner->rich.gaps.contains(id_));
    }
    // One millisecond before a full second: the expiry counts the second before it.
    clock_->set_ms((clock_->now_ms() / 1000 + 10) * 1000 + 999);
    rich::Extras x;
    // The flags downloaded and owner describe the sender's own copy. They are true here so that
    // the check further down can tell they go out as false.
    x.att = attachments::Attachment{.id = std::string(64, 'a'),
                                    .key = "k",
                                    .digest = "d",
                                    .name = "n.txt",
                                    .mime = "text/plain",
                                    .size = 3,
                                    .ct = 19,
                                    .downloaded = true,
                                    .owner = true};
    x.forwarded = true;
    x.mentions = {"bob@wexa.test"};
    x.thread = first_id;
    x.request = workspace::TaskRequest{"t", "Title", {}, std::nullopt, true};
    server_->clear_requests();
    Message m;
    {
        auto inner = client_->lock();
        // The reference is built from the stored message, so the first text has to be in the
        // history by now.
        x.reply = inner->reply_ref(id_, first_id);
        auto r = inner->compose(id_, a_id_, "body", x);
        ASSERT_TRUE(r.ok()) << fmt::format("{}", r.error());
        m = *r;
        // The home accepted the expiry, so nothing is left over to try again.
        EXPECT_TRUE(inner->rich.blob_expiries.empty());
    }
    EXPECT_EQ(m.expires_ms, m.ts + 300000);
    auto expire = log_of("POST /v1/blobs/{id}/expire");
    ASSERT_EQ(expire.size(), 1u);
    EXPECT_EQ(expire[0].target, "/v1/blobs/" + std::string(64, 'a') + "/expire");
    // The home gets whole seconds, rounded down before the timer is added. With ts at 1000999 ms
    // and a timer of 300 s it is told 1300, while the message itself expires at 1300999 ms.
    EXPECT_EQ(expire[0].body, R"({"at":)" + std::to_string(m.ts / 1000 + 300) + "}");
    EXPECT_EQ(m.ts % 1000, 999u);

    std::string json = received_json();
    for (const char* part :
         {R"("ttl":300)", R"("reply":{"id":")", R"("downloaded":false)", R"("owner":false)", R"("fwd":true)",
          R"("thread":")", R"("mentions":["bob@wexa.test"])", R"("request":{"task":"t")"})
        EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;

    // A failed expiry request is kept for the rich-content step and not reported.
    server_->set_fault("POST /v1/blobs/{id}/expire", {.status = 500, .body = "{}", .times = 1});
    auto inner = client_->lock();
    // The quote and the thread are dropped, and the attachment with its timer stays, since that is
    // what causes the expiry request.
    x.reply.reset();
    x.thread.reset();
    auto r = inner->compose(id_, a_id_, "again", x);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(inner->rich.blob_expiries.size(), 1u);
    // The entry holds the absolute second and not the remaining time, so a later attempt does not
    // extend the life of the blob.
    EXPECT_EQ(inner->rich.blob_expiries[0], (std::pair{std::string(64, 'a'), r->ts / 1000 + 300}));
}

TEST_F(SendText, AnUnownedAttachmentOrNoTimerMakesNoExpiryRequest) {
    rich::Extras x;
    // Each half of the test lacks one condition: first the file is ours but the conversation has
    // no timer, then there is a timer but the file is not ours.
    x.att = attachments::Attachment{.id = std::string(64, 'b'), .owner = true};
    auto inner = client_->lock();
    ASSERT_TRUE(inner->compose(id_, a_id_, "no timer", x).ok());
    inner->conversations[id_].ttl = 60;
    x.att->owner = false;
    ASSERT_TRUE(inner->compose(id_, a_id_, "not ours", x).ok());
    EXPECT_TRUE(log_of("POST /v1/blobs/{id}/expire").empty());
}

// A send that meets a key change waiting for the user is queued, not refused, and asks nothing.
TEST_F(SendText, ChangedKeysBlockWithoutARequest) {
    {
        auto inner = client_->lock();
        Contact bob;
        bob.account = "bob@wexa.test";
        // The third value is a new key waiting for the user's decision beside the pinned old one,
        // and that is what holds the send back.
        bob.devices[b_.id] = PinnedDevice{"old", 1, std::string("new")};
        inner->contacts[bob.account] = bob;
    }
    EXPECT_EQ(err(client_->send_text(id_, "hi")),
              "queued: bob@wexa.test's keys changed; compare safety numbers, then accept the change to keep "
              "messaging");
    // The check comes before the network, so neither a key renewal nor the text went out.
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(SendText, BadIdsAreNotFound) {
    for (std::string_view bad : {"abc", "ABCD", "zz"}) {
        auto inner = client_->lock();
        // The real conversation's entry is copied under each bad id, so the refusal cannot come
        // from a missing entry.
        inner->conversations[std::string(bad)] = inner->conversations.at(id_);
        EXPECT_EQ(err(inner->compose(bad, a_id_, "x", {})), "not found") << bad;
    }
}

TEST_F(SendText, KeysAreRenewedAfterAWeek) {
    // Sets the last renewal this many seconds back. The clock stands still, so the limit can be
    // tested to the second.
    auto age = [&](std::uint64_t s) {
        auto inner = client_->lock();
        inner->conversations[id_].last_refresh = clock_->now_ms() / 1000 - s;
    };
    // 604800 seconds are exactly seven days and not yet too old; one second more brings the
    // renewal.
    age(604800);
    ASSERT_TRUE(client_->send_text(id_, "a").ok());
    for (const auto& r : log_of(kSend)) EXPECT_EQ(r.body.find("commit"), std::string::npos);

    age(604801);
    server_->clear_requests();
    ASSERT_TRUE(client_->send_text(id_, "b").ok());
    auto log = server_->requests();
    // The reach check runs beside the sends; only the sends' order counts here.
    std::erase_if(log, [](const auto& r) { return r.route != kSend && r.route != kSealed; });
    ASSERT_GE(log.size(), 2u);
    // The commit goes first, so that the text after it is already encrypted under the renewed
    // keys.
    EXPECT_EQ(log[0].route, kSend);
    EXPECT_NE(log[0].body.find(R"("commit":{"group")"), std::string::npos);
    EXPECT_EQ(log[1].route, kSealed);
    EXPECT_EQ(client_->lock()->conversations.at(id_).last_refresh, clock_->now_ms() / 1000);

    // A refused renewal is logged and the message still goes.
    age(700000);
    // The fault strikes once, and the first plain send is the renewal, so the text itself is not
    // hit.
    server_->set_fault(std::string(kSend), {.status = 500, .body = R"({"error":"x"})", .times = 1});
    // Starts out as a failure, so the check below passes only if the send really replaced it.
    Result<Message> r = fail(Error::NotFound{});
    std::string out = captured_log([&] { r = client_->send_text(id_, "c"); });
    EXPECT_TRUE(r.ok());
    EXPECT_NE(out.find("wexa_client::rich: key refresh deferred: server error 500: x"), std::string::npos)
        << out;
    // The time of the last renewal stays old after a refusal, so a later send tries again.
    EXPECT_EQ(client_->lock()->conversations.at(id_).last_refresh, clock_->now_ms() / 1000 - 700000);
}

TEST_F(SendText, APassingFailureQueuesTheText) {
    // No count is given, so both routes stay down for the whole test.
    server_->set_fault(std::string(kSealed), {.close = true});
    server_->set_fault(std::string(kSend), {.close = true});
    auto r = client_->send_message(id_, "later", std::string("r1"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().to_string().starts_with("queued: network: ")) << r.error().to_string();
    auto inner = client_->lock();
    // A queued text is not yet part of the history; it lives in the outbox alone.
    EXPECT_FALSE(inner->messages.contains(id_) && !inner->messages.at(id_).empty());
    ASSERT_EQ(inner->rich.outbox.size(), 1u);
    const auto& item = inner->rich.outbox[0];
    EXPECT_EQ(item.id.size(), 16u);
    // The send that just failed counts as the first try, and the next is due 15 seconds later.
    EXPECT_EQ(item.tries, 1u);
    EXPECT_EQ(item.next_try, clock_->now_ms() / 1000 + 15);
    EXPECT_EQ(item.text, "later");
    EXPECT_EQ(item.reply_to, "r1");
    // The item keeps the plain cause, and the caller gets the same text with the prefix in front.
    EXPECT_EQ("queued: " + item.error, r.error().to_string());
}

TEST_F(SendText, OtherFailuresAreReturnedAndNothingIsQueued) {
    // The home answered and refused, so the error goes to the caller unchanged and no retry is
    // planned.
    server_->set_fault(std::string(kSend), {.status = 403, .body = R"({"error":"no"})", .times = 1});
    EXPECT_EQ(err(client_->send_text(id_, "x")), "server error 403: no");
    EXPECT_TRUE(client_->lock()->rich.outbox.empty());
}

TEST_F(SendText, ADeliveredMessageIsReturnedWhenTheSaveFails) {
    // The save before delivery succeeds; the one after it, which does not wait for the disk, fails.
    ops_->fail_save = false;
    int saves = 0;
    // The hook is called from the saves. Turning the failure on in its first call lets that save
    // pass and hits the next; failing from the start would stop the send before delivery.
    ops_->requests_so_far = [&] {
        if (++saves == 1) ops_->fail_save = ops_->fail_writes = true;
        return server_->requests().size();
    };
    Result<Message> r = fail(Error::NotFound{});
    std::string out = captured_log([&] { r = client_->send_text(id_, "kept"); });
    ops_->fail_save = ops_->fail_writes = false;
    // The recipient already has the message, so reporting a failure would invite the user to send
    // it twice.
    ASSERT_TRUE(r.ok()) << fmt::format("{}", r.error());
    EXPECT_NE(out.find("send: save: storage: "), std::string::npos) << out;
    auto inner = client_->lock();
    EXPECT_EQ(inner->messages.at(id_).back().id, r->id);
    // The failed save still reaches the user, as one alert in the conversation concerned.
    ASSERT_EQ(inner->pending_events.size(), 1u);
    auto* alert = std::get_if<UiEvent::Alert>(&inner->pending_events[0].value);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->conversation, id_);
}

TEST_F(SendText, AFailedSaveWhileQueueingLeavesNoItem) {
    server_->set_fault(std::string(kSealed), {.close = true});
    server_->set_fault(std::string(kSend), {.close = true});
    int saves = 0;
    ops_->requests_so_far = [&] {
        // The second save is the one that stores the outbox item, so that is the one made to fail.
        if (++saves == 1) ops_->fail_save = true;  // the save inside the send succeeds
        return server_->requests().size();
    };
    auto r = client_->send_text(id_, "x");
    ops_->fail_save = false;
    ASSERT_FALSE(r.ok());
    // The storage error replaces the usual "queued:" text, since nothing was kept that could be
    // sent later.
    EXPECT_TRUE(r.error().to_string().starts_with("storage: ")) << r.error().to_string();
    // The item is taken out again; otherwise a text reported as failed could still go out later.
    EXPECT_TRUE(client_->lock()->rich.outbox.empty());
}

TEST_F(SendText, ComposeNeverStoresAnIdTwice) {
    rich::Extras x;
    // Given by hand, so that both calls use the same id instead of making a new one each time.
    x.id = "00112233aabbccdd";
    auto inner = client_->lock();
    ASSERT_TRUE(inner->compose(id_, a_id_, "one", x).ok());
    // The repeat succeeds as well, but the history is matched by id and keeps a single copy.
    ASSERT_TRUE(inner->compose(id_, a_id_, "one", x).ok());
    EXPECT_EQ(inner->messages.at(id_).size(), 1u);
}

}  // namespace
}  // namespace wexa_client::testing
