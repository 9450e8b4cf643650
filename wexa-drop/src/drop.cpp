/*
 * Seals a message into an envelope for the holder of a public key and opens it again. seal() puts
 * expiry and length in front of the message, pads it to a bucket, encrypts it with HPKE and writes
 * header, key length, encapsulated key and ciphertext in that order. open() goes the other way: it
 * checks the clear prefix, decrypts, then checks length, padding and expiry of the plaintext. Both
 * sides share the suite, the info string and the header as additional data, and an envelope opens
 * only if all three match.
 */
#include "wexa-drop/src/drop.hpp"

#include <algorithm>

#include "wexa-crypto/src/hpke.hpp"
#include "wexa-crypto/src/random.hpp"

namespace wexa_drop {

namespace {

namespace hpke = wexa_crypto::hpke;

constexpr hpke::Suite kSuite{hpke::KemId::XWing, hpke::KdfId::HkdfSha256,
                             wexa_crypto::AeadId::ChaCha20Poly1305};

wexa_base::ByteView info() {
    return wexa_base::as_bytes(kInfo);
}

// Takes at most 8 bytes, as more would shift the first ones out. The bytes 04 60 give 4 * 256 + 96
// = 1120.
std::uint64_t read_be(wexa_base::ByteView b) {
    std::uint64_t v = 0;
    for (auto byte : b) v = (v << 8) | byte;
    return v;
}

// n must not exceed 8, or the shift would reach the width of v. For v = 1120 and n = 2 it writes
// 04, then 60 in hex.
void put_be(std::uint8_t* out, std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
}

}  // namespace

std::string Error::to_string() const {
    switch (kind_) {
        case Kind::TooLarge:
            return "message is larger than the biggest bucket (" + std::to_string(kMaxMessage) + " bytes)";
        case Kind::Format:
            return "not a WEXA drop or unsupported version";
        case Kind::Open:
            return "cannot open: wrong key or tampered envelope";
        case Kind::Expired:
            return "drop expired";
        case Kind::Hpke:
            return "hpke: " + text_;
    }
    return "not a WEXA drop or unsupported version";
}

Result<DropKey> DropKey::generate() {
    auto pair = hpke::generate_key_pair(kSuite.kem);
    if (!pair) return wexa_base::fail(Error::hpke(wexa_crypto::to_string(pair.error())));
    // seal() and from_parts() refuse any other length, so such a key would be useless later.
    if (pair->pk.size() != kPublicKeySize) return wexa_base::fail(Error::hpke("bad key length"));
    auto opener = std::make_shared<const hpke::PrivateKey>(std::move(pair->key));
    return DropKey(std::move(pair->sk), std::move(pair->pk), std::move(opener));
}

Result<DropKey> DropKey::from_parts(wexa_base::ByteView secret, wexa_base::ByteView public_key) {
    if (public_key.size() != kPublicKeySize || secret.empty()) return wexa_base::fail(Error::format());
    std::shared_ptr<const hpke::PrivateKey> opener;
    if (auto key = hpke::PrivateKey::make(kSuite.kem, secret))
        opener = std::make_shared<const hpke::PrivateKey>(std::move(*key));
    return DropKey(wexa_crypto::SecretBuffer(secret), wexa_base::Bytes(public_key.begin(), public_key.end()),
                   std::move(opener));
}

// Buckets ascend, so the first fit is the smallest: 1012 bytes plus the 12 in front fill 1024
// exactly, 1013 go to 4096. Testing the maximum first also keeps the sum from wrapping for a huge
// n.
std::size_t bucket_for(std::size_t n) noexcept {
    if (n > kMaxMessage) return 0;
    for (std::size_t b : kBuckets)
        if (kPlainHeaderSize + n <= b) return b;
    return 0;
}

Result<wexa_base::Bytes> seal(wexa_base::ByteView public_key, wexa_base::ByteView message,
                              std::uint64_t expires) {
    // Both checks come before any allocation or cryptography.
    if (public_key.size() != kPublicKeySize) return wexa_base::fail(Error::format());
    const std::size_t bucket = bucket_for(message.size());
    if (bucket == 0) return wexa_base::fail(Error::too_large());

    // The message may be secret: the padded copy is wiped on release.
    wexa_crypto::SecretBuffer padded(bucket);
    // The length fits 4 bytes because bucket_for() has capped it at 262132. What follows the
    // message must be zero, since open() refuses any other padding.
    put_be(padded.data(), expires, 8);
    put_be(padded.data() + 8, message.size(), 4);
    std::copy(message.begin(), message.end(), padded.data() + kPlainHeaderSize);

    auto sealed = hpke::seal_base(kSuite, public_key, info(), kHeader, padded);
    if (!sealed) return wexa_base::fail(Error::hpke(wexa_crypto::to_string(sealed.error())));
    // The length field below is written from the constant, so the real key has to agree with it.
    if (sealed->enc.size() != kEncSize) return wexa_base::fail(Error::hpke("bad ciphertext length"));

    wexa_base::Bytes envelope(kHeader.begin(), kHeader.end());
    envelope.reserve(kPrefixSize + sealed->ct.size());
    envelope.push_back(static_cast<std::uint8_t>(kEncSize >> 8));
    envelope.push_back(static_cast<std::uint8_t>(kEncSize & 0xFF));
    wexa_base::append(envelope, sealed->enc);
    wexa_base::append(envelope, sealed->ct);
    return envelope;
}

Result<wexa_base::Bytes> open(const DropKey& key, wexa_base::ByteView envelope, std::uint64_t now) {
    // The size test must come first: the comparison and the subspan read bytes that a shorter
    // envelope doesn't have.
    if (envelope.size() < kPrefixSize || !std::equal(kHeader.begin(), kHeader.end(), envelope.begin()) ||
        read_be(envelope.subspan(kHeader.size(), 2)) != kEncSize)
        return wexa_base::fail(Error::format());

    if (!key.opener_) return wexa_base::fail(Error::open());
    auto plain = hpke::open_base(kSuite, envelope.subspan(kHeader.size() + 2, kEncSize), *key.opener_, info(),
                                 kHeader, envelope.subspan(kPrefixSize));
    // Each decryption failure gives the same error, so the caller can't tell a wrong key from a
    // changed envelope.
    if (!plain) return wexa_base::fail(Error::open());
    // The plaintext is wiped however this ends.
    struct Wipe {
        // Locals are destroyed in reverse order, so the wipe runs before plain releases its bytes,
        // and after the returned message has been copied out of them.
        wexa_base::Bytes& b;
        ~Wipe() { wexa_crypto::wipe(b); }
    } wipe{*plain};

    const wexa_base::ByteView p = *plain;
    if (p.size() < kPlainHeaderSize) return wexa_base::fail(Error::format());
    const std::uint64_t n = read_be(p.subspan(8, 4));
    // The subtraction can't wrap after the check above. In a plaintext of 1024 bytes n may be at
    // most 1012.
    if (n > p.size() - kPlainHeaderSize) return wexa_base::fail(Error::format());
    const auto body = p.subspan(kPlainHeaderSize, static_cast<std::size_t>(n));
    const auto tail = p.subspan(kPlainHeaderSize + static_cast<std::size_t>(n));
    if (std::any_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b != 0; }))
        return wexa_base::fail(Error::format());
    // Checked last, so a malformed drop reports its format even when it is also out of date. A
    // drop still opens when now equals its expiry.
    if (read_be(p.subspan(0, 8)) < now) return wexa_base::fail(Error::expired());
    return wexa_base::Bytes(body.begin(), body.end());
}

std::array<std::uint8_t, 32> drop_id() {
    return wexa_crypto::random_array<32>();
}

}  // namespace wexa_drop
