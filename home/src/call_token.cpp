/*
 * Mints and reads compact JWTs signed with HMAC-SHA256 under a shared secret. Both directions
 * compute the signature with the same helper over the encoded header and claims joined by a dot.
 * Reading checks the signature first and decodes the parts only after it matches.
 */
#include "home/src/call_token.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "wexa-base/src/encoding.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-crypto/src/secret.hpp"

namespace wexa_home {
namespace {

using nlohmann::json;
using wexa_base::fail;

// JWT parts use the URL alphabet without padding, so '=' is stripped and '+' and '/' are replaced.
std::string b64url(wexa_base::ByteView b) {
    std::string s = wexa_base::b64(b);
    while (!s.empty() && s.back() == '=') s.pop_back();
    std::replace(s.begin(), s.end(), '+', '-');
    std::replace(s.begin(), s.end(), '/', '_');
    return s;
}

// Refuses the standard alphabet and padding outright, so only the URL form is read.
wexa_base::Result<wexa_base::Bytes> unb64url(std::string_view s) {
    if (s.find_first_of("+/=") != std::string_view::npos) return fail(std::string("not base64url"));
    std::string t(s);
    std::replace(t.begin(), t.end(), '-', '+');
    std::replace(t.begin(), t.end(), '_', '/');
    // Restores the padding unb64 is given: 6 characters get two '=', 7 get one, 8 get none.
    t.append((4 - t.size() % 4) % 4, '=');
    return wexa_base::unb64(t);
}

std::string signature(std::string_view signed_part, std::string_view secret) {
    auto mac = wexa_crypto::hmac_sha256(wexa_base::as_bytes(secret), wexa_base::as_bytes(signed_part));
    return b64url(wexa_base::ByteView(mac.data(), mac.size()));
}

}  // namespace

std::string mint_call_token(const CallGrant& g, std::string_view secret) {
    json video = {{"room", g.room},
                  {"roomJoin", true},
                  {"canPublish", true},
                  {"canSubscribe", true},
                  {"canPublishData", true}};
    // Left out entirely when not granted, instead of being written as false.
    if (g.create) video["roomCreate"] = true;
    const json claims = {
        {"iss", g.key}, {"sub", g.identity}, {"nbf", g.nbf}, {"exp", g.exp}, {"video", video}};
    const std::string head = b64url(wexa_base::as_bytes(std::string_view(R"({"alg":"HS256","typ":"JWT"})")));
    std::string out = head + "." + b64url(wexa_base::as_bytes(claims.dump()));
    out += "." + signature(out, secret);
    return out;
}

wexa_base::Result<std::string> read_call_token(std::string_view token, std::string_view secret) {
    const auto first = token.find('.');
    const auto last = token.rfind('.');
    // With a single dot both searches find the same one, so at least two are needed.
    if (first == std::string_view::npos || first == last) return fail(std::string("not a JWT"));
    const std::string expected = signature(token.substr(0, last), secret);
    // Compared in constant time, so timing does not show how much of a guess was right.
    if (!wexa_crypto::ct_equal(wexa_base::as_bytes(expected), wexa_base::as_bytes(token.substr(last + 1))))
        return fail(std::string("bad signature"));
    WEXA_TRY(auto head, unb64url(token.substr(0, first)));
    const json h = json::parse(wexa_base::as_text(head), nullptr, false);
    const auto is = [&h](const char* key, std::string_view want) {
        auto it = h.find(key);
        return it != h.end() && it->is_string() && it->get<std::string>() == want;
    };
    if (!h.is_object() || !is("alg", "HS256") || !is("typ", "JWT"))
        return fail(std::string("not an HS256 JWT"));
    WEXA_TRY(auto body, unb64url(token.substr(first + 1, last - first - 1)));
    const json claims = json::parse(wexa_base::as_text(body), nullptr, false);
    if (!claims.is_object()) return fail(std::string("claims are not a JSON object"));
    // The claims are written out again from the parsed object; nbf and exp are handed back without
    // being compared to a clock.
    return claims.dump();
}

}  // namespace wexa_home
