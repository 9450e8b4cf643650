/*
 * Checks the XChaCha20-Poly1305 forms that work inside the caller's buffer, with the copying seal
 * as the reference. Buffers hold the text followed by room for the tag, the same layout the
 * copying form returns, so whole buffers can be compared. The tests cover one-shot sealing and
 * opening, sealing in pieces, and what a refused call leaves in the buffer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "wexa-crypto/src/aead.hpp"

namespace wexa_crypto {
namespace {

using wexa_base::Bytes;
namespace x = xchacha20poly1305;

const Bytes kKey(32, 0x11), kNonce(24, 0x22), kAad{'a', 'd'};

// Views the last kAeadTagSize bytes of b, so b must be at least that long; with_tag_room makes
// sure of it.
std::span<std::uint8_t, kAeadTagSize> tag_of(Bytes& b) {
    return std::span<std::uint8_t, kAeadTagSize>(b.data() + b.size() - kAeadTagSize, kAeadTagSize);
}

Bytes sample(std::size_t n) {
    Bytes b(n);
    // The cast wraps modulo 256: i = 37 gives 262, stored as 6. As 7 is odd, the pattern repeats
    // only after 256 bytes, so misplaced 64-byte blocks show up.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

// The bytes followed by room for the tag.
Bytes with_tag_room(Bytes b) {
    b.resize(b.size() + kAeadTagSize);
    return b;
}

// The in-place forms give exactly the bytes of the copying ones, at sizes around the cipher's blocks.
TEST(AeadInPlace, MatchesCopyingSealAndOpensBack) {
    for (std::size_t n : {0, 1, 63, 64, 65, 1000, 70000}) {
        SCOPED_TRACE(n);
        const Bytes plain = sample(n);
        const Bytes expected = x::seal(kKey, kNonce, kAad, plain).value();
        Bytes buf = with_tag_room(plain);
        ASSERT_TRUE(x::seal_in_place(kKey, kNonce, kAad, std::span(buf.data(), n), tag_of(buf)).ok());
        EXPECT_EQ(buf, expected);

        // Opens the buffer just sealed, so the plaintext must come back over the ciphertext in the
        // same n bytes.
        ASSERT_TRUE(x::open_in_place(kKey, kNonce, kAad, std::span(buf.data(), n), tag_of(buf)).ok());
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), plain);
    }
}

// Sealing in pieces gives the one-shot ciphertext and tag, however the text is cut.
TEST(AeadInPlace, SealerPiecesMatchOneShot) {
    // Each piece before the last is a multiple of 64 bytes, as in 4096 + 4096 + 1808 = 10000; only
    // the last may end inside a block. Empty lists and empty pieces are covered too.
    const std::vector<std::vector<std::size_t>> cuts = {
        {}, {0}, {5}, {64, 1}, {128, 64, 0}, {64, 64, 64, 7}, {4096, 4096, 1808}, {10000}};
    for (const auto& pieces : cuts) {
        std::size_t n = 0;
        for (std::size_t p : pieces) n += p;
        SCOPED_TRACE(n);
        Bytes buf = with_tag_room(sample(n));
        auto sealer = x::Sealer::start(kKey, kNonce, kAad);
        ASSERT_TRUE(sealer.ok());
        std::size_t at = 0;
        for (std::size_t p : pieces) {
            ASSERT_TRUE(sealer->seal(std::span(buf.data() + at, p)));
            at += p;
        }
        sealer->finish(tag_of(buf));
        EXPECT_EQ(buf, x::seal(kKey, kNonce, kAad, sample(n)).value());
    }

    auto sealer = x::Sealer::start(kKey, kNonce, kAad);
    ASSERT_TRUE(sealer.ok());
    Bytes buf(100);
    ASSERT_TRUE(sealer->seal(std::span(buf.data(), 10)));
    const Bytes before = buf;
    // The 10-byte piece ended inside a block, so a further piece is refused, and the buffer must
    // stay as it was.
    EXPECT_FALSE(sealer->seal(std::span(buf.data() + 10, 10)));
    EXPECT_EQ(buf, before);
    EXPECT_EQ(x::Sealer::start(Bytes(31), kNonce, kAad).error(), Error::BadKeyLength);
    EXPECT_EQ(x::Sealer::start(kKey, Bytes(12), kAad).error(), Error::BadNonceLength);
}

// A refused ciphertext is zeroed, never decrypted: no unauthenticated plaintext appears in the buffer. A
// length fault touches nothing.
TEST(AeadInPlace, RefusalsLeaveTheCiphertext) {
    const std::size_t n = 300;
    Bytes sealed = with_tag_room(sample(n));
    ASSERT_TRUE(x::seal_in_place(kKey, kNonce, kAad, std::span(sealed.data(), n), tag_of(sealed)).ok());

    struct Case {
        const char* what;
        std::size_t flip;  // byte to flip, or n + tag size for none
        Bytes key, nonce, aad;
        Error error;
    };
    // One past the last index of the sealed buffer, so the flip below is skipped and only the key,
    // nonce or associated data is wrong.
    const std::size_t none = n + kAeadTagSize;
    const Case cases[] = {
        {"flipped body", 5, kKey, kNonce, kAad, Error::DecryptionFailed},
        {"flipped tag", n + 3, kKey, kNonce, kAad, Error::DecryptionFailed},
        {"other key", none, Bytes(32, 0x12), kNonce, kAad, Error::DecryptionFailed},
        {"other aad", none, kKey, kNonce, Bytes{'a'}, Error::DecryptionFailed},
        {"short key", none, Bytes(31, 0x11), kNonce, kAad, Error::BadKeyLength},
        {"12-byte nonce", none, kKey, Bytes(12, 0x22), kAad, Error::BadNonceLength},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes buf = sealed;
        if (c.flip < none) buf[c.flip] ^= 0x01;
        Bytes expected = buf;
        // Only the n text bytes are zeroed after a failed authentication. The tag keeps its value,
        // flipped or not, and a length error leaves the whole buffer alone.
        if (c.error == Error::DecryptionFailed) std::fill_n(expected.begin(), n, 0);
        auto r = x::open_in_place(c.key, c.nonce, c.aad, std::span(buf.data(), n), tag_of(buf));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(buf, expected);
    }

    Bytes buf = with_tag_room(sample(8));
    EXPECT_EQ(x::seal_in_place(Bytes(16), kNonce, kAad, std::span(buf.data(), 8), tag_of(buf)).error(),
              Error::BadKeyLength);
    EXPECT_EQ(x::seal_in_place(kKey, Bytes(23), kAad, std::span(buf.data(), 8), tag_of(buf)).error(),
              Error::BadNonceLength);
}

}  // namespace
}  // namespace wexa_crypto
