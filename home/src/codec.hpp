// The few encodings and checks the home needs, all delegated to the project's own layers
// (base64 and hex of wexa-base, Ed25519 and SHA-256 of wexa-crypto, the signed texts of wexa-proto).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/result.hpp"

namespace wexa_home::codec {

std::string b64(wexa_base::ByteView b);
// Strict standard padded base64; nothing on failure.
std::optional<wexa_base::Bytes> unb64(std::string_view s);
std::string hex(wexa_base::ByteView b);
std::string sha256_hex(wexa_base::ByteView b);
std::string random_hex(std::size_t bytes);

// Ed25519 with a 32-byte seed.
wexa_base::Bytes public_key(wexa_base::ByteView seed);
std::string sign_b64(wexa_base::ByteView seed, wexa_base::ByteView msg);

// Base64 of the hash under which a device registers a sealed-delivery capability.
std::string sealed_cap_hash_b64(wexa_base::ByteView cap);

// The request-signature check: the seven-line text rebuilt from the request, verified with the
// device's 32-byte auth key.
bool verify_request(wexa_base::ByteView auth_key, std::string_view device, std::string_view method,
                    std::string_view target, std::uint64_t time, std::string_view nonce,
                    wexa_base::ByteView body, std::string_view sig_b64);

// The signed bytes of an attestation body, signed with the home key.
std::string sign_attestation(wexa_base::ByteView seed, std::string_view body);

struct VerifiedAttestation {
    std::string device_id;
    std::string account;
    std::string user;
    std::string device;
    std::string auth_key;  // base64
    std::string mls_key;   // base64
    std::optional<std::string> drop_key;
    std::int64_t user_id = 0;
};

struct PublishedKey {
    std::string kid;
    std::string ed25519;  // base64
};

// Full attestation check against the home's published keys at `now` (Unix seconds).
wexa_base::Result<VerifiedAttestation> verify_attestation(std::string_view body, std::string_view kid,
                                                          std::string_view sig, std::string_view home,
                                                          const std::vector<PublishedKey>& keys,
                                                          std::uint64_t now);

// Whether user@home/device is a valid device id.
bool valid_device_id(std::string_view device_id);

}  // namespace wexa_home::codec
