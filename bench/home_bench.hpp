// The in-process home of the client benchmarks and devices enrolled at it the way sign-in does.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "home/src/server.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-core/src/device.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_bench {

inline constexpr std::string_view kHome = "bench.test";
// BenchHome stores only the SHA-256 digest of this in its accounts, while device() logs in with
// the plain text, so both have to use the same constant.
inline constexpr std::string_view kPassword = "bench password";

// Aborts instead of returning, which is why must() can read the value straight after its check.
[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "setup failed: %s\n", what.c_str());
    std::abort();
}

// Takes the result by value and moves the value out, so move-only types pass through. Only `what`
// is printed on failure, not the error the result holds.
template <class T, class E>
T must(wexa_base::Result<T, E> r, const char* what) {
    if (!r.ok()) die(what);
    return std::move(r).value();
}

struct BenchHome {
    std::unique_ptr<wexa_home::Server> server;
    std::string base;
    wexa_client::net::Endpoints endpoints;

    // The users, all with kPassword; 8 server threads unless `o` names another number.
    explicit BenchHome(const std::vector<std::string>& users, wexa_home::Options o = {}) {
        wexa_home::Config c;
        c.home = std::string(kHome);
        c.keys.push_back({"bench-1", wexa_crypto::random(32)});
        auto digest = wexa_base::hex(wexa_crypto::sha256(wexa_base::as_bytes(kPassword)));
        std::int64_t uid = 100;
        // User ids follow the order of `users`: alice and bob get 100 and 101.
        for (const auto& u : users) c.accounts.push_back({u, uid++, digest, std::nullopt});
        // A caller who asks for exactly the default thread count can't be told from one who left
        // it alone, and gets 8 as well.
        if (o.threads == wexa_home::Options{}.threads) o.threads = 8;
        // Overrides whatever the caller set in `o`.
        o.keep_alive_s = 0;
        server = must(wexa_home::Server::start(std::move(c), o), "home");
        base = server->base_url();
        // The server's address is known only once it has started, so the endpoints are put
        // together last, with kHome pointed at that address.
        endpoints = wexa_client::net::Endpoints::assemble(base, {{std::string(kHome), base}});
    }
    ~BenchHome() { server->stop(); }

    // A failed send or an answer that doesn't decode ends the process through must(), so callers
    // get a parsed value or nothing at all. `headers` is a copy, to which the content type is
    // added.
    wexa_base::json::Value post(const std::string& path, const wexa_base::json::Value& body,
                                std::vector<wexa_client::net::Header> headers = {}) {
        headers.push_back({"content-type", "application/json"});
        auto r = must(wexa_client::net::http()->send(wexa_client::net::Request{
                          "POST", base + path, headers, wexa_base::to_bytes(wexa_base::json::write(body))}),
                      "post");
        return must(wexa_client::net::decode<wexa_base::json::Value>(r), "answer");
    }

    // An enrolled device of `user` whose MLS key the home attests, with its attestation.
    std::tuple<wexa_client::net::Api, wexa_core::Device, wexa_proto::SignedAttestation> device(
        const std::string& user, const std::string& name) {
        using wexa_base::json::Value;
        std::string id = user + "@" + std::string(kHome) + "/" + name;
        auto mls = must(wexa_core::Device::create(id), "device");
        auto key = wexa_proto::DeviceKey::generate();
        Value login = Value::object();
        login.set("username", user);
        login.set("password", std::string(kPassword));
        // The token serves just the attest request that follows.
        auto token = post("/api/v1/user/login", login).find("data")->find("access_token")->as_string();
        Value req = Value::object();
        req.set("device", name);
        req.set("auth_key", key.public_b64());
        req.set("mls_key", wexa_proto::b64(mls.signature_key()));
        auto att = must(wexa_base::json::from_value<wexa_proto::SignedAttestation>(
                            post("/api/wexa/attest", req, {{"Authorization", "Bearer " + token}})),
                        "attestation");
        // The key moves into the Api here, so its public half has to be read before, as the attest
        // request does.
        wexa_client::net::Api api(endpoints.api, id, wexa_client::net::http(), std::move(key));
        must(api.enroll(att), "enrol");
        return {std::move(api), std::move(mls), std::move(att)};
    }
};

}  // namespace wexa_bench
