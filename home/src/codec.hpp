// The few encodings and signatures the home needs, delegated to the project's own layers
// (hex of wexa-base, Ed25519, SHA-256 and randomness of wexa-crypto, base64 and signed texts of wexa-proto).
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
wexa_base::Bytes random_bytes(std::size_t n);

// Ed25519 with a 32-byte seed.
wexa_base::Bytes public_key(wexa_base::ByteView seed);
std::string sign_b64(wexa_base::ByteView seed, wexa_base::ByteView msg);

// The request-signature check: the seven-line text rebuilt from the request, verified with the
// device's 32-byte auth key.
bool verify_request(wexa_base::ByteView auth_key, std::string_view device, std::string_view method,
                    std::string_view target, std::uint64_t time, std::string_view nonce,
                    wexa_base::ByteView body, std::string_view sig_b64);

// Base64 of the signature over an attestation body's signed bytes, with the home key.
std::string sign_attestation(wexa_base::ByteView seed, std::string_view body);

}  // namespace wexa_home::codec
