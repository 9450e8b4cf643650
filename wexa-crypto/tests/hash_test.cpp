/*
 * Checks SHA-256, SHA-512, HMAC-SHA256 and HKDF against fixed known answers, and the one-shot
 * hashes against the streaming objects. Digests are compared as lowercase hex strings, so a
 * failure prints both values readably. The hash tests send the same message through both
 * interfaces, while the HKDF vectors chain extract into expand, so an error in the first step also
 * shows in the second. The remaining cases pin down copying of a half-fed hash state and the
 * length limits that expand reports as errors.
 */
#include "wexa-crypto/src/hash.hpp"

#include <gtest/gtest.h>

#include <string>

#include "wexa-crypto/src/hkdf.hpp"
#include "wexa-crypto/tests/hex.hpp"

namespace wexa_crypto {
namespace {

using test::hex;
using test::unhex;
using wexa_base::as_bytes;

TEST(Sha2, KnownAnswersOneShotAndStreaming) {
    struct Case {
        std::string message;
        const char* sha256;
        const char* sha512;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b"
         "931bd4741"
         "7a81a538327af927da3e"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454"
         "d442364"
         "3ce80e2a9ac94fa54ca49f"},
        {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3",
         "67ba5535a46e3f86dbfbed8cbbaf0125c76ed549ff8b0b9e03e0c88cf90fa634fa7b12b47d77b694de488ace8d9a65967dc"
         "96df599"
         "727d3292a8d9d447709c97"},
        // Long enough for the one-shot hash to take its path for large inputs.
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb0"
         "09c5c2c49aa2e4eadb217ad8cc09b"},
    };
    for (const auto& c : cases) {
        // Labels a failure with the message length, as the longest message here is a million
        // bytes.
        SCOPED_TRACE(c.message.size());
        EXPECT_EQ(hex(sha256(as_bytes(c.message))), c.sha256);
        EXPECT_EQ(hex(sha512(as_bytes(c.message))), c.sha512);
        // Uneven chunks across the block boundary must give the same digest.
        Sha256 s256;
        Sha512 s512;
        // 77 shares no factor with the 64-byte and 128-byte blocks, so the cut points drift
        // through the block instead of repeating. For 1000 bytes this gives twelve full chunks and
        // a last one of 76. The empty message skips the loop, which tests finish() with no
        // update() before it.
        for (std::size_t i = 0; i < c.message.size(); i += 77) {
            auto chunk = as_bytes(c.message).subspan(i, std::min<std::size_t>(77, c.message.size() - i));
            s256.update(chunk);
            s512.update(chunk);
        }
        EXPECT_EQ(hex(s256.finish()), c.sha256);
        EXPECT_EQ(hex(s512.finish()), c.sha512);
        // finish() resets, so the object is reusable.
        EXPECT_EQ(hex(s256.update(as_bytes(c.message)).finish()), c.sha256);
    }
}

// The one-shot hash changes implementation with the input's size: around the switch it agrees with the
// streaming one.
TEST(Sha2, OneShotAgreesWithStreamingAtEverySize) {
    std::string message;
    // 4032 is exactly 63 blocks of 64 bytes and 4159 is 64 blocks plus 63 bytes, so both sides of
    // 4096 are tried with whole and partial last blocks.
    for (std::size_t n : {4032u, 4095u, 4096u, 4097u, 4159u, 65536u + 13}) {
        SCOPED_TRACE(n);
        message.resize(n);
        // The bytes vary with position, so a skipped or swapped neighbouring block changes the
        // digest, which a constant fill could hide.
        for (std::size_t i = 0; i < n; ++i) message[i] = static_cast<char>(i * 31 + n);
        EXPECT_EQ(sha256(as_bytes(message)), Sha256().update(as_bytes(message)).finish());
    }
}

// The copy is extended and finished first; if it shared state with the base, the base's later
// digest would no longer be that of "ab".
TEST(Sha2, ForkedStreamingStateIsIndependent) {
    Sha256 base;
    base.update(as_bytes("ab"));
    Sha256 fork = base;
    fork.update(as_bytes("c"));
    EXPECT_EQ(hex(fork.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(base.finish(), sha256(as_bytes("ab")));
}

TEST(HmacSha256, Rfc4231) {
    struct Case {
        wexa_base::Bytes key;
        std::string data;
        const char* mac;
    };
    const Case cases[] = {
        {wexa_base::Bytes(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {wexa_base::to_bytes("Jefe"), "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // A key longer than the block is hashed first.
        {wexa_base::Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(hmac_sha256(c.key, as_bytes(c.data))), c.mac) << c.data;
}

// 42 bytes of output take two 32-byte HMAC blocks, the second cut to 10, so both the chaining and
// the truncation are covered.
TEST(Hkdf, Rfc5869) {
    struct Case {
        const char *ikm, *salt, *info;
        std::size_t length;
        const char *prk, *okm;
    };
    const Case cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
         42, "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        // Empty salt stands for 32 zero bytes.
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        auto prk = hkdf_extract(unhex(c.salt), unhex(c.ikm));
        EXPECT_EQ(hex(prk), c.prk);
        auto okm = hkdf_expand(prk, unhex(c.info), c.length);
        // Stops the test here on an error, since the next line dereferences the result.
        ASSERT_TRUE(okm.ok());
        EXPECT_EQ(hex(*okm), c.okm);
    }
}

TEST(Hkdf, ExpandLimits) {
    const wexa_base::Bytes prk(32, 7);
    auto max = hkdf_expand(prk, {}, kHkdfSha256MaxOutput);
    ASSERT_TRUE(max.ok());
    EXPECT_EQ(max->size(), kHkdfSha256MaxOutput);
    // A longer output is a prefix-extension of a shorter one.
    auto shorter = hkdf_expand(prk, {}, 33);
    ASSERT_TRUE(shorter.ok());
    // 33 bytes reach one byte into the second block, so the comparison covers more than the first
    // HMAC output. The three-iterator form relies on max being at least as long as shorter.
    EXPECT_TRUE(std::equal(shorter->begin(), shorter->end(), max->begin()));
    // One byte past the limit must be an error, not a shortened output.
    EXPECT_EQ(hkdf_expand(prk, {}, kHkdfSha256MaxOutput + 1).error(), Error::BadOutputLength);
    EXPECT_EQ(hkdf_expand(wexa_base::Bytes(31, 7), {}, 32).error(), Error::BadKeyLength);
    // Zero length is a valid request that succeeds with no bytes, unlike the two failures above.
    auto empty = hkdf_expand(prk, {}, 0);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace wexa_crypto
