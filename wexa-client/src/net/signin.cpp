// The home's own endpoints at sign-in: the login, the attesters and the user's picture.
#include <fmt/format.h>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/net/login_answer.hpp"
#include "wexa-client/src/records/attachments/image_mime.hpp"
#include "wexa-crypto/src/wipe.hpp"
#include "wexa-proto/src/utf8.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client::net {
namespace {

namespace json = wexa_base::json;
using wexa_crypto::SecretBuffer;

using wexa_crypto::wipe_strings;

// Owns the parsed answer and wipes its strings on every way out of the scope, early returns
// included.
struct WipedJson {
    json::Value value;
    ~WipedJson() { wipe_strings(value); }
};

// Refers to the caller's response, which must outlive this guard; the body can't be read once the
// guard is gone.
struct WipedBody {
    Response& r;
    ~WipedBody() { wexa_crypto::wipe(r.body); }
};

// Built in place: a temporary copy of the token would be released unwiped.
std::string bearer(wexa_base::ByteView token) {
    std::string value;
    // 7 is the length of "Bearer ". With the full size reserved neither append reallocates, which
    // would free a buffer that still holds part of the token.
    value.reserve(7 + token.size());
    value += "Bearer ";
    value += wexa_base::as_text(token);
    return value;
}

// The token of a login answer: under "data" when there is one, else at the top.
std::optional<SecretBuffer> login_token(const json::Value& body) {
    if (!body.is_object()) return std::nullopt;
    const json::Value* holder = body.find("data");
    // A "data" member decides alone: when it is there but is no object or has no token, a token at
    // the top is not looked for.
    if (holder == nullptr) holder = &body;
    const json::Value* t = holder->is_object() ? holder->find("access_token") : nullptr;
    // An empty token counts as none, so login_answer goes on to the home's error message.
    if (t == nullptr || !t->is_string() || t->as_string().empty()) return std::nullopt;
    return SecretBuffer(wexa_base::as_bytes(t->as_string()));
}

// The home's error member is itself JSON text with a "message".
std::optional<std::string> login_message(const json::Value& body) {
    const json::Value* e = body.is_object() ? body.find("error") : nullptr;
    if (e == nullptr || !e->is_string()) return std::nullopt;
    // The string is parsed a second time, as in {"error":"{\"message\":\"wrong password\"}"}.
    // Plain text in its place gives no message, and login_answer falls back to its own wording.
    auto inner = within_memory([&] { return json::parse(e->as_string()); });
    if (!inner || !inner->is_object()) return std::nullopt;
    const json::Value* m = inner->find("message");
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return wexa_proto::utf8::printable(m->as_string());
}

}  // namespace

Result<SecretBuffer> home_login(const Http& client, const Endpoints& endpoints, std::string_view home,
                                std::string_view username, std::string_view password) {
    // Reserved up front so that escaping never leaves an unwiped copy behind a reallocation.
    std::string text;
    text.reserve(6 * (password.size() + username.size()) + 32);
    text += "{\"password\":";
    json::append_string(text, password);
    text += ",\"username\":";
    json::append_string(text, username);
    text += "}";
    Request req;
    req.method = "POST";
    req.url = endpoints.home_base(home) + "/api/v1/user/login";
    req.headers = {{"accept", "application/json"}, {"content-type", "application/json"}};
    req.body = wexa_base::to_bytes(text);
    req.secret = true;
    // The request holds its own copy by now, and its secret flag has that one wiped after sending;
    // this wipes the local text before the call that may take long.
    wexa_crypto::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
    auto sent = client->send(std::move(req));
    if (!sent) return fail(net(sent.error()));
    return login_answer(*sent);
}

// Tries the outcomes in a fixed order: a body that is too large or broke off is refused before it
// is parsed, then a token wins, then the home's own message, then a fixed text. The status plays
// no part in the choice.
Result<SecretBuffer> login_answer(Response& r) {
    WipedBody wipe_body{r};
    if (r.too_large) return fail(Error::Protocol{std::string(kAnswerTooLarge)});
    if (r.body_error) return fail(Error::Protocol{"home login: " + *r.body_error});
    auto parsed = within_memory([&] { return json::parse(wexa_base::as_text(r.body)); });
    if (!parsed)
        return fail(Error::Protocol{parsed.error() == kTooLargeToDecode
                                        ? "home login: too large to decode"
                                        : "home login: error decoding response body"});
    // Moved out of the parse result rather than copied, so that the guard wipes the tree that
    // holds the token and no second one stays behind.
    WipedJson body{std::move(parsed).value()};
    if (auto token = login_token(body.value)) return std::move(*token);
    if (auto message = login_message(body.value)) return fail(Error::NotAuthorized{std::move(*message)});
    return fail(Error::NotAuthorized{"sign-in failed"});
}

Result<wexa_proto::SignedAttestation> home_attest(const Http& client, const Endpoints& endpoints,
                                                  std::string_view home, wexa_base::ByteView token,
                                                  const wexa_proto::AttestRequest& request) {
    // Encoded once: every base is sent the same bytes. Each request gets a copy, because sending
    // consumes the request.
    const wexa_base::Bytes body = Api::enc(request);
    // Holds the latest failure only; when all bases fail, the caller sees that of the last one
    // tried.
    std::optional<Error> last;
    for (const auto& base : endpoints.attester_bases(home)) {
        Request req;
        req.method = "POST";
        req.url = base + "/api/wexa/attest";
        // Moved in, never copied through an initializer list.
        req.headers.push_back({"authorization", bearer(token)});
        req.headers.push_back({"content-type", "application/json"});
        req.body = body;
        req.secret = true;
        auto r = client->send(std::move(req));
        if (!r) {
            last = net(r.error());
            continue;
        }
        // A 4xx is not caught here. It goes to decode below and ends the search, so a refusal by
        // one attester is not put to the next.
        if (r->status >= 500 && r->status <= 599) {
            last = status_error(*r);
            continue;
        }
        return decode<wexa_proto::SignedAttestation>(*r);
    }
    // attester_bases is never empty.
    return fail(last ? std::move(*last) : Error::Network{"no attester"});
}

// Makes two requests: the account answer is fetched with the bearer token, the picture without it,
// so the token never goes to the address the answer names. Every failure gives none, which lets
// sign-in go on without a picture.
std::optional<wexa_base::Bytes> home_avatar(const Http& client, const Endpoints& endpoints,
                                            std::string_view home, wexa_base::ByteView token) {
    const std::string base = endpoints.home_base(home);
    Request me;
    me.method = "GET";
    me.url = base + "/api/v1/me";
    me.headers.push_back({"accept", "application/json"});
    me.headers.push_back({"authorization", bearer(token)});
    me.secret = true;
    auto answer = client->send(std::move(me));
    if (!answer || answer->status < 200 || answer->status > 299 || answer->body_error) return std::nullopt;
    auto body = within_memory([&] { return json::parse(wexa_base::as_text(answer->body)); });
    if (!body || !body->is_object()) return std::nullopt;
    // The same layout as in login_token: "data" when present, else the top level.
    const json::Value* holder = body->find("data");
    if (holder == nullptr) holder = &*body;
    const json::Value* avatar = holder->is_object() ? holder->find("avatar") : nullptr;
    if (avatar == nullptr) return std::nullopt;
    auto url = avatar_url(*avatar);
    // The URL is the answer's own text, so it is checked before the second request is built.
    if (!url || !home_picture_url(*url, base, home)) return std::nullopt;
    Request get;
    get.method = "GET";
    get.url = *url;
    get.stay_on_host = true;  // a redirect must not take the fetch to another site
    get.body_limit = kHomePictureLimit;
    auto picture = client->send(std::move(get));
    if (!picture || picture->status < 200 || picture->status > 299 || picture->body_error)
        return std::nullopt;
    // The size is checked on the body itself as well as through the request's limit, and the type
    // is judged from the bytes, not from a header of the answer.
    if (picture->body.size() > kHomePictureLimit || !attachments::image_mime(picture->body))
        return std::nullopt;
    return std::move(picture->body);
}

}  // namespace wexa_client::net
