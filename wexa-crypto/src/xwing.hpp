// X-Wing: the hybrid KEM of ML-KEM-768 and X25519 with a SHA3-256 combiner. The secret key is a 32-byte seed,
// expanded with SHAKE256 whenever it is used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/result.hpp"
#include "wexa-crypto/src/error.hpp"
#include "wexa-crypto/src/secret.hpp"

namespace wexa_crypto::xwing {

inline constexpr std::size_t kSecretKeySize = 32;
inline constexpr std::size_t kPublicKeySize = 1216;
inline constexpr std::size_t kCiphertextSize = 1120;
inline constexpr std::size_t kSharedSecretSize = 32;
inline constexpr std::size_t kEncapsSeedSize = 64;

using SharedSecret = std::array<std::uint8_t, kSharedSecretSize>;

struct KeyPair {
    SecretBuffer sk;      // 32-byte seed
    wexa_base::Bytes pk;  // 1216 bytes: ML-KEM-768 encapsulation key || X25519 public key
};

struct Encapsulation {
    wexa_base::Bytes ct;  // 1120 bytes
    SharedSecret ss;
};

KeyPair generate();
// Deterministic key generation from the 32-byte seed; fails only with Error::BadKeyLength.
wexa_base::Result<KeyPair, Error> keygen_from_seed(wexa_base::ByteView seed);
// The public key of a secret key (Error::BadKeyLength).
wexa_base::Result<wexa_base::Bytes, Error> public_key(wexa_base::ByteView sk);

// Error::BadKeyLength for a key that is not 1216 bytes, Error::InvalidPublicKey when the ML-KEM part
// fails its modulus check.
wexa_base::Result<Encapsulation, Error> encaps(wexa_base::ByteView pk);
// Derandomised: eseed[0:32] is the ML-KEM message, eseed[32:64] the ephemeral X25519 scalar
// (Error::BadKeyLength for an eseed that is not 64 bytes).
wexa_base::Result<Encapsulation, Error> encaps_derand(wexa_base::ByteView pk, wexa_base::ByteView eseed);

// Never fails for inputs of the right lengths (implicit rejection); Error::BadKeyLength or
// Error::BadCiphertextLength otherwise.
wexa_base::Result<SharedSecret, Error> decaps(wexa_base::ByteView sk, wexa_base::ByteView ct);

}  // namespace wexa_crypto::xwing
