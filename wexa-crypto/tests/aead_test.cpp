/*
 * Tests the copying AEAD calls: ChaCha20-Poly1305 and AES-128-GCM chosen by id and through their
 * typed forms, and XChaCha20-Poly1305 by its own functions. Known answers fix the exact output,
 * ciphertext followed by tag, and opening must return the plaintext. A last test runs one table of
 * wrong inputs over the three algorithms and expects a particular error for each fault.
 */
#include "wexa-crypto/src/aead.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "wexa-crypto/tests/hex.hpp"

namespace wexa_crypto {
namespace {

using test::hex;
using test::unhex;
using wexa_base::Bytes;

const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
    "would "
    "be it.";

// Counts up from the first byte and wraps after 0xff: from 0x80, 32 bytes run to 0x9f; from 0x40,
// 24 bytes run to 0x57.
Bytes range_bytes(std::uint8_t from, std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

// ct is the expected output in hex with the tag at its end. A 16-byte plaintext therefore has 64
// hex digits, and an empty one has only the 32 of the tag.
struct Kat {
    const char* name;
    AeadId id;
    Bytes key, nonce, aad, pt;
    const char* ct;
};

std::vector<Kat> kats() {
    return {
        {"chacha20poly1305 rfc8439", AeadId::ChaCha20Poly1305, range_bytes(0x80, 32),
         unhex("070000004041424344454647"), unhex("50515253c0c1c2c3c4c5c6c7"),
         wexa_base::to_bytes(kSunscreen),
         "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a7"
         "1de0a9e060b"
         "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de"
         "576d26586"
         "cec64b61161ae10b594f09e26a7e902ecbd0600691"},
        {"aes128gcm nist zero block",
         AeadId::Aes128Gcm,
         Bytes(16),
         Bytes(12),
         {},
         Bytes(16),
         "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
        {"aes128gcm nist empty",
         AeadId::Aes128Gcm,
         Bytes(16),
         Bytes(12),
         {},
         {},
         "58e2fccefa7e3061367f1d57a4e7455a"},
    };
}

TEST(Aead, KnownAnswersByIdAndTyped) {
    for (const auto& k : kats()) {
        SCOPED_TRACE(k.name);
        auto ct = aead_seal(k.id, k.key, k.nonce, k.aad, k.pt);
        // ASSERT stops the test here, since the next line reads the value, which a failed result
        // does not have.
        ASSERT_TRUE(ct.ok());
        EXPECT_EQ(hex(*ct), k.ct);
        auto pt = aead_open(k.id, k.key, k.nonce, k.aad, *ct);
        ASSERT_TRUE(pt.ok());
        EXPECT_EQ(*pt, k.pt);
        Bytes typed;
        // The typed forms take keys and nonces of fixed size, so the spans are built with the
        // lengths written out. The else branch treats each remaining id as AES-128-GCM; a row for
        // another algorithm needs a branch of its own.
        if (k.id == AeadId::ChaCha20Poly1305)
            typed = chacha20poly1305::seal(chacha20poly1305::Key(k.key.data(), 32),
                                           chacha20poly1305::Nonce(k.nonce.data(), 12), k.aad, k.pt);
        else
            typed = aes128gcm::seal(aes128gcm::Key(k.key.data(), 16), aes128gcm::Nonce(k.nonce.data(), 12),
                                    k.aad, k.pt);
        EXPECT_EQ(hex(typed), k.ct);
    }
}

TEST(Aead, XChaCha20Poly1305KnownAnswer) {
    // The key, associated data and text are those of the ChaCha20-Poly1305 row above; the nonce is
    // 24 bytes instead of 12.
    const auto key = range_bytes(0x80, 32);
    const auto nonce = range_bytes(0x40, 24);
    const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
    auto ct = xchacha20poly1305::seal(key, nonce, aad, wexa_base::as_bytes(kSunscreen));
    ASSERT_TRUE(ct.ok());
    EXPECT_EQ(hex(*ct),
              "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e"
              "39ae64c670"
              "8c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f966"
              "4c97637da9"
              "768812f615c68b13b52ec0875924c1c7987947deafd8780acf49");
    auto pt = xchacha20poly1305::open(key, nonce, aad, *ct);
    ASSERT_TRUE(pt.ok());
    EXPECT_EQ(wexa_base::to_string(*pt), kSunscreen);
}

// Every way an input can be wrong, for every AEAD: the error names the fault and nothing is released.
TEST(Aead, RejectsBadInput) {
    // Gives the three algorithms one call shape, with arguments in the order key, nonce,
    // associated data, text, so that the checks below are written once.
    struct Algo {
        const char* name;
        std::size_t key_size, nonce_size;
        std::function<wexa_base::Result<Bytes, Error>(const Bytes&, const Bytes&, const Bytes&, const Bytes&)>
            seal, open;
    };
    const Algo algos[] = {
        {"chacha", 32, 12,
         [](auto& k, auto& n, auto& a, auto& p) { return aead_seal(AeadId::ChaCha20Poly1305, k, n, a, p); },
         [](auto& k, auto& n, auto& a, auto& c) { return aead_open(AeadId::ChaCha20Poly1305, k, n, a, c); }},
        {"aesgcm", 16, 12,
         [](auto& k, auto& n, auto& a, auto& p) { return aead_seal(AeadId::Aes128Gcm, k, n, a, p); },
         [](auto& k, auto& n, auto& a, auto& c) { return aead_open(AeadId::Aes128Gcm, k, n, a, c); }},
        {"xchacha", 32, 24,
         [](auto& k, auto& n, auto& a, auto& p) { return xchacha20poly1305::seal(k, n, a, p); },
         [](auto& k, auto& n, auto& a, auto& c) { return xchacha20poly1305::open(k, n, a, c); }},
    };
    for (const auto& al : algos) {
        SCOPED_TRACE(al.name);
        const Bytes key(al.key_size, 1), nonce(al.nonce_size, 2), aad{3, 4}, pt{5, 6, 7};
        auto sealed = al.seal(key, nonce, aad, pt);
        ASSERT_TRUE(sealed.ok());
        // The 3 plaintext bytes grow by exactly the tag, with no padding and no nonce stored in
        // the output.
        ASSERT_EQ(sealed->size(), pt.size() + kAeadTagSize);
        // Works on a copy, so *sealed stays valid for the rows that change another input. Index 0
        // hits the body and the last index hits the tag.
        auto flipped = [&](std::size_t i) {
            Bytes c = *sealed;
            c[i] ^= 0x01;
            return c;
        };
        struct Bad {
            const char* what;
            Bytes key, nonce, aad, ct;
            Error error;
        };
        // Each row spoils a single input and keeps the rest valid, so the error can come only from
        // that fault. An input one byte shorter than the tag cannot hold one, so it counts as a
        // length error and not as a failed decryption.
        const Bad bads[] = {
            {"tampered body", key, nonce, aad, flipped(0), Error::DecryptionFailed},
            {"tampered tag", key, nonce, aad, flipped(sealed->size() - 1), Error::DecryptionFailed},
            {"other aad", key, nonce, Bytes{3}, *sealed, Error::DecryptionFailed},
            {"other nonce", key, Bytes(al.nonce_size, 9), aad, *sealed, Error::DecryptionFailed},
            {"shorter than tag", key, nonce, aad, Bytes(kAeadTagSize - 1), Error::BadCiphertextLength},
            {"short key", Bytes(al.key_size - 1), nonce, aad, *sealed, Error::BadKeyLength},
            {"long nonce", key, Bytes(al.nonce_size + 1), aad, *sealed, Error::BadNonceLength},
        };
        for (const auto& b : bads) {
            auto r = al.open(b.key, b.nonce, b.aad, b.ct);
            ASSERT_FALSE(r.ok()) << b.what;
            EXPECT_EQ(r.error(), b.error) << b.what;
        }
        // Sealing must check lengths as well. The sizes err the opposite way from the rows above,
        // with a key one byte too long and a nonce one byte too short, so both directions are
        // tried.
        EXPECT_EQ(al.seal(Bytes(al.key_size + 1), nonce, aad, pt).error(), Error::BadKeyLength);
        EXPECT_EQ(al.seal(key, Bytes(al.nonce_size - 1), aad, pt).error(), Error::BadNonceLength);
    }
    // The cast forms an id that aead_seal does not support, which must come back as an error
    // value.
    EXPECT_EQ(aead_seal(static_cast<AeadId>(0x0002), Bytes(32), Bytes(12), {}, {}).error(),
              Error::UnsupportedAlgorithm);
}

}  // namespace
}  // namespace wexa_crypto
