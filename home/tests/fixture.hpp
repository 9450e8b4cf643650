// A home on an ephemeral port with a manual clock, and devices that sign their requests.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "home/src/codec.hpp"
#include "home/src/server.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-proto/src/request.hpp"

namespace wexa_home::testing {

using nlohmann::json;

inline wexa_base::Bytes random_bytes(std::size_t n) {
    return codec::random_bytes(n);
}

// Filled in steps: attest() makes the keys, then enrol() sets the id and the record. The seed is
// the private signing key and auth_key its public half; mls_key is just 32 random bytes with no
// private key behind it.
struct TestDevice {
    std::string id;
    wexa_base::Bytes seed;
    std::string auth_key;  // base64
    std::string mls_key;   // base64
    json record;           // the enrolment's answer
};

struct Reply {
    int status = 0;  // 0: no answer
    std::string body;
    // Parses with exceptions off: a body that is not JSON, or is empty, gives a discarded value
    // that a test can check for.
    json j() const { return json::parse(body, nullptr, false); }
};

// Starts a fresh home for each test. A derived fixture changes it through the two hooks, customise
// and options, and tests then talk to it over HTTP or call server_ directly.
class HomeTest : public ::testing::Test {
  protected:
    static inline const std::string kHome = "wexa.test";

    // Both hooks have to run before the start, because the config is moved into the server. If the
    // start fails, GoogleTest skips the test body but still runs TearDown, with server_ null.
    void SetUp() override {
        passwords_["alice"] = codec::random_hex(12);
        passwords_["bob"] = codec::random_hex(12);
        Config c = test_config(kHome, {{"alice", passwords_["alice"]}, {"bob", passwords_["bob"]}});
        customise(c);
        Options o;
        o.clock = &clock_;
        options(o);
        auto s = Server::start(std::move(c), o);
        ASSERT_TRUE(s.ok()) << s.error();
        server_ = std::move(*s);
    }

    void TearDown() override {
        if (server_) server_->stop();
    }

    virtual void customise(Config&) {}
    virtual void options(Options&) {}

    // Reads the port at each call, so after a restart a new client reaches the new server.
    std::unique_ptr<httplib::Client> client(int read_timeout_s = 10) const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
        c->set_read_timeout(read_timeout_s, 0);
        c->set_tcp_nodelay(true);
        return c;
    }

    static Reply reply(const httplib::Result& r) {
        if (!r) return {};
        return {r->status, r->body};
    }

    Reply post_json(const std::string& path, const json& body, const httplib::Headers& h = {}) const {
        return reply(client()->Post(path, h, body.dump(), "application/json"));
    }

    std::string login(const std::string& user) const {
        auto r = post_json("/api/v1/user/login", {{"password", passwords_.at(user)}, {"username", user}});
        EXPECT_EQ(r.status, 200) << r.body;
        return r.j()["data"]["access_token"].get<std::string>();
    }

    // Puts new keys into the device and sends only the public values, under the user's token. The
    // id is not set here, so the device cannot sign a request yet.
    json attest(const std::string& token, TestDevice& d, const std::string& name) const {
        d.seed = random_bytes(32);
        d.auth_key = codec::b64(codec::public_key(d.seed));
        d.mls_key = codec::b64(random_bytes(32));
        auto r = post_json("/api/wexa/attest",
                           {{"device", name}, {"auth_key", d.auth_key}, {"mls_key", d.mls_key}},
                           {{"Authorization", "Bearer " + token}});
        EXPECT_EQ(r.status, 200) << r.body;
        return r.j();
    }

    // Signs with the server's clock unless a time is given.
    httplib::Headers sign(const TestDevice& d, const std::string& method, const std::string& target,
                          const std::string& body, std::optional<std::uint64_t> time = std::nullopt,
                          std::optional<std::string> nonce = std::nullopt) const {
        // Device id, method, target, time, nonce and body all go into the signed text, so the
        // headers fit one exact request. The random nonce makes each call's headers new; to test a
        // replay, keep the returned headers and send them twice.
        std::uint64_t t = time.value_or(clock_.now_s());
        std::string n = nonce.value_or(codec::random_hex(16));
        std::string text = wexa_proto::request_message(d.id, method, target, t, n, wexa_base::as_bytes(body));
        auto sig = wexa_crypto::ed25519::sign(d.seed, wexa_base::as_bytes(text));
        return {{"x-wexa-device", d.id},
                {"x-wexa-time", std::to_string(t)},
                {"x-wexa-nonce", n},
                {"x-wexa-sig", codec::b64(*sig)}};
    }

    // Signs and sends the same text. A null body becomes an empty string, whereas an empty JSON
    // object would be sent as two braces.
    Reply call(const TestDevice& d, const std::string& method, const std::string& target,
               const json& body = nullptr, int read_timeout_s = 10) const {
        std::string text = body.is_null() ? "" : body.dump();
        return send_signed(d, method, target, text, sign(d, method, target, text), read_timeout_s);
    }

    // The headers alone tell the home who is calling, so a test can pass old or altered ones. A
    // GET ignores the body, and a method other than GET, DELETE or PUT is sent as a POST.
    Reply send_signed(const TestDevice&, const std::string& method, const std::string& target,
                      const std::string& body, const httplib::Headers& h, int read_timeout_s = 10) const {
        auto c = client(read_timeout_s);
        if (method == "GET") return reply(c->Get(target, h));
        if (method == "DELETE")
            return reply(c->Delete(target, h, body, body.empty() ? "" : "application/json"));
        if (method == "PUT") return reply(c->Put(target, h, body, "application/json"));
        return reply(c->Post(target, h, body, "application/json"));
    }

    TestDevice enrol(const std::string& user, const std::string& name) {
        TestDevice d;
        json envelope = attest(login(user), d, name);
        d.id = user + "@" + kHome + "/" + name;
        auto r = call(d, "POST", "/v1/devices", {{"attestation", envelope}});
        EXPECT_EQ(r.status, 200) << r.body;
        d.record = r.j();
        return d;
    }

    // Starts at the real time and then moves only when a test advances it. The server holds a
    // pointer to it, so it must stay declared before server_: members are destroyed in reverse
    // order, and the clock has to outlive the server.
    wexa_base::rt::ManualClock clock_{wexa_base::rt::SystemClock().now_ms()};
    std::map<std::string, std::string> passwords_;
    std::unique_ptr<Server> server_;
};

inline std::string b64_text(std::string_view s) {
    return codec::b64(wexa_base::as_bytes(s));
}

}  // namespace wexa_home::testing
