// A device of a home reached over HTTP on the wall clock (a home in another process, or one a
// benchmark drives), signing its requests as a client does.
#pragma once

#include <httplib.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "home/src/codec.hpp"
#include "wexa-proto/src/request.hpp"

namespace wexa_home::testing {

struct Peer {
    std::string id;
    wexa_base::Bytes seed;
};

struct PeerReply {
    int status = 0;  // 0: no answer
    std::string body;
};

inline PeerReply signed_call(httplib::Client& c, const Peer& p, const std::string& method,
                             const std::string& target, const std::string& body = "") {
    const std::string nonce = codec::random_hex(16);
    const auto t = static_cast<std::uint64_t>(::time(nullptr));
    const std::string text =
        wexa_proto::request_message(p.id, method, target, t, nonce, wexa_base::as_bytes(body));
    httplib::Headers h = {{"x-wexa-device", p.id},
                          {"x-wexa-time", std::to_string(t)},
                          {"x-wexa-nonce", nonce},
                          {"x-wexa-sig", codec::sign_b64(p.seed, wexa_base::as_bytes(text))}};
    auto r = method == "GET" ? c.Get(target, h) : c.Post(target, h, body, "application/json");
    if (!r) return {};
    return {r->status, r->body};
}

// A new device of `user` at the home `home` through login, attestation and enrolment; none when the
// home refused or went away meanwhile.
inline std::optional<Peer> enrol_peer(httplib::Client& c, const std::string& home, const std::string& user,
                                      const std::string& password, const std::string& name) {
    using nlohmann::json;
    auto login = c.Post("/api/v1/user/login", json{{"username", user}, {"password", password}}.dump(),
                        "application/json");
    if (!login || login->status != 200) return std::nullopt;
    const std::string token = json::parse(login->body)["data"]["access_token"];
    Peer p{user + "@" + home + "/" + name, codec::random_bytes(32)};
    auto att = c.Post("/api/wexa/attest", {{"Authorization", "Bearer " + token}},
                      json{{"device", name},
                           {"auth_key", codec::b64(codec::public_key(p.seed))},
                           {"mls_key", codec::b64(codec::random_bytes(32))}}
                          .dump(),
                      "application/json");
    if (!att || att->status != 200) return std::nullopt;
    auto r = signed_call(c, p, "POST", "/v1/devices", json{{"attestation", json::parse(att->body)}}.dump());
    if (r.status != 200) return std::nullopt;
    return p;
}

}  // namespace wexa_home::testing
