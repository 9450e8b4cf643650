// The API operations against the test home server over loopback HTTP.
#include <gtest/gtest.h>

#include "home/src/server.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client::net {
namespace {

using wexa_base::json::Value;
using namespace std::chrono_literals;

constexpr std::string_view kHome = "wexa.test";
constexpr std::string_view kPassword = "correct horse";

// Starts a new home server for each test, with one account, alice. The same server acts as the
// home, for login and attestation, and as the API, so a device can go through the whole sign-in
// and then make signed calls.
class NetHome : public ::testing::Test {
  protected:
    void SetUp() override {
        wexa_home::Config c;
        c.home = std::string(kHome);
        c.keys.push_back({"test-1", wexa_crypto::random(32)});
        // The account stores the hex SHA-256 of the password, while enrol() sends the password
        // itself.
        auto digest = wexa_crypto::sha256(wexa_base::as_bytes(kPassword));
        c.accounts.push_back({"alice", 100, wexa_base::hex(digest), std::nullopt});
        wexa_home::test_calls(c);
        auto s = wexa_home::Server::start(std::move(c));
        ASSERT_TRUE(s.ok()) << s.error();
        server_ = std::move(*s);
        // Both the API base and the home's override point at the local server, so home_keys()
        // reads the keys from it too.
        endpoints_ = Endpoints::assemble(server_->base_url(), {{std::string(kHome), server_->base_url()}});
    }
    // Stops the server before the fixture's members are destroyed.
    void TearDown() override { server_->stop(); }

    // Sends a JSON request without a device signature, for the steps that come before a device is
    // enrolled. The headers are taken by value so the content type can be added. An answer that
    // does not decode fails the test and gives back a default Value.
    Value post(const std::string& path, const Value& body, std::vector<Header> headers = {}) {
        headers.push_back({"content-type", "application/json"});
        auto r = http()->send(Request{"POST", server_->base_url() + path, headers,
                                      wexa_base::to_bytes(wexa_base::json::write(body))});
        EXPECT_TRUE(r.ok());
        auto v = decode<Value>(*r);
        EXPECT_TRUE(v.ok()) << v.error().to_string();
        return v.ok() ? *v : Value();
    }

    // Signs in a device the way a new device does: log in, get attested, enrol.
    Api enrol(const std::string& name) {
        // The private key stays in this function until it is moved into the Api below; the server
        // sees only its public half.
        auto key = wexa_proto::DeviceKey::generate();
        Value login = Value::object();
        login.set("username", "alice");
        login.set("password", std::string(kPassword));
        // The access token sits inside "data" in the login answer and is passed on as the bearer
        // token of the attest request.
        auto token = post("/api/v1/user/login", login).find("data")->find("access_token")->as_string();
        Value req = Value::object();
        req.set("device", name);
        req.set("auth_key", key.public_b64());
        // Random bytes are enough here, as no test in this fixture uses the matching secret.
        req.set("mls_key", wexa_proto::b64(wexa_crypto::random(32)));
        auto att = wexa_base::json::from_value<wexa_proto::SignedAttestation>(
            post("/api/wexa/attest", req, {{"Authorization", "Bearer " + token}}));
        EXPECT_TRUE(att.ok());
        Api api(endpoints_.api, "alice@" + std::string(kHome) + "/" + name, http(), std::move(key));
        auto rec = api.enroll(*att);
        EXPECT_TRUE(rec.ok()) << rec.error().to_string();
        // EXPECT does not stop the function, so the record is read only if there is one.
        if (rec.ok()) {
            EXPECT_EQ(rec->device, api.device_id());
        }
        return api;
    }

    std::unique_ptr<wexa_home::Server> server_;
    Endpoints endpoints_;
};

TEST_F(NetHome, DevicesAndTheirAttestationsVerifyWithTheHomeKeys) {
    auto api = enrol("laptop");
    auto devices = api.devices("alice@wexa.test");
    ASSERT_TRUE(devices.ok()) << devices.error().to_string();
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ(devices->at(0).device, api.device_id());

    // Fetches the keys the way a client would, not from the server's configuration, so publishing,
    // fetching and verifying are tested together.
    auto keys = home_keys(http(), endpoints_, kHome);
    ASSERT_TRUE(keys.ok()) << keys.error().to_string();
    EXPECT_EQ(keys->home, kHome);
    auto att = devices->at(0).attestation.verify(*keys, wexa_proto::now());
    ASSERT_TRUE(att.ok()) << att.error().to_string();
    // A valid signature alone is not enough: the attestation must also name this device and carry
    // the key that signs its requests.
    EXPECT_EQ(att->device_id(), api.device_id());
    EXPECT_EQ(att->auth_key, api.key().public_b64());
}

TEST_F(NetHome, KeysSendPushTokenAndDrops) {
    auto api = enrol("laptop");
    auto up = api.upload_keys({{wexa_base::to_bytes("kp-1"), wexa_base::to_bytes("kp-2")}});
    ASSERT_TRUE(up.ok()) << up.error().to_string();
    EXPECT_EQ(up->available, 2u);
    // Uploading nothing adds nothing and returns the present count, still 2 from the upload above.
    auto count = api.upload_keys({});
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(*count, (wexa_proto::Uploaded{api.device_id(), 2}));

    auto sent = api.send({api.device_id()}, wexa_base::to_bytes("hello"));
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    EXPECT_EQ(sent->queued, 1u);
    // A commit is accepted once for a group and epoch: the first send with epoch 7 passes, and the
    // same one again is a conflict.
    wexa_proto::CommitSeq seq{wexa_base::to_bytes("group"), 7};
    ASSERT_TRUE(api.send({api.device_id()}, wexa_base::to_bytes("c"), seq).ok());
    auto again = api.send({api.device_id()}, wexa_base::to_bytes("c"), seq);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().is<Error::Conflict>());

    ASSERT_TRUE(api.push_register(wexa_proto::PushRegister{"unifiedpush", "https://push.invalid/x"}).ok());
    // Looks at the server's own state, since a successful answer alone would not show that the
    // registration was stored or, further down, removed.
    ASSERT_TRUE(server_->push_registration(api.device_id()).has_value());
    EXPECT_EQ(server_->push_registration(api.device_id())->target, "https://push.invalid/x");
    ASSERT_TRUE(api.push_register(std::nullopt).ok());
    EXPECT_FALSE(server_->push_registration(api.device_id()).has_value());

    auto token = api.call_token(std::string(64, 'a'), std::string(32, 'b'), true);
    ASSERT_TRUE(token.ok()) << token.error().to_string();
    EXPECT_FALSE(token->token.empty());

    auto bytes = wexa_base::Bytes{1, 2, 3};
    ASSERT_TRUE(drop_put(server_->base_url(), "00aa11bb", bytes, 600).ok());
    // A drop id can be written once; the second write is refused even with the same bytes.
    auto dup = drop_put(server_->base_url(), "00aa11bb", bytes, 600);
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().to_string(), "conflict");
    // The log is kept in a variable because the iterator found below points into it.
    auto logged = server_->requests();
    auto put = std::find_if(logged.begin(), logged.end(), [](const auto& r) { return r.method == "PUT"; });
    ASSERT_NE(put, logged.end());
    EXPECT_EQ(put->headers.find("x-wexa-ttl")->second, "600");
    // The drop reached the server without a signature, although an enrolled device exists in this
    // test.
    EXPECT_EQ(put->headers.count("x-wexa-sig"), 0u);
}

TEST_F(NetHome, RefusalsAndFaults) {
    auto api = enrol("laptop");
    // A key the server does not know: the signature is refused.
    Api stranger(endpoints_.api, api.device_id(), http(), wexa_proto::DeviceKey::generate());
    // The stranger uses a device id the server knows but signs with another key, so the refusal
    // comes from the signature and not from an unknown name.
    auto refused = stranger.upload_keys({});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is<Error::NotAuthorized>()) << refused.error().to_string();

    // Faults are set per method and path, so the calls made earlier to enrol the device are not
    // affected. The status and text must come through in the client's error.
    wexa_home::Fault busy;
    busy.status = 503;
    busy.body = R"({"error":"busy"})";
    server_->set_fault("POST /v1/send", busy);
    auto sent = api.send({api.device_id()}, wexa_base::to_bytes("x"));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().to_string(), "server error 503: busy");

    wexa_home::Fault garbage;
    // An answer that is not JSON must end as a protocol error, not as an empty record.
    garbage.non_json = true;
    server_->set_fault("POST /v1/send", garbage);
    sent = api.send({api.device_id()}, wexa_base::to_bytes("x"));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().to_string(), "protocol: bad response: error decoding response body");

    // The answer takes 2 s while the client allows 200 ms in total, so the call must end by
    // timeout, with a wide margin on slow machines.
    wexa_home::Fault slow;
    slow.delay = 2s;
    server_->set_fault("POST /v1/keys", slow);
    Profile quick = kHttpProfile;
    quick.total = 200ms;
    // Same device and same key as api, rebuilt from its secret; only the HTTP client differs, so
    // the signature is not what fails.
    Api impatient(endpoints_.api, api.device_id(), HttpClient::make(quick).value(),
                  wexa_proto::DeviceKey::from_secret(api.key().secret()).value());
    auto late = impatient.upload_keys({});
    ASSERT_FALSE(late.ok());
    EXPECT_TRUE(late.error().to_string().starts_with("network: "));
    // The network error text must not show the server's address.
    EXPECT_EQ(late.error().to_string().find("127.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace wexa_client::net
