/*
 * Checks hybrid public key encryption from both ends: fixed vectors pin derived keys, ciphertexts
 * and exported secrets, and round trips extend the checks to the X-Wing suites. A test derives or
 * generates a key pair, sets up a sender for the public key, hands the resulting enc to the
 * receiver setup, then seals on one side and opens on the other. The two contexts count messages
 * separately, so they stay in step while both process the same messages in the same order. Bad
 * input comes back as an error value, and the last test pairs such inputs with the error expected
 * for them.
 */
#include "wexa-crypto/src/hpke.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "wexa-crypto/src/hkdf.hpp"
#include "wexa-crypto/src/xwing.hpp"
#include "wexa-crypto/tests/hex.hpp"

namespace wexa_crypto::hpke {
namespace {

using test::hex;
using test::unhex;
using wexa_base::as_bytes;
using wexa_base::Bytes;

// A missing key or a value that is not a string throws here, so an incomplete vector file fails
// the test instead of being compared as empty bytes.
Bytes field(const nlohmann::json& j, const char* key) {
    return unhex(j.at(key).get<std::string>());
}

// Base mode, DHKEM(X25519)/HKDF-SHA256 with AES-128-GCM and with ChaCha20-Poly1305: key derivation,
// encapsulation, a run of sealed messages (sequence numbers up to 256) and exported secrets, from both sides.
TEST(Hpke, Rfc9180BaseVectors) {
    std::ifstream in(WEXA_TEST_DATA "/hpke/rfc9180-base-x25519.json");
    const auto vectors = nlohmann::json::parse(in);
    // Without this count an empty array would pass, because the loop below would have nothing to
    // run.
    ASSERT_EQ(vectors.size(), 2u);
    for (const auto& v : vectors) {
        const Suite suite{static_cast<KemId>(v.at("kem_id").get<int>()),
                          static_cast<KdfId>(v.at("kdf_id").get<int>()),
                          static_cast<AeadId>(v.at("aead_id").get<int>())};
        SCOPED_TRACE(v.at("aead_id").get<int>());
        // The ephemeral pair is derived here just to compare it with the vector; the sender setup
        // below starts again from ikmE.
        auto kpR = derive_key_pair(suite.kem, field(v, "ikmR"));
        auto kpE = derive_key_pair(suite.kem, field(v, "ikmE"));
        ASSERT_TRUE(kpR.ok() && kpE.ok());
        EXPECT_EQ(hex(kpR->sk), v.at("skRm"));
        EXPECT_EQ(hex(kpR->pk), v.at("pkRm"));
        EXPECT_EQ(hex(kpE->sk), v.at("skEm"));
        EXPECT_EQ(hex(kpE->pk), v.at("pkEm"));

        const Bytes info = field(v, "info");
        // The ephemeral key material is passed in rather than drawn, which makes enc and the
        // ciphertexts after it reproducible. The receiver must be given the same info, since it
        // goes into the key schedule.
        auto sender = setup_base_sender_derand(suite, kpR->pk, info, field(v, "ikmE"));
        ASSERT_TRUE(sender.ok());
        EXPECT_EQ(hex(sender->enc), v.at("enc"));
        auto receiver = setup_base_receiver(suite, sender->enc, kpR->sk, info);
        ASSERT_TRUE(receiver.ok());

        // The map is ordered by sequence number, so rbegin() below gives the highest one. An entry
        // for 0 is required: at(0) throws without it.
        std::map<std::uint64_t, nlohmann::json> expected;
        for (const auto& e : v.at("encryptions")) expected[e.at("seq").get<std::uint64_t>()] = e;
        // Single-shot sealing from drawn randomness is the first message of that context.
        EXPECT_EQ(field(v, "ikmE").size(), sender_seed_size(suite.kem));
        auto sealed = seal_base_derand(suite, kpR->pk, info, field(expected.at(0), "aad"),
                                       field(expected.at(0), "pt"), field(v, "ikmE"));
        ASSERT_TRUE(sealed.ok());
        EXPECT_EQ(hex(sealed->enc), v.at("enc"));
        EXPECT_EQ(hex(sealed->ct), expected.at(0).at("ct"));
        const std::uint64_t last = expected.rbegin()->first;
        // A context moves on by one message at a time, so sequence numbers absent from the vector
        // are filled with the message {1, 2, 3} and no associated data. Running to 256 takes the
        // counter past one byte, from 0xff to 0x0100, so a second byte of the nonce changes.
        for (std::uint64_t seq = 0; seq <= last; ++seq) {
            ASSERT_EQ(sender->ctx.sequence(), seq);
            auto it = expected.find(seq);
            const Bytes aad = it != expected.end() ? field(it->second, "aad") : Bytes{};
            const Bytes pt = it != expected.end() ? field(it->second, "pt") : Bytes{1, 2, 3};
            auto ct = sender->ctx.seal(aad, pt);
            ASSERT_TRUE(ct.ok());
            if (it != expected.end()) {
                EXPECT_EQ(hex(*ct), it->second.at("ct")) << "seq " << seq;
            }
            // Filler messages have no expected ciphertext, but they must be opened as well, or the
            // receiver would fall behind the sender and the next listed message would fail.
            auto opened = receiver->open(aad, *ct);
            ASSERT_TRUE(opened.ok()) << "seq " << seq;
            EXPECT_EQ(*opened, pt);
        }

        // Exports come from a secret fixed at setup and not from the message counter, so they
        // still match the vector after the whole run of messages.
        for (const auto& e : v.at("exports")) {
            const Bytes exp_ctx = field(e, "exporter_context");
            const auto len = e.at("L").get<std::size_t>();
            auto s = sender->ctx.export_secret(exp_ctx, len);
            auto r = receiver->export_secret(exp_ctx, len);
            ASSERT_TRUE(s.ok() && r.ok());
            EXPECT_EQ(hex(*s), e.at("exported_value"));
            EXPECT_EQ(hex(*r), e.at("exported_value"));
        }
    }
}

// Two KEMs crossed with two AEADs. The tests that loop over this array pick up an added entry
// without further changes.
const Suite kSuites[] = {
    {KemId::DhkemX25519, KdfId::HkdfSha256, AeadId::Aes128Gcm},
    {KemId::DhkemX25519, KdfId::HkdfSha256, AeadId::ChaCha20Poly1305},
    {KemId::XWing, KdfId::HkdfSha256, AeadId::Aes128Gcm},
    {KemId::XWing, KdfId::HkdfSha256, AeadId::ChaCha20Poly1305},
};

// Labels a failure with the KEM and AEAD numbers; the KDF is left out because it is the same in
// all entries of kSuites.
std::string name(const Suite& s) {
    return std::to_string(static_cast<int>(s.kem)) + "/" + std::to_string(static_cast<int>(s.aead));
}

TEST(Hpke, EverySuiteRoundTripsAndDerivesStableKeys) {
    for (const auto& suite : kSuites) {
        SCOPED_TRACE(name(suite));
        // The same input twice and a different one once: derivation has to be repeatable and still
        // depend on its input.
        auto a = derive_key_pair(suite.kem, as_bytes("path secret"));
        auto b = derive_key_pair(suite.kem, as_bytes("path secret"));
        auto c = derive_key_pair(suite.kem, as_bytes("other secret"));
        ASSERT_TRUE(a.ok() && b.ok() && c.ok());
        EXPECT_EQ(a->pk, b->pk);
        EXPECT_TRUE(a->sk == b->sk);
        EXPECT_NE(a->pk, c->pk);
        EXPECT_EQ(a->pk.size(), public_key_size(suite.kem));
        EXPECT_EQ(a->sk.size(), private_key_size(suite.kem));
        // Recomputing the public key from the private key alone must lead back to the derived
        // pair, so storing the private key is enough.
        auto pk = public_key(suite.kem, a->sk);
        ASSERT_TRUE(pk.ok());
        EXPECT_EQ(*pk, a->pk);

        auto sealed = seal_base(suite, a->pk, as_bytes("info"), as_bytes("aad"), as_bytes("hello"));
        ASSERT_TRUE(sealed.ok());
        EXPECT_EQ(sealed->enc.size(), enc_size(suite.kem));
        auto opened = open_base(suite, sealed->enc, a->sk, as_bytes("info"), as_bytes("aad"), sealed->ct);
        ASSERT_TRUE(opened.ok());
        EXPECT_EQ(wexa_base::to_string(*opened), "hello");
        auto kept = PrivateKey::make(suite.kem, a->sk);
        ASSERT_TRUE(kept.ok());
        // The key pair's own kept key is the same key, stored as the same bytes.
        EXPECT_TRUE(ct_equal(a->key.bytes(), a->sk.view()));
        EXPECT_TRUE(ct_equal(kept->bytes(), a->sk.view()));
        EXPECT_EQ(a->key.kem(), suite.kem);
        // Opens the same message twice with each kept key, which shows that an open leaves the key
        // usable and that a PrivateKey gives the same plaintext as the raw bytes.
        for (const PrivateKey* key : {&*kept, &a->key})
            for (int i = 0; i < 2; ++i) {
                auto again =
                    open_base(suite, sealed->enc, *key, as_bytes("info"), as_bytes("aad"), sealed->ct);
                ASSERT_TRUE(again.ok());
                EXPECT_EQ(*again, *opened);
            }
        // Each fault in the receiver's inputs leads to a failed open.
        EXPECT_EQ(
            open_base(suite, sealed->enc, a->sk, as_bytes("other"), as_bytes("aad"), sealed->ct).error(),
            Error::DecryptionFailed);
        EXPECT_EQ(open_base(suite, sealed->enc, c->sk, as_bytes("info"), as_bytes("aad"), sealed->ct).error(),
                  Error::DecryptionFailed);
        Bytes enc = sealed->enc;
        // The last 32 bytes of enc are an X25519 value in both KEMs. X25519 ignores the top bit of
        // its final byte, so the flip uses 0x40, a bit that does change the coordinate.
        enc[enc.size() - 1] ^= 0x40;
        EXPECT_EQ(open_base(suite, enc, a->sk, as_bytes("info"), as_bytes("aad"), sealed->ct).error(),
                  Error::DecryptionFailed);

        auto random_kp = generate_key_pair(suite.kem);
        ASSERT_TRUE(random_kp.ok());
        EXPECT_NE(random_kp->pk, a->pk);
    }
}

// A successful seal or open advances the counter by one and a failed open leaves it alone, so a
// receiver can meet damaged or early messages and still read the right one afterwards.
TEST(Hpke, ContextKeepsSequenceAcrossMessagesAndFailures) {
    for (const auto& suite : kSuites) {
        SCOPED_TRACE(name(suite));
        auto kp = generate_key_pair(suite.kem);
        ASSERT_TRUE(kp.ok());
        auto sender = setup_base_sender(suite, kp->pk, {});
        ASSERT_TRUE(sender.ok());
        auto receiver = setup_base_receiver(suite, sender->enc, kp->sk, {});
        ASSERT_TRUE(receiver.ok());
        auto c0 = sender->ctx.seal({}, as_bytes("zero"));
        auto c1 = sender->ctx.seal({}, as_bytes("one"));
        ASSERT_TRUE(c0.ok() && c1.ok());
        EXPECT_NE(*c0, *c1);
        // Out of order: the receiver is at 0, so message 1 fails and does not advance it.
        EXPECT_EQ(receiver->open({}, *c1).error(), Error::DecryptionFailed);
        // Damages message 0 while the receiver waits for exactly that message, so the failure
        // comes from the changed byte and not from the order.
        Bytes tampered = *c0;
        tampered[0] ^= 1;
        EXPECT_EQ(receiver->open({}, tampered).error(), Error::DecryptionFailed);
        EXPECT_EQ(receiver->sequence(), 0u);
        // After two failures the receiver is still at 0, so the untouched messages open in order
        // and bring it to 2.
        EXPECT_EQ(wexa_base::to_string(*receiver->open({}, *c0)), "zero");
        EXPECT_EQ(wexa_base::to_string(*receiver->open({}, *c1)), "one");
        EXPECT_EQ(receiver->sequence(), 2u);
        // Both AEADs append a 16-byte tag, so 15 bytes cannot be a ciphertext and the length is
        // reported instead of a failed decryption.
        EXPECT_EQ(receiver->open({}, Bytes(15)).error(), Error::BadCiphertextLength);
        // HKDF-SHA256 can expand to at most 255 * 32 = 8160 bytes; a request above the limit must
        // be an error, not a shortened secret.
        EXPECT_EQ(sender->ctx.export_secret({}, kHkdfSha256MaxOutput + 1).error(), Error::BadOutputLength);
        // The earlier failed opens must not have disturbed the exporter, so both sides still give
        // the same 64 bytes.
        auto e1 = sender->ctx.export_secret(as_bytes("a"), 64),
             e2 = receiver->export_secret(as_bytes("a"), 64);
        ASSERT_TRUE(e1.ok() && e2.ok());
        EXPECT_TRUE(*e1 == *e2);
    }
}

TEST(Hpke, RejectsBadInput) {
    const Suite dh{KemId::DhkemX25519, KdfId::HkdfSha256, AeadId::ChaCha20Poly1305};
    const Suite xw{KemId::XWing, KdfId::HkdfSha256, AeadId::ChaCha20Poly1305};
    auto dh_kp = generate_key_pair(KemId::DhkemX25519);
    auto xw_kp = generate_key_pair(KemId::XWing);
    ASSERT_TRUE(dh_kp.ok() && xw_kp.ok());
    const Bytes zero_point(32, 0);
    // The little-endian coordinate 1, a point of order 4. X25519 scalars are multiples of 8, so
    // the shared secret becomes zero whichever private key is used.
    const Bytes order4 = unhex("0100000000000000000000000000000000000000000000000000000000000000");
    struct Case {
        const char* what;
        Error got;
        Error want;
    };
    // The calls run while the array is being filled, and the loop after it just compares. Wrong
    // lengths sit next to the right ones where possible: an X-Wing public key is 1184 + 32 = 1216
    // bytes, so 1215 is tried, and enc is 1088 + 32 = 1120, so 1119 is tried. The kept key of
    // another KEM has the right length of 32 bytes, so the KEM stored with it is what gets it
    // refused.
    const Case cases[] = {
        {"dhkem sender: all-zero pkR", setup_base_sender(dh, zero_point, {}).error(),
         Error::ZeroSharedSecret},
        {"dhkem sender: small-order pkR", setup_base_sender(dh, order4, {}).error(), Error::ZeroSharedSecret},
        {"dhkem receiver: small-order enc", setup_base_receiver(dh, order4, dh_kp->sk, {}).error(),
         Error::ZeroSharedSecret},
        {"dhkem sender: short pkR", setup_base_sender(dh, Bytes(31, 9), {}).error(), Error::BadKeyLength},
        {"dhkem receiver: long enc", setup_base_receiver(dh, Bytes(33, 9), dh_kp->sk, {}).error(),
         Error::BadCiphertextLength},
        {"dhkem receiver: short skR", setup_base_receiver(dh, dh_kp->pk, Bytes(31), {}).error(),
         Error::BadKeyLength},
        {"xwing sender: short pkR", setup_base_sender(xw, Bytes(1215), {}).error(), Error::BadKeyLength},
        {"xwing sender: dhkem key", setup_base_sender(xw, dh_kp->pk, {}).error(), Error::BadKeyLength},
        {"xwing sender: short eseed", setup_base_sender_derand(xw, xw_kp->pk, {}, Bytes(32)).error(),
         Error::BadKeyLength},
        {"xwing receiver: short enc", setup_base_receiver(xw, Bytes(1119), xw_kp->sk, {}).error(),
         Error::BadCiphertextLength},
        {"xwing receiver: long skR", setup_base_receiver(xw, Bytes(1120), Bytes(33), {}).error(),
         Error::BadKeyLength},
        {"kept key of 31", PrivateKey::make(KemId::XWing, Bytes(31)).error(), Error::BadKeyLength},
        {"kept key of another kem",
         setup_base_receiver(xw, Bytes(1120), *PrivateKey::make(KemId::DhkemX25519, dh_kp->sk), {}).error(),
         Error::BadKeyLength},
        {"kept key, short enc",
         setup_base_receiver(xw, Bytes(1119), *PrivateKey::make(KemId::XWing, xw_kp->sk), {}).error(),
         Error::BadCiphertextLength},
        {"kept key of unknown kem", PrivateKey::make(static_cast<KemId>(0x0010), Bytes(32)).error(),
         Error::UnsupportedAlgorithm},
        {"unknown kem",
         setup_base_sender({static_cast<KemId>(0x0010), KdfId::HkdfSha256, AeadId::Aes128Gcm}, dh_kp->pk, {})
             .error(),
         Error::UnsupportedAlgorithm},
        {"unknown kdf",
         setup_base_receiver({KemId::DhkemX25519, static_cast<KdfId>(2), AeadId::Aes128Gcm}, dh_kp->pk,
                             dh_kp->sk, {})
             .error(),
         Error::UnsupportedAlgorithm},
        {"unknown aead",
         setup_base_sender({KemId::XWing, KdfId::HkdfSha256, static_cast<AeadId>(0xFFFF)}, xw_kp->pk, {})
             .error(),
         Error::UnsupportedAlgorithm},
        {"derive for unknown kem", derive_key_pair(static_cast<KemId>(0x0021), Bytes(32)).error(),
         Error::UnsupportedAlgorithm},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

    // X-Wing keeps raw X25519: a low-order ephemeral part still gives a context (implicit rejection), never
    // an error.
    Bytes enc(xwing::kCiphertextSize, 0);
    // The X25519 part takes the last 32 of the 1120 bytes, after the ML-KEM ciphertext.
    std::copy(order4.begin(), order4.end(), enc.end() - 32);
    EXPECT_TRUE(setup_base_receiver(xw, enc, xw_kp->sk, {}).ok());
}

}  // namespace
}  // namespace wexa_crypto::hpke
