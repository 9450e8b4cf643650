// Push registration of a signed-in client against the test home server.
#include <gtest/gtest.h>

#include "home/src/server.hpp"
#include "state_fixture.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client {
namespace {

namespace json = wexa_base::json;
using testing::TempDir;

// The account in SetUp holds the hex SHA-256 of this text and login posts the text itself, so both
// must be built from this one constant.
constexpr std::string_view kPassword = "correct horse";

// Each test gets its own home server with one account, alice, and its own directory. A test calls
// signed_in first, which runs login, attestation and enrolment over HTTP through post.
class PushHome : public ::testing::Test {
  protected:
    void SetUp() override {
        wexa_home::Config c;
        c.home = "wexa.test";
        c.keys.push_back({"test-1", wexa_crypto::random(32)});
        c.accounts.push_back({"alice", 100,
                              wexa_base::hex(wexa_crypto::sha256(wexa_base::as_bytes(kPassword))),
                              std::nullopt});
        auto s = wexa_home::Server::start(std::move(c));
        ASSERT_TRUE(s.ok()) << s.error();
        server_ = std::move(*s);
    }
    void TearDown() override { server_->stop(); }

    // A failed send or an undecodable reply is recorded without ending the test, and a default
    // value is returned. The headers come by value because the content type is added to them.
    json::Value post(const std::string& path, const json::Value& body,
                     std::vector<net::Header> headers = {}) {
        headers.push_back({"content-type", "application/json"});
        auto r = net::http()->send(net::Request{"POST", server_->base_url() + path, headers,
                                                wexa_base::to_bytes(json::write(body))});
        auto v = r ? net::decode<json::Value>(*r) : Result<json::Value>(fail(Error::Network{"send"}));
        EXPECT_TRUE(v.ok());
        return v.ok() ? *v : json::Value();
    }

    // A client whose device the home attested and the server enrolled.
    Client signed_in() {
        // One key serves the whole sign-in: its public half goes into the attest request, then the
        // key itself moves into the Api that enrols. A second key there would not match the
        // attestation.
        auto key = wexa_proto::DeviceKey::generate();
        json::Value login = json::Value::object();
        login.set("username", "alice");
        login.set("password", std::string(kPassword));
        auto token = post("/api/v1/user/login", login).find("data")->find("access_token")->as_string();
        // The id joins the login name, the configured home and the device name sent to attest:
        // alice, wexa.test and laptop.
        Inner inner = testing::make_inner(dir_.path, "alice@wexa.test/laptop");
        json::Value req = json::Value::object();
        req.set("device", "laptop");
        req.set("auth_key", key.public_b64());
        req.set("mls_key", wexa_proto::b64(inner.device.signature_key()));
        auto att = json::from_value<wexa_proto::SignedAttestation>(
            post("/api/wexa/attest", req, {{"Authorization", "Bearer " + token}}));
        EXPECT_TRUE(att.ok());
        // Replaces the fixture's Api so that calls reach this server. It has to happen before
        // enroll, and enroll before inner is moved into the client.
        inner.api = net::Api(server_->base_url(), "alice@wexa.test/laptop", net::http(), std::move(key));
        EXPECT_TRUE(inner.api.enroll(*att).ok());
        return Client::assemble(std::move(inner), server_->base_url()).value();
    }

    TempDir dir_;
    std::unique_ptr<wexa_home::Server> server_;
};

TEST_F(PushHome, RegisterAndWithdraw) {
    Client client = signed_in();
    server_->clear_requests();

    ASSERT_TRUE(client.register_push("", ""));
    auto reg = server_->push_registration(client.device_id());
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->provider, "");
    EXPECT_EQ(reg->target, "");
    EXPECT_EQ(server_->requests().back().body, R"({"provider":"","target":""})");

    ASSERT_TRUE(client.unregister_push());
    // Copied, so the requests made further down cannot change what is checked here.
    const auto withdrawal = server_->requests().back();
    EXPECT_EQ(withdrawal.route, "DELETE /v1/push/register");
    EXPECT_EQ(withdrawal.body, "");
    EXPECT_EQ(withdrawal.headers.count("x-wexa-sig"), 1u);
    // The withdrawal has no body and so no content type, yet it still carries a signature.
    EXPECT_EQ(withdrawal.headers.count("content-type"), 0u);
    EXPECT_EQ(withdrawal.status, 200);
    EXPECT_FALSE(server_->push_registration(client.device_id()));

    // Nothing is registered any more, so a repeated withdrawal reports the server's answer as an
    // error.
    auto again = client.unregister_push();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "not found");

    // Both routes now answer 204 where the withdrawal above got 200; the client must take either
    // as success.
    for (const char* route : {"POST /v1/push/register", "DELETE /v1/push/register"})
        server_->set_fault(route, wexa_home::Fault{.status = 204});
    EXPECT_TRUE(client.register_push("up", "https://push.invalid/x"));
    EXPECT_TRUE(client.unregister_push());
}

}  // namespace
}  // namespace wexa_client
