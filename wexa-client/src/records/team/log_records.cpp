/*
 * Turns a team operation's body into the exact text that gets hashed and signed, and reads such
 * text back. Signing takes write_body, then sign_record; checking takes body_of first, because
 * signature_ok needs the parsed body to find the key. No state is kept between calls.
 */
#include "wexa-client/src/records/team/log_records.hpp"

#include <algorithm>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-proto/src/accounts.hpp"

namespace wexa_client::team_log {

std::string rec_hash(std::string_view text) {
    return wexa_base::hex(wexa_crypto::sha256(wexa_base::as_bytes(text)));
}

std::array<std::uint8_t, 16> team_id_for(std::string_view device_id, std::string_view key_b64,
                                         std::string_view nonce) {
    std::string text = "WEXA-TEAM-v1\n";
    // The line breaks keep neighbouring fields apart: without them "ab" then "c" would hash like
    // "a" then "bc".
    text.append(device_id).append("\n").append(key_b64).append("\n").append(nonce);
    const auto digest = wexa_crypto::sha256(wexa_base::as_bytes(text));
    std::array<std::uint8_t, 16> out{};
    std::copy_n(digest.begin(), out.size(), out.begin());
    return out;
}

std::string signer_account(const Body& body) {
    return wexa_proto::account_or_empty(body.by);
}

std::optional<Body> body_of(const SignedRecord& rec) {
    // Checked before parsing, so an oversized text costs no JSON work; exactly 73,728 bytes still
    // passes.
    if (rec.body.size() > kMaxBody) return std::nullopt;
    auto body = wexa_base::json::read<Body>(rec.body);
    if (!body) return std::nullopt;
    return std::move(body).value();
}

std::string write_body(const Body& body) {
    return wexa_base::json::write(body);
}

wexa_base::Bytes signed_text(std::string_view body) {
    wexa_base::Bytes out;
    out.reserve(kSignPrefix.size() + body.size());
    out.insert(out.end(), kSignPrefix.begin(), kSignPrefix.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::optional<SignedRecord> sign_record(std::string body, wexa_base::ByteView seed) {
    // The signature has to be made before the return below moves `body` away.
    auto sig = wexa_crypto::ed25519::sign(seed, signed_text(body));
    if (!sig) return std::nullopt;
    return SignedRecord{std::move(body), wexa_base::b64(*sig)};
}

bool signature_ok(const SignedRecord& rec, const Body& body) {
    auto att = wexa_proto::read_attestation(body.att.body);
    if (!att) return false;
    auto key = wexa_base::unb64(att->auth_key);
    auto sig = wexa_base::unb64(rec.sig);
    if (!key || key->size() != wexa_crypto::ed25519::kPublicKeySize || !sig ||
        sig->size() != wexa_crypto::ed25519::kSignatureSize)
        return false;
    // Verifies over the received text, not a rewrite of `body`, whose spacing or key order could
    // differ.
    return wexa_crypto::ed25519::verify(*key, signed_text(rec.body), *sig);
}

}  // namespace wexa_client::team_log
