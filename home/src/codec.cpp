/*
 * Gathers the encoding, hashing, random and signing calls the home server needs behind plain
 * types. Failures of the libraries below become an empty optional, an empty value or false, so
 * callers test the result and get no error text.
 */
#include "home/src/codec.hpp"

#include "wexa-base/src/encoding.hpp"
#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/attestation.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/request.hpp"

namespace wexa_home::codec {

using wexa_base::Bytes;
using wexa_base::ByteView;

std::string b64(ByteView b) {
    return wexa_proto::b64(b);
}

std::optional<Bytes> unb64(std::string_view s) {
    auto r = wexa_proto::unb64(s);
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::string hex(ByteView b) {
    return wexa_base::hex(b);
}

std::string sha256_hex(ByteView b) {
    return hex(wexa_crypto::sha256(b));
}

wexa_base::Bytes random_bytes(std::size_t n) {
    return wexa_crypto::random(n);
}

// Two digits for each byte, so 32 bytes give 64 characters.
std::string random_hex(std::size_t bytes) {
    return hex(wexa_crypto::random(bytes));
}

// Empty when the seed is not usable as a key.
Bytes public_key(ByteView seed) {
    auto k = wexa_crypto::ed25519::from_seed(seed);
    if (!k) return {};
    return Bytes(k->pub.begin(), k->pub.end());
}

std::string sign_b64(ByteView seed, ByteView msg) {
    auto sig = wexa_crypto::ed25519::sign(seed, msg);
    if (!sig) return {};
    return b64(*sig);
}

// Rebuilds the signed message from the request's parts, so a signature made over a different
// method, target, time, nonce or body does not verify.
bool verify_request(ByteView auth_key, std::string_view device, std::string_view method,
                    std::string_view target, std::uint64_t time, std::string_view nonce, ByteView body,
                    std::string_view sig_b64) {
    auto sig = wexa_proto::unb64(sig_b64);
    if (!sig) return false;
    std::string text = wexa_proto::request_message(device, method, target, time, nonce, body);
    return wexa_crypto::ed25519::verify(auth_key, wexa_base::as_bytes(text), *sig);
}

// Signs the body text exactly as given, so that same text has to travel with the signature.
std::string sign_attestation(ByteView seed, std::string_view body) {
    return sign_b64(seed, wexa_proto::attestation_signed_bytes(body));
}

}  // namespace wexa_home::codec
