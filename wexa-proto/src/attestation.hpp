// Home attestations: a home's signed statement binding a device id to the device's request key, MLS
// signature key and optional sealed-drop key for a limited time, and the home's published keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/json_fields.hpp"
#include "wexa-base/src/result.hpp"
#include "wexa-crypto/src/ed25519.hpp"

namespace wexa_proto {

// Named only in the results below (error.hpp).
class Error;

inline constexpr std::size_t kDropKeySize = 1216;
inline constexpr std::size_t kMlsKeySize = 32;
// How far in the verifier's future an attestation may have been issued.
inline constexpr std::uint64_t kIssuedTolerance = 300;

// The attested statement. Field names are the JSON keys, in declared order.
struct Attestation {
    std::uint8_t v{};
    std::string home;
    std::string user;
    std::int64_t user_id{};  // carried, not checked
    std::string device;
    std::string auth_key;                 // base64 of 32 bytes
    std::string mls_key;                  // base64 of 32 bytes
    std::optional<std::string> drop_key;  // base64 of 1216 bytes; absent or null in JSON
    std::uint64_t issued{};
    std::uint64_t expires{};  // inclusive

    // "user@home" and "user@home/device"; neither validates.
    std::string account() const;
    std::string device_id() const;
    // The decoded mls_key: BadEncoding "base64"; the length is checked by verify.
    wexa_base::Result<wexa_base::Bytes, Error> mls_key_bytes() const;
    // The decoded auth_key: BadEncoding "base64", "expected 32-byte key" or "auth key" (not a curve point).
    wexa_base::Result<wexa_crypto::ed25519::PublicKey, Error> auth_public_key() const;

    WEXA_JSON_OUT_OF_LINE(Attestation);
    bool operator==(const Attestation&) const = default;
};

struct HomeKey {
    std::string kid;      // compared byte for byte
    std::string ed25519;  // base64 of the 32-byte public key
    WEXA_JSON_OUT_OF_LINE(HomeKey);
    bool operator==(const HomeKey&) const = default;
};

// A home's key document ("/.well-known/wexa-home.json").
struct HomeKeys {
    std::string home;
    std::vector<HomeKey> keys;  // in the document's order
    WEXA_JSON_OUT_OF_LINE(HomeKeys);
    bool operator==(const HomeKeys&) const = default;
};

// The envelope. The body is kept exactly as the home signed it and never re-serialised.
struct SignedAttestation {
    std::string body;
    std::string kid;
    std::string sig;  // base64 of the 64-byte signature

    // Checks the envelope against a home's keys at Unix time `time` and returns the statement; every
    // check in a fixed order, the first failure returned. Says nothing about which device the caller
    // expected: callers compare the result's device id and keys themselves.
    wexa_base::Result<Attestation, Error> verify(const HomeKeys& keys, std::uint64_t time) const;
    // The home named in the body, without any signature check; only for choosing whose keys to verify
    // with. BadEncoding "attestation json" or InvalidIdentity with the home.
    wexa_base::Result<std::string, Error> unverified_home() const;

    WEXA_JSON_OUT_OF_LINE(SignedAttestation);
    bool operator==(const SignedAttestation&) const = default;
};

// Strict read of an attestation body (the text inside an envelope); the message says what failed.
wexa_base::Result<Attestation> read_attestation(std::string_view body);

// "WEXA-ATTEST-v1", a zero byte, then the body.
wexa_base::Bytes attestation_signed_bytes(std::string_view body);

}  // namespace wexa_proto
