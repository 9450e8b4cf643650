// Sealed drops: one-way messages sealed with HPKE to an X-Wing public key, stamped with an expiry
// inside the encryption and padded to one of five sizes, so the server that stores them learns
// neither the content nor its exact length. Pure: no input, output or state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/result.hpp"
#include "wexa-crypto/src/secret.hpp"

namespace wexa_crypto::hpke {
class PrivateKey;
}

namespace wexa_drop {

inline constexpr std::string_view kInfo = "WEXA drop v1 / X-Wing / HKDF-SHA256 / ChaCha20Poly1305";
inline constexpr std::array<std::uint8_t, 5> kHeader = {'W', 'E', 'X', 'D', 0x01};
inline constexpr std::size_t kPublicKeySize = 1216;
inline constexpr std::size_t kEncSize = 1120;
inline constexpr std::size_t kTagSize = 16;
// Header, key length and encapsulated key: where the ciphertext starts.
inline constexpr std::size_t kPrefixSize = kHeader.size() + 2 + kEncSize;
// Expiry and message length in front of the message.
inline constexpr std::size_t kPlainHeaderSize = 12;
inline constexpr std::array<std::size_t, 5> kBuckets = {1024, 4096, 16384, 65536, 262144};
inline constexpr std::size_t kMaxMessage = kBuckets.back() - kPlainHeaderSize;
inline constexpr std::size_t kMaxEnvelope = kPrefixSize + kBuckets.back() + kTagSize;

class Error {
  public:
    enum class Kind : std::uint8_t { TooLarge, Format, Open, Expired, Hpke };

    static Error too_large() { return Error(Kind::TooLarge, {}); }
    static Error format() { return Error(Kind::Format, {}); }
    static Error open() { return Error(Kind::Open, {}); }
    static Error expired() { return Error(Kind::Expired, {}); }
    static Error hpke(std::string_view failure) { return Error(Kind::Hpke, std::string(failure)); }

    Kind kind() const noexcept { return kind_; }
    // The display text shown to the user.
    std::string to_string() const;
    bool operator==(const Error&) const = default;

  private:
    Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

template <class T>
using Result = wexa_base::Result<T, Error>;

// An X-Wing key pair of the drop suite; the secret half lives only in a wiped buffer, beside its
// expansion for opening (made once, shared by copies, wiped with the last of them).
class DropKey {
  public:
    static Result<DropKey> generate();
    // Any non-empty secret is taken; a length the KEM refuses shows only when opening.
    static Result<DropKey> from_parts(wexa_base::ByteView secret, wexa_base::ByteView public_key);

    wexa_crypto::SecretBuffer secret() const { return secret_; }
    wexa_base::Bytes public_key() const { return public_; }
    wexa_base::ByteView secret_view() const noexcept { return secret_.view(); }

  private:
    friend Result<wexa_base::Bytes> open(const DropKey& key, wexa_base::ByteView envelope, std::uint64_t now);
    DropKey(wexa_crypto::SecretBuffer secret, wexa_base::Bytes public_key,
            std::shared_ptr<const wexa_crypto::hpke::PrivateKey> opener)
        : secret_(std::move(secret)), public_(std::move(public_key)), opener_(std::move(opener)) {}
    wexa_crypto::SecretBuffer secret_;
    wexa_base::Bytes public_;
    std::shared_ptr<const wexa_crypto::hpke::PrivateKey> opener_;  // empty for a secret the KEM refuses
};

// The padded plaintext size for a message of n bytes; 0 when it fits no bucket.
std::size_t bucket_for(std::size_t n) noexcept;

Result<wexa_base::Bytes> seal(wexa_base::ByteView public_key, wexa_base::ByteView message,
                              std::uint64_t expires);
Result<wexa_base::Bytes> open(const DropKey& key, wexa_base::ByteView envelope, std::uint64_t now);

// 32 bytes from the secure random source: a drop or link id before hex encoding.
std::array<std::uint8_t, 32> drop_id();

}  // namespace wexa_drop
