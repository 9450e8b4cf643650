// HPKE (RFC 9180), base mode: KEMs DHKEM(X25519, HKDF-SHA256) and X-Wing, KDF HKDF-SHA256,
// AEADs AES-128-GCM and ChaCha20-Poly1305.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/result.hpp"
#include "wexa-crypto/src/aead.hpp"
#include "wexa-crypto/src/error.hpp"
#include "wexa-crypto/src/secret.hpp"
#include "wexa-crypto/src/xwing.hpp"

namespace wexa_crypto::hpke {

enum class KemId : std::uint16_t {
    DhkemX25519 = 0x0020,
    XWing = 0x647A,
};

enum class KdfId : std::uint16_t {
    HkdfSha256 = 0x0001,
};

using wexa_crypto::AeadId;

struct Suite {
    KemId kem;
    KdfId kdf;
    AeadId aead;
};

// Sizes of a KEM's encapsulation, public key and private key (0 for an unknown id).
std::size_t enc_size(KemId kem) noexcept;
std::size_t public_key_size(KemId kem) noexcept;
std::size_t private_key_size(KemId kem) noexcept;

class Context;

// A receiver's private key for repeated use: for X-Wing it keeps the expansion of its seed beside it,
// which opening from the bare key bytes redoes each time. The stored form is still the bare key.
// Wiped with the object.
class PrivateKey {
  public:
    PrivateKey() = default;
    // Error::UnsupportedAlgorithm for an unknown KEM, Error::BadKeyLength for a key of the wrong size.
    static wexa_base::Result<PrivateKey, Error> make(KemId kem, wexa_base::ByteView sk);
    // An X-Wing key already expanded.
    static PrivateKey make(xwing::SecretKey sk);
    KemId kem() const noexcept { return kem_; }
    // The bare key: what is stored (for X-Wing the seed); empty for an empty object.
    wexa_base::ByteView bytes() const noexcept;

  private:
    friend wexa_base::Result<Context, Error> setup_base_receiver(const Suite& suite, wexa_base::ByteView enc,
                                                                 const PrivateKey& skR,
                                                                 wexa_base::ByteView info);
    wexa_base::Result<SecretBuffer, Error> decap(wexa_base::ByteView enc) const;

    KemId kem_ = KemId::DhkemX25519;
    SecretBuffer dhkem_;
    xwing::SecretKey xwing_;
};

struct KeyPair {
    SecretBuffer sk;
    wexa_base::Bytes pk;
    PrivateKey key;  // sk kept for opening, expanded once (derive and generate fill it)
};

// DeriveKeyPair of the KEM: the same ikm always gives the same key pair.
wexa_base::Result<KeyPair, Error> derive_key_pair(KemId kem, wexa_base::ByteView ikm);
wexa_base::Result<KeyPair, Error> generate_key_pair(KemId kem);
// The public key belonging to a private key.
wexa_base::Result<wexa_base::Bytes, Error> public_key(KemId kem, wexa_base::ByteView sk);

// The encryption context of one sender or receiver: keeps its sequence number, so messages must be opened
// in the order they were sealed. Move-only: a copy would reuse nonces.
class Context {
  public:
    Context(Context&&) noexcept = default;
    Context& operator=(Context&&) noexcept = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Error::MessageLimitReached once the sequence number is exhausted.
    wexa_base::Result<wexa_base::Bytes, Error> seal(wexa_base::ByteView aad, wexa_base::ByteView plaintext);
    // A failed open does not advance the sequence number.
    wexa_base::Result<wexa_base::Bytes, Error> open(wexa_base::ByteView aad, wexa_base::ByteView ciphertext);
    // Error::BadOutputLength above 255 * 32 bytes.
    wexa_base::Result<SecretBuffer, Error> export_secret(wexa_base::ByteView exporter_context,
                                                         std::size_t length) const;
    std::uint64_t sequence() const noexcept { return seq_; }

  private:
    friend struct ContextAccess;
    Context(Suite suite, SecretBuffer key, SecretBuffer base_nonce, SecretBuffer exporter_secret)
        : suite_(suite),
          key_(std::move(key)),
          base_nonce_(std::move(base_nonce)),
          exporter_secret_(std::move(exporter_secret)) {}
    wexa_base::Bytes nonce() const;

    Suite suite_;
    SecretBuffer key_;
    SecretBuffer base_nonce_;
    SecretBuffer exporter_secret_;
    std::uint64_t seq_ = 0;
};

struct SenderSetup {
    wexa_base::Bytes enc;
    Context ctx;
};

// Error::BadKeyLength / Error::InvalidPublicKey for a bad pkR, Error::ZeroSharedSecret (DHKEM only),
// Error::UnsupportedAlgorithm for an unknown suite id.
wexa_base::Result<SenderSetup, Error> setup_base_sender(const Suite& suite, wexa_base::ByteView pkR,
                                                        wexa_base::ByteView info);
// Deterministic sender for known-answer tests: for DHKEM ikmE seeds DeriveKeyPair of the ephemeral key,
// for X-Wing it is the 64-byte encapsulation seed.
wexa_base::Result<SenderSetup, Error> setup_base_sender_derand(const Suite& suite, wexa_base::ByteView pkR,
                                                               wexa_base::ByteView info,
                                                               wexa_base::ByteView ikmE);
// How many random bytes a sender draws: the size of setup_base_sender_derand's ikmE (0 for an unknown id).
std::size_t sender_seed_size(KemId kem) noexcept;
// Error::BadCiphertextLength for an enc of the wrong size, Error::BadKeyLength for skR,
// Error::ZeroSharedSecret (DHKEM only).
wexa_base::Result<Context, Error> setup_base_receiver(const Suite& suite, wexa_base::ByteView enc,
                                                      wexa_base::ByteView skR, wexa_base::ByteView info);
// The same with a kept key (Error::BadKeyLength for a key of another KEM).
wexa_base::Result<Context, Error> setup_base_receiver(const Suite& suite, wexa_base::ByteView enc,
                                                      const PrivateKey& skR, wexa_base::ByteView info);

struct Sealed {
    wexa_base::Bytes enc;
    wexa_base::Bytes ct;
};

// Single-shot base mode.
wexa_base::Result<Sealed, Error> seal_base(const Suite& suite, wexa_base::ByteView pkR,
                                           wexa_base::ByteView info, wexa_base::ByteView aad,
                                           wexa_base::ByteView plaintext);
// seal_base with the sender's randomness given, so that randomness can be drawn ahead of the work.
wexa_base::Result<Sealed, Error> seal_base_derand(const Suite& suite, wexa_base::ByteView pkR,
                                                  wexa_base::ByteView info, wexa_base::ByteView aad,
                                                  wexa_base::ByteView plaintext, wexa_base::ByteView ikmE);
wexa_base::Result<wexa_base::Bytes, Error> open_base(const Suite& suite, wexa_base::ByteView enc,
                                                     wexa_base::ByteView skR, wexa_base::ByteView info,
                                                     wexa_base::ByteView aad, wexa_base::ByteView ciphertext);
wexa_base::Result<wexa_base::Bytes, Error> open_base(const Suite& suite, wexa_base::ByteView enc,
                                                     const PrivateKey& skR, wexa_base::ByteView info,
                                                     wexa_base::ByteView aad, wexa_base::ByteView ciphertext);

}  // namespace wexa_crypto::hpke
