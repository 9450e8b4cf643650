// The device's request key and the signature every signed request to the home server carries.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/result.hpp"
#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-crypto/src/secret.hpp"

namespace wexa_proto {

// Named only in the results below (error.hpp).
class Error;

inline constexpr std::string_view kHeaderDevice = "x-wexa-device";
inline constexpr std::string_view kHeaderTime = "x-wexa-time";
inline constexpr std::string_view kHeaderNonce = "x-wexa-nonce";
inline constexpr std::string_view kHeaderSig = "x-wexa-sig";

// The values of the four request headers.
struct SignedHeaders {
    std::string device;     // x-wexa-device, as given to the signer
    std::uint64_t time{};   // x-wexa-time, in decimal
    std::string nonce;      // x-wexa-nonce, 32 lower-case hex characters
    std::string signature;  // x-wexa-sig, 88 characters of base64

    // The four (name, value) pairs in the order above.
    std::array<std::pair<std::string_view, std::string>, 4> header_pairs() const;
};

// The seven-line text a request signature covers:
// "WEXA-REQ-v1", device id, upper-cased method, path with query as sent, time, nonce, hex SHA-256 of the
// body, joined by "\n" with no final line feed.
std::string request_message(std::string_view device_id, std::string_view method, std::string_view path,
                            std::uint64_t time, std::string_view nonce, wexa_base::ByteView body);

// An Ed25519 request key. Immutable once made; shareable between threads.
class DeviceKey {
  public:
    static DeviceKey generate();
    // BadEncoding "expected 32-byte key" unless the seed is 32 bytes.
    static wexa_base::Result<DeviceKey, Error> from_secret(wexa_base::ByteView seed);

    // The seed, for the saved state (which stores it as base64).
    wexa_base::ByteView secret() const noexcept { return seed_.view(); }
    const wexa_crypto::ed25519::PublicKey& public_key() const noexcept { return pub_; }
    // 44 characters; what sign-in sends to be attested as the auth key.
    std::string public_b64() const;

    // Fresh nonce, current time, signature over request_message. Never fails.
    SignedHeaders sign_request(std::string_view device_id, std::string_view method, std::string_view path,
                               wexa_base::ByteView body) const;

  private:
    DeviceKey(wexa_crypto::SecretBuffer seed, const wexa_crypto::ed25519::PublicKey& pub)
        : seed_(std::move(seed)), pub_(pub) {}

    wexa_crypto::SecretBuffer seed_;
    wexa_crypto::ed25519::PublicKey pub_;
};

}  // namespace wexa_proto
