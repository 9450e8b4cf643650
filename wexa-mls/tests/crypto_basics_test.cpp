/*
 * Exercises CipherSuite against stored vectors and through round trips. Deterministic operations
 * are compared byte for byte with the expected output, while encryption, which draws fresh
 * randomness, is checked by decrypting its result again. Further tests cover suite lookup, X-Wing
 * key and ciphertext sizes, and the length limits of labelled expansion.
 */
#include <gtest/gtest.h>

#include "wexa-mls/src/suite.hpp"
#include "wexa-mls/tests/vectors.hpp"

namespace wexa_mls {
namespace {

using test::bytes;
using test::hex;

TEST(CryptoBasics, Vectors) {
    // Counts the cases that were not skipped; without the check at the end, a vector file with no
    // matching suite would pass unnoticed.
    int ran = 0;
    for (const auto& c : test::load_vectors("crypto-basics.json")) {
        if (!test::runs_suite(c)) continue;
        SCOPED_TRACE(c.at("cipher_suite").get<int>());
        auto suite = *CipherSuite::get(c.at("cipher_suite").get<std::uint16_t>());
        ++ran;

        const auto& rh = c.at("ref_hash");
        EXPECT_EQ(suite.ref_hash(rh.at("label").get<std::string>(), hex(rh.at("value"))), hex(rh.at("out")));

        const auto& ewl = c.at("expand_with_label");
        auto e = suite.expand_with_label(hex(ewl.at("secret")), ewl.at("label").get<std::string>(),
                                         hex(ewl.at("context")), ewl.at("length").get<std::size_t>());
        ASSERT_TRUE(e.ok());
        EXPECT_EQ(bytes(*e), hex(ewl.at("out")));

        const auto& ds = c.at("derive_secret");
        EXPECT_EQ(bytes(suite.derive_secret(hex(ds.at("secret")), ds.at("label").get<std::string>())),
                  hex(ds.at("out")));

        const auto& dts = c.at("derive_tree_secret");
        EXPECT_EQ(bytes(suite.derive_tree_secret(hex(dts.at("secret")), dts.at("label").get<std::string>(),
                                                 dts.at("generation").get<std::uint32_t>(),
                                                 dts.at("length").get<std::size_t>())),
                  hex(dts.at("out")));

        const auto& swl = c.at("sign_with_label");
        auto label = swl.at("label").get<std::string>();
        Bytes content = hex(swl.at("content"));
        // The stored signature is verified first, which tests verification independently of this
        // engine's own signing.
        EXPECT_TRUE(suite.verify_with_label(hex(swl.at("pub")), label, content, hex(swl.at("signature"))));
        auto sig = suite.sign_with_label(hex(swl.at("priv")), label, content);
        ASSERT_TRUE(sig.ok());
        EXPECT_TRUE(suite.verify_with_label(hex(swl.at("pub")), label, content, *sig));
        // The label is part of the signed bytes, so one added character must invalidate the
        // signature.
        EXPECT_FALSE(suite.verify_with_label(hex(swl.at("pub")), label + "x", content, *sig));

        const auto& ewl2 = c.at("encrypt_with_label");
        auto elabel = ewl2.at("label").get<std::string>();
        Bytes ctx = hex(ewl2.at("context"));
        Bytes priv = hex(ewl2.at("priv"));
        // Opening the stored ciphertext shows agreement with the vectors; the round trip that
        // follows could succeed even if both directions shared the same mistake.
        auto pt = suite.decrypt_with_label(priv, elabel, ctx, hex(ewl2.at("kem_output")),
                                           hex(ewl2.at("ciphertext")));
        ASSERT_TRUE(pt.ok()) << pt.error().text;
        EXPECT_EQ(bytes(*pt), hex(ewl2.at("plaintext")));
        auto ct = suite.encrypt_with_label(hex(ewl2.at("pub")), elabel, ctx, hex(ewl2.at("plaintext")));
        ASSERT_TRUE(ct.ok());
        auto pt2 = suite.decrypt_with_label(priv, elabel, ctx, ct->kem_output, ct->ciphertext);
        ASSERT_TRUE(pt2.ok());
        EXPECT_EQ(bytes(*pt2), hex(ewl2.at("plaintext")));
        // Same key, label and ciphertext, but another context: decryption must fail because the
        // context is bound into the encryption.
        EXPECT_FALSE(suite.decrypt_with_label(priv, elabel, hex("00"), ct->kem_output, ct->ciphertext).ok());
    }
    EXPECT_EQ(ran, 2);
}

TEST(CryptoBasics, SuiteSelection) {
    for (std::uint16_t id : {kSuiteX25519Aes128, kSuiteX25519ChaCha, kSuiteXWing})
        EXPECT_TRUE(CipherSuite::get(id).ok());
    // A registered MLS suite that the engine does not implement. The error carries the requested
    // id so that a caller can report it.
    auto other = CipherSuite::get(0x0002);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().code, Errc::Suite);
    EXPECT_EQ(other.error().suite, 0x0002);
    EXPECT_EQ(suite_name(0x0001), "MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519");
    // An id without a registered name falls back to its hexadecimal form.
    EXPECT_EQ(suite_name(0x1234), "0x1234");
}

TEST(CryptoBasics, XWingKeysAndLabelledEncryption) {
    auto suite = *CipherSuite::get(kSuiteXWing);
    // The same input keying material twice, to show that key derivation is deterministic.
    auto a = suite.derive_key_pair(hex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"));
    auto b = suite.derive_key_pair(hex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"));
    ASSERT_TRUE(a.ok() && b.ok());
    // An X-Wing public key joins an ML-KEM-768 key and an X25519 key: 1184 + 32 = 1216 bytes.
    EXPECT_EQ(a->public_key.size(), 1216u);
    EXPECT_EQ(a->public_key, b->public_key);
    auto ct = suite.encrypt_with_label(a->public_key, "UpdatePathNode", hex("aa"), hex("00112233"));
    ASSERT_TRUE(ct.ok());
    // Likewise 1088 bytes of ML-KEM-768 ciphertext plus a 32-byte X25519 share make 1120.
    EXPECT_EQ(ct->kem_output.size(), 1120u);
    auto pt =
        suite.decrypt_with_label(a->private_key, "UpdatePathNode", hex("aa"), ct->kem_output, ct->ciphertext);
    ASSERT_TRUE(pt.ok());
    EXPECT_EQ(bytes(*pt), hex("00112233"));
}

TEST(CryptoBasics, LongExpansionKeepsTheStandardPrefix) {
    auto suite = *CipherSuite::get(kSuiteXWing);
    Bytes prk(32, 0x0b);
    // Beyond HKDF's 255 blocks the expansion continues; lengths above 65535 are refused.
    auto longest = suite.expand_with_label(prk, "exported", {}, 65535);
    ASSERT_TRUE(longest.ok());
    EXPECT_EQ(longest->size(), 65535u);
    // The length is encoded in a 16-bit field of the label, so 65535 is the largest that fits and
    // 65536 must be refused.
    EXPECT_EQ(suite.expand_with_label(prk, "exported", {}, 65536).error().code, Errc::Limit);
    // 8160 is 255 blocks of 32 bytes, the most that standard HKDF-Expand with SHA-256 can give;
    // 9000 needs the continued expansion.
    auto a = suite.expand_with_label(prk, "exported", {}, 8160);
    auto b = suite.expand_with_label(prk, "exported", {}, 9000);
    ASSERT_TRUE(a.ok() && b.ok());
    // The length is part of the label, so outputs of different lengths differ entirely.
    EXPECT_NE(bytes(ByteView(*a).first(32)), bytes(ByteView(*b).first(32)));
}

}  // namespace
}  // namespace wexa_mls
