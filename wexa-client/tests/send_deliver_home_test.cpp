// Encrypting and delivering application messages: sealed first, signed to whatever it did not reach.
#include <gtest/gtest.h>

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/messaging/sealed.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/tests/raw_server.hpp"
#include "wexa-client/tests/send_fixture.hpp"

namespace wexa_client::testing {
namespace {

using wexa_base::as_bytes;

// Puts two devices of alice and two of bob in one group, with a_ as the usual sender. No device
// registers a sealed capability during setup, so unless a test sets a fault or registers one,
// sealed sends are rejected and go out signed.
class Deliver : public SendHome {
  protected:
    void SetUp() override {
        SendHome::SetUp();
        a_ = peer("alice", "laptop");
        b_ = peer("bob", "phone");
        c_ = peer("bob", "tablet");
        d_ = peer("alice", "desk");
        id_ = group(a_, {&b_, &c_, &d_});
        // Drops the requests made while building the group, so each test counts only its own
        // traffic.
        server_->clear_requests();
    }
    Peer a_, b_, c_, d_;
    std::string id_;
};

TEST_F(Deliver, SavesBeforeTheSealedRequest) {
    auto g = open(*a_.inner, id_);
    // Leaves only the saves of the send below, of which there must be exactly one.
    a_.ops->saved_at.clear();
    ASSERT_TRUE(a_.inner->send_app(id_, g, as_bytes("hi")).ok());
    ASSERT_EQ(a_.ops->saved_at.size(), 1u);
    auto log = server_->requests();
    ASSERT_FALSE(log.empty());
    // The state file was in place before any request of this send reached the server.
    EXPECT_EQ(a_.ops->saved_at[0], 0u);
    EXPECT_EQ(log[0].route, kSealed);
}

// A group whose only member is the sender has no recipients, so neither a sealed nor a signed
// request is made and the send still succeeds.
TEST_F(Deliver, AloneMakesNoRequest) {
    Peer solo = peer("alice", "solo");
    std::string id = group(solo, {});
    server_->clear_requests();
    auto g = open(*solo.inner, id);
    EXPECT_TRUE(solo.inner->send_app(id, g, as_bytes("x")).ok());
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(Deliver, RejectedDevicesGetOneSignedSendInTheServersOrder) {
    auto g = open(*a_.inner, id_);
    std::vector<std::string> to = a_.inner->recipients(g);
    // The sender is not in the list. Its order matters, because the server's rejected numbers are
    // positions in it.
    ASSERT_EQ(to, (std::vector<std::string>{d_.id, b_.id, c_.id}));

    struct Case {
        std::string rejected;
        std::vector<std::string> signed_to;
    };
    // [2,0] picks c_ and then d_, and the signed send keeps that order. 5 is beyond the three
    // recipients and is ignored, so, as with an empty list, nothing is signed.
    for (const Case& k : {Case{"[2,0]", {c_.id, d_.id}}, Case{"[5]", {}}, Case{"[]", {}}}) {
        server_->clear_requests();
        // The fault answers one request only, so each round sets its own.
        server_->set_fault(
            std::string(kSealed),
            {.status = 200, .body = R"({"queued":1,"rejected":)" + k.rejected + "}", .times = 1});
        ASSERT_TRUE(a_.inner->send_app(id_, g, as_bytes("m")).ok()) << k.rejected;
        auto sends = log_of(kSend);
        if (k.signed_to.empty()) {
            EXPECT_TRUE(sends.empty()) << k.rejected;
        } else {
            ASSERT_EQ(sends.size(), 1u) << k.rejected;
            EXPECT_EQ(send_to(sends[0]), k.signed_to);
            EXPECT_TRUE(sends[0].headers.contains("x-wexa-sig"));
        }
    }
}

TEST_F(Deliver, UnregisteredCapabilitiesFallBackToEveryRecipient) {
    // Nobody registered: the server rejects all three; the signed send lists them in recipient order.
    auto g = open(*a_.inner, id_);
    ASSERT_TRUE(a_.inner->send_app(id_, g, as_bytes("m")).ok());
    auto sends = log_of(kSend);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(send_to(sends[0]), a_.inner->recipients(g));

    // Once registered, the sealed request reaches them and nothing is signed.
    for (Peer* p : {&b_, &c_, &d_}) p->inner->sealed_refresh();
    server_->clear_requests();
    ASSERT_TRUE(a_.inner->send_app(id_, g, as_bytes("m2")).ok());
    EXPECT_EQ(log_of(kSealed).size(), 1u);
    EXPECT_TRUE(log_of(kSend).empty());
}

TEST_F(Deliver, SealedFailureLogsOnceAndSendsSigned) {
    auto g = open(*a_.inner, id_);
    struct Case {
        wexa_home::Fault fault;
        std::string detail;
    };
    // One failure is an HTTP error and the other a dropped connection. For the second only the
    // start of the message is compared, since the rest is the network error's own wording.
    for (const Case& k :
         {Case{{.status = 503, .body = R"({"error":"busy"})", .times = 1}, "server error 503: busy"},
          Case{{.close = true, .times = 1}, "network: "}}) {
        server_->clear_requests();
        server_->set_fault(std::string(kSealed), k.fault);
        // Lets debug lines through for the sealed target only; other targets stay at warnings.
        wexa_base::log::set_filter("warn,wexa_client::sealed=debug");
        // A failing ASSERT inside the lambda returns from the lambda only, so the checks after it
        // still run.
        std::string out = captured_log([&] { ASSERT_TRUE(a_.inner->send_app(id_, g, as_bytes("m")).ok()); });
        wexa_base::log::set_filter("");
        std::string line = "wexa_client::sealed: sealed send unavailable (" + k.detail;
        EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_NE(out.find("); sending signed"), std::string::npos) << out;
        // The first and last match are at the same place, so the text occurs once. That it occurs
        // at all was checked above.
        EXPECT_EQ(out.find("sealed send unavailable"), out.rfind("sealed send unavailable"))
            << "one line only";
        auto sends = log_of(kSend);
        ASSERT_EQ(sends.size(), 1u);
        // A failed sealed request names no rejected devices, so the signed send goes to all
        // recipients.
        EXPECT_EQ(send_to(sends[0]), (std::vector<std::string>{d_.id, b_.id, c_.id}));
    }
}

TEST_F(Deliver, ConflictOnTheSignedFallbackIsReturned) {
    auto g = open(*a_.inner, id_);
    server_->set_fault(std::string(kSealed),
                       {.status = 200, .body = R"({"queued":2,"rejected":[1]})", .times = 1});
    // The sealed request reached two devices and the signed one for the remaining device is
    // refused. A sealed failure is only logged, but an error of the signed send goes back to the
    // caller.
    server_->set_fault(std::string(kSend), {.status = 409, .body = R"({"error":"x"})", .times = 1});
    auto r = a_.inner->send_app(id_, g, as_bytes("m"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "conflict");
}

TEST(SealedRequest, UnsignedGenericAgentAndANewConnectionEachTime) {
    RawServer raw([](const RawRequest&) { return reply(200, R"({"queued":1,"rejected":[]})"); });
    wexa_proto::SealedSend send{{{"bob@wexa.test/phone", wexa_base::Bytes(32, 7)}},
                                wexa_base::to_bytes(std::string("ct"))};
    ASSERT_TRUE(net::sealed_send(raw.base(), send).ok());
    ASSERT_TRUE(net::sealed_send(raw.base(), send).ok());
    // Two requests over two accepted connections show that the second did not reuse the first,
    // which would have tied the two sends together.
    EXPECT_EQ(raw.accepts(), 2);
    for (const auto& r : raw.requests()) {
        EXPECT_EQ(r.target, "/v1/sealed/send");
        // None of the headers of a signed request may appear, since they would tell the server
        // which device is sending.
        for (const char* h : {"x-wexa-device", "x-wexa-time", "x-wexa-nonce", "x-wexa-sig"})
            EXPECT_EQ(r.header(h), nullptr) << h;
        ASSERT_NE(r.header("user-agent"), nullptr);
        EXPECT_EQ(*r.header("user-agent"), "WEXA/0.14.9");
        auto body = wexa_base::json::parse(r.body).value();
        // The 32-byte capability becomes 44 characters of padded base64: 11 groups of 4.
        EXPECT_EQ(body.find("to")->as_array()[0].find("cap")->as_string().size(), 44u);
    }
}

TEST_F(Deliver, SubsetWidensToEveryoneAfter200) {
    auto g = open(*a_.inner, id_);
    // Every send is rejected sealed, so the signed request shows whom it went to.
    for (int call = 1; call <= 201; ++call) {
        server_->clear_requests();
        ASSERT_TRUE(a_.inner->send_subset(id_, g, {b_.id}, as_bytes("s")).ok()) << call;
        auto sends = log_of(kSend);
        ASSERT_EQ(sends.size(), 1u);
        if (call <= 200) {
            EXPECT_EQ(send_to(sends[0]), std::vector<std::string>{b_.id}) << call;
            EXPECT_EQ(a_.inner->rich.gaps[id_], static_cast<std::uint32_t>(call));
        } else {
            EXPECT_EQ(send_to(sends[0]), (std::vector<std::string>{d_.id, b_.id, c_.id}));
            EXPECT_EQ(a_.inner->rich.gaps[id_], 0u);
        }
    }
}

TEST_F(Deliver, OwnSyncGoesThroughOneConversationWithAnotherOwnDevice) {
    // bob's only conversation with another bob device is the shared group.
    std::string out = captured_log([&] { b_.inner->send_own("read", Value::object(), std::string("zz")); });
    EXPECT_TRUE(out.empty()) << out;
    auto sends = log_of(kSend);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(send_to(sends[0]), std::vector<std::string>{c_.id});
    // The other own device reads an own_sync record.
    auto g = open(*c_.inner, id_);
    auto items = c_.inner->api.call<wexa_proto::Inbox>("GET", "/v1/inbox?wait=0");
    ASSERT_TRUE(items.ok());
    ASSERT_FALSE(items->items.empty());
    // Takes the last inbox item, as earlier ones may be left from building the group. The std::get
    // calls below throw if the event or payload is of another kind, which fails the test.
    auto got = g.receive_with_sender(c_.inner->device, items->items.back().payload);
    ASSERT_TRUE(got.ok()) << fmt::format("{}", got.error());
    auto& app = std::get<wexa_core::Event::Application>(got->first.value);
    auto p = read_payload(app.data);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(std::get<payload::OwnSync>(p->value).what, "read");
}

// Bob has other devices, but none of them is in this group, and e is in no group with them. Having
// no route is therefore a silent no-op, not a failure.
TEST_F(Deliver, OwnSyncWithoutAnotherOwnDeviceSendsAndLogsNothing) {
    Peer e = peer("bob", "solo");
    Peer f = peer("alice", "other");
    std::string id = group(e, {&f});
    server_->clear_requests();
    std::string out = captured_log([&] { e.inner->send_own("read", Value::object()); });
    EXPECT_TRUE(out.empty()) << out;
    EXPECT_TRUE(server_->requests().empty());
    (void)id;
}

TEST_F(Deliver, OwnSyncFailureIsLoggedAsAWarning) {
    server_->set_fault(std::string(kSend), {.status = 403, .body = R"({"error":"no"})", .times = 1});
    // The sealed attempt is rejected first, so the 403 meets the signed fallback. The test reads
    // the outcome from the log, where the line must name the kind of sync and the server's error.
    std::string out = captured_log([&] { b_.inner->send_own("read", Value::object()); });
    EXPECT_NE(out.find("wexa_client::rich: own-device sync read: server error 403: no"), std::string::npos)
        << out;
}

}  // namespace
}  // namespace wexa_client::testing
