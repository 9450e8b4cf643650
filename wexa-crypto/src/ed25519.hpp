// Ed25519 signatures (RFC 8032). Private keys are the 32-byte seeds of the RFC.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/result.hpp"
#include "wexa-crypto/src/error.hpp"
#include "wexa-crypto/src/secret.hpp"

namespace wexa_crypto::ed25519 {

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;

struct KeyPair {
    SecretBuffer seed;  // the private key
    PublicKey pub;
};

KeyPair generate();
// Fails with Error::BadKeyLength unless the seed is 32 bytes.
wexa_base::Result<KeyPair, Error> from_seed(wexa_base::ByteView seed);

wexa_base::Result<Signature, Error> sign(wexa_base::ByteView seed, wexa_base::ByteView message);

// The plain cofactorless check of RFC 8032 with no further checks on the key (small-order keys are
// accepted, and so are keys whose y is not reduced or whose x = 0 carries the sign bit). Wrong lengths,
// a non-canonical R and an unreduced S give false.
bool verify(wexa_base::ByteView pub, wexa_base::ByteView message, wexa_base::ByteView signature) noexcept;

// Whether 32 bytes are the encoding of a point on the curve, in the main subgroup and not of small
// order: what a key announced by someone else must be before it is trusted to verify anything.
bool valid_public_key(wexa_base::ByteView pub) noexcept;

namespace detail {
// The X25519 u-coordinate of the point an Ed25519 encoding names: u = (1 + y) / (1 - y), in constant
// time, the sign bit ignored (0 for the identity). X25519's base multiplication goes through Ed25519's
// fixed-base tables and this.
std::array<std::uint8_t, 32> montgomery_u(std::span<const std::uint8_t, 32> encoded) noexcept;

// The fast path of verify: true only when the signature is valid; false also for what it leaves to
// the full check (keys that do not decode, unreduced S). Exposed for tests.
bool fast_verify(wexa_base::ByteView pub, wexa_base::ByteView message, wexa_base::ByteView signature);

// What the process-wide cache of verification tables holds, for tests and benchmarks.
struct VerifierCacheStats {
    std::size_t keys;       // held now
    std::uint64_t built;    // tables made since start
    std::size_t capacity;   // most keys held at once
    std::size_t max_bytes;  // the memory those may take, bookkeeping included
};
VerifierCacheStats verifier_cache_stats();
}  // namespace detail

}  // namespace wexa_crypto::ed25519
