/*
 * Tests the X-Wing KEM, which joins ML-KEM with X25519. Known vectors fix the output of key
 * generation, encapsulation and decapsulation for given seeds, and a round trip covers the
 * randomized calls. The other tests separate two kinds of bad input: a damaged ciphertext of the
 * right length still yields a secret, only a different one, while wrong lengths and a malformed
 * public key return an error.
 */
#include "wexa-crypto/src/xwing.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "wexa-crypto/tests/hex.hpp"

namespace wexa_crypto::xwing {
namespace {

using test::hex;
using test::unhex;
using wexa_base::Bytes;

// The path is joined to the WEXA_TEST_DATA literal at compile time. If the file can't be opened,
// parse() throws on the empty input, so the test fails.
nlohmann::json load_vectors() {
    std::ifstream in(WEXA_TEST_DATA "/xwing/test-vectors.json");
    return nlohmann::json::parse(in);
}

TEST(XWing, KnownAnswerVectors) {
    const auto vectors = load_vectors();
    // Without this an empty list would pass, as the loop would check nothing.
    ASSERT_EQ(vectors.size(), 3u);
    for (const auto& v : vectors) {
        const Bytes seed = unhex(v.at("seed").get<std::string>());
        const Bytes eseed = unhex(v.at("eseed").get<std::string>());
        SCOPED_TRACE(hex(seed));
        auto kp = keygen_from_seed(seed);
        ASSERT_TRUE(kp.ok());
        EXPECT_EQ(hex(kp->sk.seed()), v.at("sk").get<std::string>());
        EXPECT_EQ(hex(kp->pk), v.at("pk").get<std::string>());
        auto pk = public_key(kp->sk.seed());
        ASSERT_TRUE(pk.ok());
        EXPECT_EQ(*pk, kp->pk);
        EXPECT_EQ(kp->sk.public_key(), kp->pk);

        // With eseed in place of fresh randomness the ciphertext is repeatable and can be compared
        // with the vector.
        auto enc = encaps_derand(kp->pk, eseed);
        ASSERT_TRUE(enc.ok());
        EXPECT_EQ(hex(enc->ct), v.at("ct").get<std::string>());
        EXPECT_EQ(hex(enc->ss), v.at("ss").get<std::string>());

        // The kept expansion, a copy of it and the bare seed decapsulate alike.
        const Bytes ct = unhex(v.at("ct").get<std::string>());
        const SecretKey copy = kp->sk;
        for (const auto& ss : {decaps(kp->sk, ct), decaps(copy, ct), decaps(kp->sk.seed(), ct)}) {
            ASSERT_TRUE(ss.ok());
            EXPECT_EQ(hex(*ss), v.at("ss").get<std::string>());
        }
    }
}

TEST(XWing, RandomRoundTrip) {
    auto kp = generate();
    ASSERT_EQ(kp.pk.size(), kPublicKeySize);
    // Two encapsulations to one key must draw their own randomness, hence the different secrets.
    auto a = encaps(kp.pk), b = encaps(kp.pk);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->ss, b->ss);
    auto ss = decaps(kp.sk, a->ct);
    ASSERT_TRUE(ss.ok());
    EXPECT_EQ(*ss, a->ss);
}

// Decapsulation never fails on a ciphertext of the right size: a changed ML-KEM part gets the implicit
// rejection secret, a low-order X25519 part is used as is (raw X25519, no all-zero refusal).
TEST(XWing, TamperedCiphertextsDecapsulateToOtherSecrets) {
    auto kp = generate();
    auto enc = encaps(kp.pk);
    ASSERT_TRUE(enc.ok());
    struct Case {
        const char* what;
        std::size_t offset;
        Bytes bytes;
    };
    const Case cases[] = {
        {"ML-KEM part", 5, {0x01}},
        {"X25519 part", 1100, {0x01}},
        {"X25519 part zero point", 1088, Bytes(32, 0)},
        {"X25519 part order-1 point", 1088,
         unhex("0100000000000000000000000000000000000000000000000000000000000000")},
    };
    // A single byte is XORed in, so it is sure to change the ciphertext; a longer patch
    // overwrites. The 32-byte patches at 1088 replace the whole X25519 part, which ends the
    // ciphertext at 1120.
    for (const auto& c : cases) {
        Bytes ct = enc->ct;
        for (std::size_t i = 0; i < c.bytes.size(); ++i)
            ct[c.offset + i] =
                c.bytes.size() == 1 ? static_cast<std::uint8_t>(ct[c.offset + i] ^ c.bytes[i]) : c.bytes[i];
        auto ss = decaps(kp.sk, ct);
        ASSERT_TRUE(ss.ok()) << c.what;
        EXPECT_NE(*ss, enc->ss) << c.what;
        // The substitute secret must depend only on key and ciphertext; a random one would differ
        // here.
        auto again = decaps(kp.sk, ct);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, *ss) << c.what << ": deterministic";
    }
}

TEST(XWing, RejectsBadInput) {
    auto kp = generate();
    Bytes bad_modulus = kp.pk;
    // Coefficients are packed in 12 bits, low byte first: 0xFF from byte 0 plus the low four bits
    // of byte 1 give 0xFFF = 4095, and q is 3329.
    bad_modulus[0] = 0xFF;
    bad_modulus[1] |= 0x0F;  // first coefficient 4095 >= q
    struct Case {
        const char* what;
        Error got;
        Error want;
    };
    // The calls run while the table is built. Where a call takes two inputs only one is wrong, so
    // the error can be put down to it.
    const Case cases[] = {
        {"seed 31", keygen_from_seed(Bytes(31)).error(), Error::BadKeyLength},
        {"public_key of 33", public_key(Bytes(33)).error(), Error::BadKeyLength},
        {"pk short", encaps(Bytes(kPublicKeySize - 1)).error(), Error::BadKeyLength},
        {"eseed short", encaps_derand(kp.pk, Bytes(63)).error(), Error::BadKeyLength},
        {"pk not reduced", encaps(bad_modulus).error(), Error::InvalidPublicKey},
        {"sk long", decaps(Bytes(33), Bytes(kCiphertextSize)).error(), Error::BadKeyLength},
        {"sk empty object", decaps(SecretKey(), Bytes(kCiphertextSize)).error(), Error::BadKeyLength},
        {"sk object from 31", SecretKey::from_seed(Bytes(31)).error(), Error::BadKeyLength},
        {"ct short", decaps(kp.sk, Bytes(kCiphertextSize - 1)).error(), Error::BadCiphertextLength},
        {"ct empty", decaps(kp.sk, {}).error(), Error::BadCiphertextLength},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

}  // namespace
}  // namespace wexa_crypto::xwing
