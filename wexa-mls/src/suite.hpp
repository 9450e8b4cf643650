// The cipher suite: every primitive the engine uses, chosen by the suite id, and the labelled
// constructions built on them (ExpandWithLabel, SignWithLabel, EncryptWithLabel, RefHash).
// Supported: 0x0001 and 0x0003 (DHKEM-X25519, SHA-256, Ed25519; AES-128-GCM resp. ChaCha20-Poly1305)
// and 0x004D (X-Wing, ChaCha20-Poly1305, SHA-256, Ed25519).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wexa-crypto/src/secret.hpp"
#include "wexa-mls/src/codec.hpp"

namespace wexa_mls {

using Secret = wexa_crypto::SecretBuffer;

inline constexpr std::uint16_t kSuiteX25519Aes128 = 0x0001;
inline constexpr std::uint16_t kSuiteX25519ChaCha = 0x0003;
inline constexpr std::uint16_t kSuiteXWing = 0x004D;

// The registry name of a suite, or "0x...." for one without.
std::string suite_name(std::uint16_t id);

struct HpkeCiphertext {
    Bytes kem_output;
    Bytes ciphertext;
    WEXA_TLS_FIELDS(kem_output, ciphertext)
    bool operator==(const HpkeCiphertext&) const = default;
};

struct SignatureKeyPair {
    Secret private_key;  // Ed25519 seed, 32 bytes
    Bytes public_key;
};

struct HpkeKeyPair {
    Secret private_key;
    Bytes public_key;
};

class CipherSuite {
  public:
    // Fails with Errc::Suite for any suite the engine does not implement.
    static Result<CipherSuite> get(std::uint16_t id);

    std::uint16_t id() const { return id_; }
    std::size_t hash_size() const { return 32; }
    std::size_t aead_key_size() const;
    std::size_t aead_nonce_size() const;
    std::size_t hpke_public_key_size() const;
    std::size_t signature_public_key_size() const { return 32; }

    Bytes hash(ByteView data) const;
    Bytes mac(ByteView key, ByteView data) const;
    // Constant time.
    bool verify_mac(ByteView key, ByteView data, ByteView tag) const;
    Secret extract(ByteView salt, ByteView ikm) const;
    Secret expand(ByteView prk, ByteView info, std::size_t length) const;
    // The length is at most 65535 by construction of KDFLabel; larger fails with Errc::Limit.
    Result<Secret> expand_with_label(ByteView secret, std::string_view label, ByteView context,
                                     std::size_t length) const;
    Secret derive_secret(ByteView secret, std::string_view label) const;
    Secret derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation,
                              std::size_t length) const;
    Bytes ref_hash(std::string_view label, ByteView value) const;

    Result<Bytes> seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) const;
    Result<Bytes> open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) const;

    SignatureKeyPair generate_signature_key() const;
    Result<SignatureKeyPair> signature_key_from_private(ByteView private_key) const;
    Result<Bytes> sign_with_label(ByteView private_key, std::string_view label, ByteView content) const;
    // For large content: the SignContent prefix (the full label) written ahead of content the caller
    // then writes as a vector in place, and signing that buffer as it is.
    static void write_sign_label(tls::Writer& w, std::string_view label);
    Result<Bytes> sign_prepared(ByteView private_key, ByteView sign_content) const;
    bool verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                           ByteView signature) const;

    Result<HpkeKeyPair> derive_key_pair(ByteView ikm) const;
    HpkeKeyPair generate_key_pair() const;
    Result<HpkeCiphertext> encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                              ByteView plaintext) const;
    // The same from randomness drawn beforehand, `encryption_seed_size()` bytes.
    std::size_t encryption_seed_size() const;
    Result<HpkeCiphertext> encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                              ByteView plaintext, ByteView seed) const;
    Result<Secret> decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                                      ByteView kem_output, ByteView ciphertext) const;

    Bytes random(std::size_t n) const;

  private:
    explicit CipherSuite(std::uint16_t id) : id_(id) {}
    std::uint16_t id_;
};

}  // namespace wexa_mls
