// X-Wing: the hybrid KEM of ML-KEM-768 and X25519 with a SHA3-256 combiner. The secret key is a 32-byte seed,
// expanded with SHAKE256; a SecretKey keeps its expansion, so only decapsulation from bare seed bytes
// repeats it.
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

class SecretKey;
// Never fails for inputs of the right lengths (implicit rejection); Error::BadKeyLength (also for an empty
// SecretKey) or Error::BadCiphertextLength otherwise.
wexa_base::Result<SharedSecret, Error> decaps(const SecretKey& sk, wexa_base::ByteView ct);

// A decapsulation key: the seed, which is what is stored and written out, and its expansion (the
// ML-KEM-768 decapsulation key and the X25519 key pair), kept so that each decapsulation does not
// redo it. Both are wiped with the object; the expansion never leaves it.
class SecretKey {
  public:
    SecretKey() = default;
    // Error::BadKeyLength for a seed that is not 32 bytes.
    static wexa_base::Result<SecretKey, Error> from_seed(wexa_base::ByteView seed);

    wexa_base::ByteView seed() const noexcept { return seed_; }
    bool empty() const noexcept { return seed_.empty(); }
    wexa_base::Bytes public_key() const;

  private:
    friend wexa_base::Result<SharedSecret, Error> decaps(const SecretKey& sk, wexa_base::ByteView ct);

    SecretBuffer seed_;
    SecretBuffer mlkem_dk_;
    SecretBuffer sk_x_;
    std::array<std::uint8_t, 32> pk_x_{};
};

struct KeyPair {
    SecretKey sk;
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

// The same from the seed bytes, expanded for this one call.
wexa_base::Result<SharedSecret, Error> decaps(wexa_base::ByteView sk, wexa_base::ByteView ct);

}  // namespace wexa_crypto::xwing
