// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation with implicit rejection.
// Every operation on secret data runs in constant time (no secret-dependent branches or table indices).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/result.hpp"
#include "wexa-crypto/src/error.hpp"
#include "wexa-crypto/src/secret.hpp"

namespace wexa_crypto::mlkem768 {

inline constexpr std::size_t kEncapsulationKeySize = 1184;
inline constexpr std::size_t kDecapsulationKeySize = 2400;
inline constexpr std::size_t kCiphertextSize = 1088;
inline constexpr std::size_t kSharedSecretSize = 32;
inline constexpr std::size_t kSeedSize = 32;  // d, z and m are each 32 bytes

using SharedSecret = std::array<std::uint8_t, kSharedSecretSize>;
using Seed = std::span<const std::uint8_t, kSeedSize>;

struct KeyPair {
    wexa_base::Bytes ek;  // encapsulation (public) key, 1184 bytes
    SecretBuffer dk;      // decapsulation (secret) key, 2400 bytes
};

struct Encapsulation {
    wexa_base::Bytes ct;  // 1088 bytes
    SharedSecret ss;
};

// Deterministic key generation from the two 32-byte seeds d and z.
KeyPair keygen(Seed d, Seed z);
// Key generation with fresh randomness.
KeyPair keygen();

// Encapsulation with the 32-byte message m. Fails with Error::BadKeyLength on a wrong length and
// Error::InvalidPublicKey when ek holds a coefficient that is not reduced modulo q.
wexa_base::Result<Encapsulation, Error> encaps(wexa_base::ByteView ek, Seed m);
wexa_base::Result<Encapsulation, Error> encaps(wexa_base::ByteView ek);

// Decapsulation. A ciphertext of the right length never fails: a wrong one yields the implicit-rejection
// secret. Fails on wrong lengths (Error::BadKeyLength, Error::BadCiphertextLength) and on a key whose stored
// hash of its public part does not match (Error::InvalidPrivateKey: a corrupted key).
wexa_base::Result<SharedSecret, Error> decaps(wexa_base::ByteView dk, wexa_base::ByteView ct);

}  // namespace wexa_crypto::mlkem768
