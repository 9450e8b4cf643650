// Authenticated encryption: ChaCha20-Poly1305 (IETF), XChaCha20-Poly1305 and AES-128-GCM.
// Output of seal is ciphertext || 16-byte tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/result.hpp"
#include "wexa-crypto/src/error.hpp"

namespace wexa_crypto {

inline constexpr std::size_t kAeadTagSize = 16;

// The HPKE/MLS registry values, so suites can name the AEAD directly.
enum class AeadId : std::uint16_t {
    Aes128Gcm = 0x0001,
    ChaCha20Poly1305 = 0x0003,
};

// 0 for an id outside the enum.
constexpr std::size_t aead_key_size(AeadId id) noexcept {
    switch (id) {
        case AeadId::Aes128Gcm:
            return 16;
        case AeadId::ChaCha20Poly1305:
            return 32;
    }
    return 0;
}
constexpr std::size_t aead_nonce_size(AeadId id) noexcept {
    switch (id) {
        case AeadId::Aes128Gcm:
        case AeadId::ChaCha20Poly1305:
            return 12;
    }
    return 0;
}

// By id, with lengths checked: Error::BadKeyLength, Error::BadNonceLength, Error::UnsupportedAlgorithm;
// open also Error::BadCiphertextLength (shorter than the tag) and Error::DecryptionFailed.
wexa_base::Result<wexa_base::Bytes, Error> aead_seal(AeadId id, wexa_base::ByteView key,
                                                     wexa_base::ByteView nonce, wexa_base::ByteView aad,
                                                     wexa_base::ByteView plaintext);
wexa_base::Result<wexa_base::Bytes, Error> aead_open(AeadId id, wexa_base::ByteView key,
                                                     wexa_base::ByteView nonce, wexa_base::ByteView aad,
                                                     wexa_base::ByteView ciphertext);

namespace chacha20poly1305 {
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
using Key = std::span<const std::uint8_t, kKeySize>;
using Nonce = std::span<const std::uint8_t, kNonceSize>;
wexa_base::Bytes seal(Key key, Nonce nonce, wexa_base::ByteView aad, wexa_base::ByteView plaintext);
wexa_base::Result<wexa_base::Bytes, Error> open(Key key, Nonce nonce, wexa_base::ByteView aad,
                                                wexa_base::ByteView ciphertext);
}  // namespace chacha20poly1305

// 24-byte nonces, safe to choose at random. Keys and nonces are usually held as plain bytes (stored keys,
// random nonces), so both calls check lengths: Error::BadKeyLength, Error::BadNonceLength.
namespace xchacha20poly1305 {
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 24;
wexa_base::Result<wexa_base::Bytes, Error> seal(wexa_base::ByteView key, wexa_base::ByteView nonce,
                                                wexa_base::ByteView aad, wexa_base::ByteView plaintext);
wexa_base::Result<wexa_base::Bytes, Error> open(wexa_base::ByteView key, wexa_base::ByteView nonce,
                                                wexa_base::ByteView aad, wexa_base::ByteView ciphertext);
// In place, for buffers too big to copy: `data` turns into its ciphertext and the tag goes to `tag`; the
// ciphertext and tag are those `seal` gives.
wexa_base::Result<void, Error> seal_in_place(wexa_base::ByteView key, wexa_base::ByteView nonce,
                                             wexa_base::ByteView aad, std::span<std::uint8_t> data,
                                             std::span<std::uint8_t, kAeadTagSize> tag);
// `data` (the ciphertext without its tag) turns into the plaintext once the tag verifies; when it does not
// (Error::DecryptionFailed), `data` is zeroed. Lengths are checked before anything is touched.
wexa_base::Result<void, Error> open_in_place(wexa_base::ByteView key, wexa_base::ByteView nonce,
                                             wexa_base::ByteView aad, std::span<std::uint8_t> data,
                                             std::span<const std::uint8_t, kAeadTagSize> tag);
// `seal_in_place` in pieces, so each piece can be written out while the next is sealed. Every piece but
// the last must be a multiple of 64 bytes long; the pieces together give the ciphertext `seal` gives.
class Sealer {
  public:
    // Error::BadKeyLength, Error::BadNonceLength.
    static wexa_base::Result<Sealer, Error> start(wexa_base::ByteView key, wexa_base::ByteView nonce,
                                                  wexa_base::ByteView aad);
    Sealer(Sealer&& other) noexcept;
    Sealer& operator=(Sealer&&) = delete;
    ~Sealer();
    // False for a piece after one whose length was no multiple of 64 (nothing is sealed then).
    bool seal(std::span<std::uint8_t> piece);
    void finish(std::span<std::uint8_t, kAeadTagSize> tag);

  private:
    Sealer() = default;
    struct State;
    State* state_ = nullptr;
};
}  // namespace xchacha20poly1305

namespace aes128gcm {
inline constexpr std::size_t kKeySize = 16;
inline constexpr std::size_t kNonceSize = 12;
using Key = std::span<const std::uint8_t, kKeySize>;
using Nonce = std::span<const std::uint8_t, kNonceSize>;
wexa_base::Bytes seal(Key key, Nonce nonce, wexa_base::ByteView aad, wexa_base::ByteView plaintext);
wexa_base::Result<wexa_base::Bytes, Error> open(Key key, Nonce nonce, wexa_base::ByteView aad,
                                                wexa_base::ByteView ciphertext);
}  // namespace aes128gcm

}  // namespace wexa_crypto
