/*
 * Sends the home server's requests and turns the answers into records, statuses or client errors.
 * JSON operations encode a body with enc and go through call, which signs in signed_request and
 * then decodes the answer. The backup operations use raw instead, because they carry plain bytes
 * and may need headers built around the request's nonce. Drops are unsigned and take their client
 * as an argument; drop_get and drop_put hand in a fresh one. Transport failures become client
 * errors through net, refused answers through status_error.
 */
#include <fmt/format.h>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/net/signed.hpp"
#include "wexa-drop/src/drop.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/statements.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client::net {

Api::Api(std::string base, std::string device_id, Http client, wexa_proto::DeviceKey key)
    : base_(std::move(base)),
      device_id_(std::move(device_id)),
      client_(std::move(client)),
      key_(std::move(key)) {}

// The path must arrive complete, percent-encoded and with its query, because the same text is
// signed and sent. Any status comes back as a value here; only a transport failure is an error, so
// callers must check the status themselves or decode the answer.
Result<Response> signed_request(const Api& api, std::string_view method, std::string_view path,
                                std::optional<wexa_base::ByteView> body, std::string_view content_type,
                                std::size_t limit) {
    // An absent body and an empty one are treated alike: both sign zero bytes and send neither a
    // body nor a content-type.
    const wexa_base::ByteView bytes = body.value_or(wexa_base::ByteView{});
    // Signed on each call, so a caller that retries by calling again gets a new signature rather
    // than resending the old one.
    auto sig = api.key().sign_request(api.device_id(), method, path, bytes);
    Request req;
    req.method = std::string(method);
    // Nothing goes between base and path: the signed path is the caller's, exactly as sent.
    req.url = api.base() + std::string(path);
    req.body_limit = limit;
    req.headers = {{std::string(wexa_proto::kHeaderDevice), std::move(sig.device)},
                   {std::string(wexa_proto::kHeaderTime), std::to_string(sig.time)},
                   {std::string(wexa_proto::kHeaderNonce), std::move(sig.nonce)},
                   {std::string(wexa_proto::kHeaderSig), std::move(sig.signature)}};
    if (!bytes.empty()) {
        req.headers.push_back({"content-type", std::string(content_type)});
        req.body = wexa_base::Bytes(bytes.begin(), bytes.end());
    }
    auto r = api.client()->send(std::move(req));
    if (!r) return fail(net(r.error()));
    return std::move(r).value();
}

// Carries no device headers, so nothing here needs the key. As with signed requests, a non-2xx
// answer is still returned as a value and is sorted out by decode.
Result<Response> Api::public_request(std::string_view path, std::size_t limit) const {
    Request req;
    req.method = "GET";
    req.url = base_ + std::string(path);
    req.body_limit = limit;
    auto r = client_->send(std::move(req));
    if (!r) return fail(net(r.error()));
    return std::move(r).value();
}

// Fixes the content type to JSON; an operation with another body type calls signed_request
// directly, as blob_put does, or raw.
Result<Response> Api::request(std::string_view method, std::string_view path,
                              std::optional<wexa_base::ByteView> body, std::size_t limit) const {
    return signed_request(*this, method, path, body, "application/json", limit);
}

// The extra headers are not among the inputs of sign_request. A caller that needs one tied to this
// request builds it from the nonce, as backup_delete does.
Result<Response> Api::raw(std::string_view method, std::string_view path, wexa_base::ByteView body,
                          const ExtraHeaders& extra, std::size_t limit) const {
    auto sig = key_.sign_request(device_id_, method, path, body);
    Request req;
    req.method = std::string(method);
    req.url = base_ + std::string(path);
    req.body_limit = limit;
    // Must run before the nonce is moved into the headers below, since extra receives a view of
    // that string. A null extra, as in backup_get, adds no headers.
    std::vector<Header> more = extra ? extra(sig.nonce) : std::vector<Header>{};
    req.headers = {{std::string(wexa_proto::kHeaderDevice), std::move(sig.device)},
                   {std::string(wexa_proto::kHeaderTime), std::to_string(sig.time)},
                   {std::string(wexa_proto::kHeaderNonce), std::move(sig.nonce)},
                   {std::string(wexa_proto::kHeaderSig), std::move(sig.signature)}};
    for (auto& h : more) req.headers.push_back(std::move(h));
    if (!body.empty()) {
        req.headers.push_back({"content-type", "application/octet-stream"});
        req.body = wexa_base::Bytes(body.begin(), body.end());
    }
    auto r = client_->send(std::move(req));
    if (!r) return fail(net(r.error()));
    return std::move(r).value();
}

// The recovery key and signatures arrive ready-made, so the callback ignores the nonce and only
// adds headers. The previous signature's header is left out entirely when there is none.
Status Api::backup_put(wexa_base::ByteView blob, std::string_view key, std::string_view sig,
                       std::optional<std::string_view> prev_sig) const {
    WEXA_TRY(Response r, raw("PUT", "/v1/backup", blob, [&](std::string_view) {
                 std::vector<Header> h{{"x-wexa-recovery-key", std::string(key)},
                                       {"x-wexa-recovery-sig", std::string(sig)}};
                 if (prev_sig) h.push_back({"x-wexa-recovery-prev-sig", std::string(*prev_sig)});
                 return h;
             }));
    // Success is judged by the status alone; the answer's body, even one cut short, plays no part.
    if (r.status >= 200 && r.status <= 299) return {};
    return fail(status_error(r));
}

// No backup is a success holding an empty optional. That differs from a 2xx answer with an empty
// body, which gives an optional holding zero bytes.
Result<std::optional<wexa_base::Bytes>> Api::backup_get() const {
    WEXA_TRY(Response r, raw("GET", "/v1/backup", {}, nullptr, kBackupAnswerLimit));
    if (r.status == 404) return std::optional<wexa_base::Bytes>{};
    if (r.status < 200 || r.status > 299) return fail(status_error(r));
    if (r.too_large) return fail(Error::Protocol{std::string(kAnswerTooLarge)});
    // Without this check a transfer that broke off would pass its first part on as the whole
    // backup.
    if (r.body_error) return fail(Error::Network{*r.body_error});
    return std::optional<wexa_base::Bytes>(std::move(r.body));
}

// The recovery signature covers the account and this request's nonce, and raw creates that nonce,
// so the signing has to happen inside the callback.
Status Api::backup_delete(wexa_base::ByteView recovery_seed, std::string_view account) const {
    // The callback can return only headers, so a signing failure is carried out of it through this
    // string.
    std::string failed;
    WEXA_TRY(
        Response r, raw("DELETE", "/v1/backup", {}, [&](std::string_view nonce) {
            auto msg = wexa_proto::backup_delete_message(account, wexa_base::as_bytes(nonce));
            auto sig = wexa_crypto::ed25519::sign(recovery_seed, msg);
            if (!sig) failed = "recovery key";
            return std::vector<Header>{{"x-wexa-recovery-sig", sig ? wexa_proto::b64(*sig) : std::string()}};
        }));
    if (!failed.empty()) return fail(Error::Crypto{failed});
    // With 404 accepted, deleting again after a lost answer still succeeds.
    if ((r.status >= 200 && r.status <= 299) || r.status == 404) return {};
    return fail(status_error(r));
}

Result<wexa_proto::Sent> Api::send(const std::vector<std::string>& to, wexa_base::ByteView message,
                                   const std::optional<wexa_proto::CommitSeq>& commit) const {
    wexa_proto::Send body{to, wexa_base::Bytes(message.begin(), message.end()), commit};
    // The encoded bytes are a temporary that lives until call returns, which covers the whole time
    // the view of them is in use.
    return call<wexa_proto::Sent>("POST", "/v1/send", enc(body));
}

// The account is escaped before signing: "a/b" is signed and sent as "a%2Fb" and stays one
// segment, while "@" is kept as it is.
Result<std::vector<wexa_proto::DeviceRecord>> Api::devices(std::string_view account) const {
    WEXA_TRY(auto list,
             call<wexa_proto::Devices>("GET", "/v1/accounts/" + path_segment(account) + "/devices"));
    return std::move(list.devices);
}

Result<wexa_proto::Uploaded> Api::upload_keys(const wexa_proto::UploadKeys& keys) const {
    return call<wexa_proto::Uploaded>("POST", "/v1/keys", enc(keys));
}

Status Api::push_register(const std::optional<wexa_proto::PushRegister>& registration) const {
    // Declared outside the branch because the request below takes only a view; the bytes must
    // outlive it.
    std::optional<wexa_base::Bytes> body;
    if (registration) body = enc(*registration);
    WEXA_TRY(Response r, request(registration ? "POST" : "DELETE", "/v1/push/register",
                                 body ? std::optional<wexa_base::ByteView>(*body) : std::nullopt));
    if (r.status >= 200 && r.status <= 299) return {};
    return fail(status_error(r));
}

Result<wexa_proto::CallToken> Api::call_token(std::string_view room, std::string_view identity,
                                              bool start) const {
    wexa_proto::CallTokenRequest body{std::string(room), std::string(identity), start};
    return call<wexa_proto::CallToken>("POST", "/v1/calls/token", enc(body));
}

// Returns the expiry the server reports, not the requested one, so callers should store the result
// rather than `at`.
Result<std::uint64_t> Api::blob_expire(std::string_view blob_id, std::uint64_t at) const {
    wexa_base::json::Value body = wexa_base::json::Value::object();
    body.set("at", at);
    WEXA_TRY(auto answer, call<wexa_base::json::Value>(
                              "POST", "/v1/blobs/" + path_segment(blob_id) + "/expire", enc(body)));
    const auto* expires = answer.is_object() ? answer.find("expires") : nullptr;
    std::uint64_t v = 0;
    // An answer that is no object, lacks the member or holds something unreadable as an unsigned
    // 64-bit integer ends in the same protocol error.
    if (!expires || !wexa_base::json::Codec<std::uint64_t>::read(*expires, v))
        return fail(Error::Protocol{"blob expire"});
    return v;
}

Result<wexa_proto::DeviceRecord> Api::enroll(const wexa_proto::SignedAttestation& attestation) const {
    return call<wexa_proto::DeviceRecord>("POST", "/v1/devices", enc(wexa_proto::Enroll{attestation}));
}

// Takes the client as a Result, so a client that could not be made is reported as this operation's
// own error and callers need no separate check.
Status drop_put_on(const Result<Http>& client, std::string_view base, std::string_view drop_id,
                   wexa_base::ByteView bytes, std::uint64_t ttl) {
    if (!client) return fail(client.error());
    Request req;
    req.method = "PUT";
    req.url = std::string(base) + "/v1/drops/" + path_segment(drop_id);
    // Unsigned: nothing identifies the device; the producer sealed the contents.
    req.headers = {{"x-wexa-ttl", std::to_string(ttl)}, {"content-type", "application/octet-stream"}};
    // Set even for empty bytes, unlike in the signed requests, which leave an empty body out.
    req.body = wexa_base::Bytes(bytes.begin(), bytes.end());
    auto r = (*client)->send(std::move(req));
    if (!r) return fail(net(r.error()));
    if (r->status >= 200 && r->status <= 299) return {};
    return fail(status_error(*r));
}

// A missing drop is a success with an empty optional, so a caller can tell "nothing there" from a
// failure.
Result<std::optional<wexa_base::Bytes>> drop_get_on(const Result<Http>& client, std::string_view base,
                                                    std::string_view drop_id) {
    if (!client) return fail(client.error());
    Request req;
    req.method = "GET";
    req.url = std::string(base) + "/v1/drops/" + path_segment(drop_id);
    // Caps the answer at the largest envelope; a longer one ends in the too_large error below
    // instead of being returned.
    req.body_limit = wexa_drop::kMaxEnvelope;
    auto r = (*client)->send(std::move(req));
    if (!r) return fail(net(r.error()));
    if (r->status == 404) return std::optional<wexa_base::Bytes>{};
    if (r->status < 200 || r->status > 299) return fail(status_error(*r));
    if (r->too_large) return fail(Error::Protocol{std::string(kAnswerTooLarge)});
    // A partly received envelope is reported as a network failure, never handed out as a shorter
    // drop.
    if (r->body_error) return fail(Error::Network{*r->body_error});
    return std::optional<wexa_base::Bytes>(std::move(r->body));
}

Result<std::optional<wexa_base::Bytes>> drop_get(std::string_view base, std::string_view drop_id) {
    // The temporary client Result lives until drop_get_on returns, so the reference to it stays
    // valid throughout.
    return drop_get_on(fresh(), base, drop_id);
}

Status drop_put(std::string_view base, std::string_view drop_id, wexa_base::ByteView bytes,
                std::uint64_t ttl) {
    return drop_put_on(fresh(), base, drop_id, bytes, ttl);
}

}  // namespace wexa_client::net
