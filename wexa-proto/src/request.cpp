/*
 * Builds the text that a request signature covers and signs it with a device's Ed25519 key.
 * Signing draws a nonce and reads the clock, feeds both through request_message, and returns the
 * same values beside the signature, so the receiver can rebuild the identical text from the
 * headers and the request.
 */
#include "wexa-proto/src/request.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "wexa-base/src/encoding.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_proto {

std::string request_message(std::string_view device_id, std::string_view method, std::string_view path,
                            std::uint64_t time, std::string_view nonce, wexa_base::ByteView body) {
    std::string upper(method);
    for (char& c : upper) {
        // Only ASCII a to z change, whatever the locale, so "get" and "GET" give the same signed
        // text.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return fmt::format("WEXA-REQ-v1\n{}\n{}\n{}\n{}\n{}\n{}", device_id, upper, path, time, nonce,
                       wexa_base::hex(wexa_crypto::sha256(body)));
}

std::array<std::pair<std::string_view, std::string>, 4> SignedHeaders::header_pairs() const {
    // The names are views of constants and the values are copies, so the pairs may outlive this
    // object.
    return {{{kHeaderDevice, device},
             {kHeaderTime, std::to_string(time)},
             {kHeaderNonce, nonce},
             {kHeaderSig, signature}}};
}

DeviceKey DeviceKey::generate() {
    auto pair = wexa_crypto::ed25519::generate();
    return DeviceKey(std::move(pair.seed), pair.pub);
}

wexa_base::Result<DeviceKey, Error> DeviceKey::from_secret(wexa_base::ByteView seed) {
    auto pair = wexa_crypto::ed25519::from_seed(seed);
    // A failed key derivation is reported as this one error, whatever its cause.
    if (!pair.ok()) return wexa_base::fail(Error::BadEncoding{encoding_word::kKey32});
    return DeviceKey(std::move(pair->seed), pair->pub);
}

std::string DeviceKey::public_b64() const {
    return b64(pub_);
}

SignedHeaders DeviceKey::sign_request(std::string_view device_id, std::string_view method,
                                      std::string_view path, wexa_base::ByteView body) const {
    const auto nonce_bytes = wexa_crypto::random_array<16>();
    SignedHeaders out;
    out.device = std::string(device_id);
    out.nonce = wexa_base::hex(nonce_bytes);
    out.time = now();
    // Uses the time and nonce already stored in out; a second reading of the clock could sign a
    // time other than the one sent.
    const std::string text = request_message(device_id, method, path, out.time, out.nonce, body);
    const auto sig = wexa_crypto::ed25519::sign(seed_.view(), wexa_base::as_bytes(text));
    if (!sig.ok()) {
        // A valid key cannot fail to sign; carrying on would send unsigned requests.
        std::fputs("signature operation failed\n", stderr);
        std::abort();
    }
    // 64 signature bytes make 22 base64 groups of four, hence 88 characters.
    out.signature = b64(*sig);
    return out;
}

}  // namespace wexa_proto
