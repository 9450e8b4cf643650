// A test home on an ephemeral port and a client state for one of its devices, over real loopback HTTP.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "home/src/server.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/device.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client::testing {

using wexa_base::json::Value;

// Runs a home server with the accounts alice and bob and builds client states for devices enrolled
// on it. SetUp starts the server and fills base_ and endpoints_, which the other helpers depend
// on. A device passes through enrol, then upload if it needs key packages, and client wraps its
// API in an Inner. After that a test can read the server's request log to see what the client
// asked for.
inline constexpr std::string_view kHome = "wexa.test";
inline constexpr std::string_view kPassword = "correct horse";

// EXPECT_TRUE does not leave the function, so a failed start is recorded and then returned as null
// for the caller to check.
inline std::unique_ptr<wexa_home::Server> start_home(std::string home, std::string kid,
                                                     wexa_base::Bytes seed = wexa_crypto::random(32)) {
    wexa_home::Config c;
    c.home = std::move(home);
    c.keys.push_back({std::move(kid), std::move(seed)});
    // Both accounts share the hex SHA-256 of kPassword, which is why enrol can log in as either of
    // them.
    auto digest = wexa_base::hex(wexa_crypto::sha256(wexa_base::as_bytes(kPassword)));
    c.accounts.push_back({"alice", 100, digest, std::nullopt});
    c.accounts.push_back({"bob", 101, digest, std::nullopt});
    wexa_home::Options o;
    o.threads = 8;       // no long polls here
    o.keep_alive_s = 0;  // stopping waits for idle connections otherwise
    // The tests read whole request bodies from the log.
    o.log_body_bytes = 1U << 20;
    // Allows 1 MiB for a single body and 256 MiB for the log as a whole.
    o.log_bytes = 256U << 20;
    auto s = wexa_home::Server::start(std::move(c), o);
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? std::move(*s) : nullptr;
}

// An enrolled device: its signed API, its attestation, and the MLS key the home attested.
struct Enrolled {
    std::shared_ptr<net::Api> api;
    wexa_proto::SignedAttestation attestation;
    std::string mls_key;
};

class TrustHome : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = start_home(std::string(kHome), "test-1");
        // A failed assertion leaves SetUp before the null server is used. TearDown still runs in
        // that case, hence its own check.
        ASSERT_TRUE(server_);
        base_ = server_->base_url();
        // Maps the home's name to the local address, so that requests for wexa.test reach this
        // server.
        endpoints_ = net::Endpoints::assemble(base_, {{std::string(kHome), base_}});
    }
    void TearDown() override {
        if (server_) server_->stop();
    }

    Value post(const std::string& path, const Value& body, std::vector<net::Header> headers = {}) {
        headers.push_back({"content-type", "application/json"});
        auto r = net::http()->send(
            net::Request{"POST", base_ + path, headers, wexa_base::to_bytes(wexa_base::json::write(body))});
        EXPECT_TRUE(r.ok());
        // A failed transfer is turned into an error result, so the check below covers both
        // transfer and decoding. After a failure the caller gets an empty Value and the test goes
        // on.
        auto v = r.ok() ? net::decode<Value>(*r) : Result<Value>(fail(Error::NotFound{}));
        EXPECT_TRUE(v.ok()) << v.error().to_string();
        return v.ok() ? *v : Value();
    }

    // Log in, get attested with the given MLS key (random when empty), enrol.
    Enrolled enrol(const std::string& user, const std::string& name, std::string mls_key = {}) {
        // Random bytes will do where no key package of the device is ever checked against the
        // attestation.
        if (mls_key.empty()) mls_key = wexa_proto::b64(wexa_crypto::random(32));
        auto key = wexa_proto::DeviceKey::generate();
        Value login = Value::object();
        login.set("username", user);
        login.set("password", std::string(kPassword));
        auto token = post("/api/v1/user/login", login).find("data")->find("access_token")->as_string();
        Value req = Value::object();
        req.set("device", name);
        // The public half has to be read before the key is moved into the Api below, which then
        // signs with the very key that the home attested.
        req.set("auth_key", key.public_b64());
        req.set("mls_key", mls_key);
        auto att = wexa_base::json::from_value<wexa_proto::SignedAttestation>(
            post("/api/wexa/attest", req, {{"Authorization", "Bearer " + token}}));
        EXPECT_TRUE(att.ok());
        auto api = std::make_shared<net::Api>(endpoints_.api, user + "@" + std::string(kHome) + "/" + name,
                                              net::http(), std::move(key));
        auto rec = api->enroll(*att);
        EXPECT_TRUE(rec.ok()) << rec.error().to_string();
        return {api, *att, mls_key};
    }

    // An MLS device whose signature key the home attests, with `n` key packages on the server.
    wexa_core::Device mls_device(const std::string& user, const std::string& name, int n) {
        auto device = wexa_core::Device::create(user + "@" + std::string(kHome) + "/" + name);
        EXPECT_TRUE(device.ok());
        // Attesting the device's own signature key is what lets its packages pass the comparison
        // when they are claimed.
        auto e = enrol(user, name, wexa_proto::b64(device->signature_key()));
        upload(e, *device, n);
        return std::move(*device);
    }

    // The device passed in should be the one whose signature key was attested for `e`, because the
    // packages carry its key.
    static void upload(const Enrolled& e, wexa_core::Device& device, int n) {
        wexa_proto::UploadKeys keys;
        for (int i = 0; i < n; ++i) keys.key_packages.push_back(device.key_package().value());
        auto up = e.api->upload_keys(keys);
        EXPECT_TRUE(up.ok()) << up.error().to_string();
    }

    // The client state of one enrolled device.
    std::unique_ptr<Inner> client(const Enrolled& e) {
        // Each call builds a separate state and copies the Api, so one enrolled device can serve
        // several clients that share no pins or conversations.
        return std::make_unique<Inner>(Inner{
            .device = wexa_core::Device::create(e.api->device_id()).value(),
            .api = *e.api,
            .endpoints = endpoints_,
            .vault = vault::Vault("/nonexistent", wexa_crypto::random(32)),
        });
    }

    std::size_t requests_to(std::string_view route) const {
        std::size_t n = 0;
        // The comparison adds 1 or 0. The count covers what has been logged since the last
        // clear_requests.
        for (const auto& r : server_->requests()) n += r.route == route;
        return n;
    }

    std::unique_ptr<wexa_home::Server> server_;
    std::string base_;
    net::Endpoints endpoints_;
};

}  // namespace wexa_client::testing
