/*
 * Checks both wire forms of a handshake message, and the private form of application data, against
 * published vectors and against messages protected here. Each content goes one way from the
 * vector's bytes to the expected body, then is signed, protected and opened again with the same
 * keys. Signature checking is a separate step after opening, so each path calls it explicitly. The
 * last test looks at padding alone.
 */
#include <gtest/gtest.h>

#include "wexa-mls/src/protect.hpp"
#include "wexa-mls/tests/vectors.hpp"

namespace wexa_mls {
namespace {

using test::bytes;
using test::hex;

// Filled by position in the vector test, so the order of the fields matters there.
struct Fixture {
    CipherSuite suite;
    Bytes context;
    Bytes sig_priv, sig_pub, encryption_secret, sender_data_secret, membership_key;
    Bytes group_id;
    std::uint64_t epoch;
};

// Wraps a body as sent by member leaf 1 with empty authenticated data; the vectors' private
// messages come from the same leaf.
FramedContent framed(const Fixture& f, ContentBody body) {
    return FramedContent{f.group_id, f.epoch, Sender{SenderType::Member, 1}, {}, std::move(body)};
}

// Public form: the vector's message verifies, and so does our own protection of the same content.
void check_public(const Fixture& f, const Bytes& message, const ContentBody& expected) {
    auto m = decode<MlsMessage>(message);
    ASSERT_TRUE(m.ok()) << m.error().text;
    const auto& pm = std::get<PublicMessage>(m->body);
    // Takes the membership key but no signature key: it settles the membership tag, and the
    // sender's signature is checked by the next call.
    auto ac = from_public_message(f.suite, pm, f.membership_key, f.context);
    ASSERT_TRUE(ac.ok()) << ac.error().text;
    EXPECT_TRUE(verify_content_signature(f.suite, *ac, f.context, f.sig_pub));
    EXPECT_EQ(ac->content.body, expected);

    auto mine = sign_content(f.suite, WireFormat::PublicMessage, framed(f, expected), f.context, f.sig_priv);
    ASSERT_TRUE(mine.ok());
    // Signing does not fill in the confirmation tag, and the signature does not cover it, so the
    // vector's tag can be copied in afterwards and the signature still verifies.
    mine->auth.confirmation_tag = pm.auth.confirmation_tag;
    auto pub = to_public_message(f.suite, *mine, f.membership_key, f.context);
    ASSERT_TRUE(pub.ok());
    // Goes through encoded bytes, so that the wire format is tested along with the protection.
    auto back =
        from_public_message(f.suite, *decode<PublicMessage>(encode(*pub)), f.membership_key, f.context);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(verify_content_signature(f.suite, *back, f.context, f.sig_pub));

    // A flipped membership tag or another key is refused.
    PublicMessage bad = *pub;
    bad.membership_tag[0] ^= 1;
    EXPECT_FALSE(from_public_message(f.suite, bad, f.membership_key, f.context).ok());
    EXPECT_FALSE(from_public_message(f.suite, *pub, Bytes(32, 0), f.context).ok());
}

// Private form: the vector's message decrypts; our own encryption decrypts in a fresh tree.
void check_private(const Fixture& f, const Bytes& message, const ContentBody& expected) {
    RatchetLimits limits;
    auto m = decode<MlsMessage>(message);
    ASSERT_TRUE(m.ok()) << m.error().text;
    // Two leaves are enough for a sender at leaf 1.
    SecretTree tree(f.suite, f.encryption_secret, 2);
    auto d = decrypt_private(f.suite, std::get<PrivateMessage>(m->body), tree, f.sender_data_secret, limits);
    ASSERT_TRUE(d.ok()) << d.error().text;
    // The sender is not readable on the wire in this form; the index comes from the decrypted
    // sender data.
    EXPECT_EQ(d->content.content.sender.index, 1u);
    EXPECT_TRUE(verify_content_signature(f.suite, d->content, f.context, f.sig_pub));
    EXPECT_EQ(d->content.content.body, expected);

    auto mine = sign_content(f.suite, WireFormat::PrivateMessage, framed(f, expected), f.context, f.sig_priv);
    ASSERT_TRUE(mine.ok());
    // A commit needs a confirmation tag to be encoded, so any 32 bytes will do: decryption returns
    // the tag but does not check it. The test goes by position in ContentBody, so reordering its
    // alternatives would give the tag to another kind of content.
    if (expected.index() == 2) mine->auth.confirmation_tag = Bytes(32, 7);
    // Two trees from the same secret stand for two devices. Encrypting spends the key in the
    // sender's tree, so the receiver needs one of its own.
    SecretTree sender(f.suite, f.encryption_secret, 2), receiver(f.suite, f.encryption_secret, 2);
    auto pm = encrypt_private(f.suite, *mine, sender, f.sender_data_secret, 256);
    ASSERT_TRUE(pm.ok()) << pm.error().text;
    auto back = decrypt_private(f.suite, *pm, receiver, f.sender_data_secret, limits);
    ASSERT_TRUE(back.ok()) << back.error().text;
    // Compares the signature and the confirmation tag as well as the content.
    EXPECT_EQ(back->content, *mine);
    EXPECT_TRUE(verify_content_signature(f.suite, back->content, f.context, f.sig_pub));

    PrivateMessage bad = *pm;
    bad.ciphertext[3] ^= 1;
    EXPECT_FALSE(decrypt_private(f.suite, bad, receiver, f.sender_data_secret, limits).ok());
}

TEST(MessageProtection, Vectors) {
    int ran = 0;
    for (const auto& c : test::load_vectors("message-protection.json")) {
        if (!test::runs_suite(c)) continue;
        ++ran;
        SCOPED_TRACE(c.at("cipher_suite").get<int>());
        Fixture f{*CipherSuite::get(c.at("cipher_suite").get<std::uint16_t>()),
                  {},
                  hex(c.at("signature_priv")),
                  hex(c.at("signature_pub")),
                  hex(c.at("encryption_secret")),
                  hex(c.at("sender_data_secret")),
                  hex(c.at("membership_key")),
                  hex(c.at("group_id")),
                  c.at("epoch").get<std::uint64_t>()};
        // Filled in after the fixture exists, since the context is built from the fixture's suite,
        // group id and epoch.
        f.context = encode(GroupContext{kMls10,
                                        f.suite.id(),
                                        f.group_id,
                                        f.epoch,
                                        hex(c.at("tree_hash")),
                                        hex(c.at("confirmed_transcript_hash")),
                                        {}});

        ContentBody proposal = *decode<Proposal>(hex(c.at("proposal")));
        ContentBody commit = *decode<Commit>(hex(c.at("commit")));
        ContentBody application = ApplicationData{hex(c.at("application"))};
        {
            SCOPED_TRACE("proposal");
            check_public(f, hex(c.at("proposal_pub")), proposal);
            check_private(f, hex(c.at("proposal_priv")), proposal);
        }
        {
            SCOPED_TRACE("commit");
            check_public(f, hex(c.at("commit_pub")), commit);
            check_private(f, hex(c.at("commit_priv")), commit);
        }
        {
            SCOPED_TRACE("application");
            check_private(f, hex(c.at("application_priv")), application);
            // Signing application data for the public form succeeds; the refusal comes from
            // to_public_message, because MLS requires application data to be encrypted.
            auto ac = sign_content(f.suite, WireFormat::PublicMessage, framed(f, application), f.context,
                                   f.sig_priv);
            ASSERT_TRUE(ac.ok());
            EXPECT_FALSE(to_public_message(f.suite, *ac, f.membership_key, f.context).ok());
        }
    }
    // Guards against a run in which the suite filter skipped the vectors and nothing was checked.
    EXPECT_EQ(ran, 2);
}

TEST(MessageProtection, PaddingReachesAMultipleOf256) {
    auto suite = *CipherSuite::get(kSuiteXWing);
    auto signer = suite.generate_signature_key();
    Bytes secret(32, 9), sds(32, 8), ctx = encode(GroupContext{kMls10, suite.id(), Bytes{1}, 0, {}, {}, {}});
    // The lengths include an empty message and sizes on both sides of one 256-byte block.
    for (std::size_t len : {0u, 1u, 100u, 300u, 1000u}) {
        SCOPED_TRACE(len);
        // A new tree for each length, so each message is encrypted with the first generation of
        // leaf 0.
        SecretTree tree(suite, secret, 2);
        FramedContent fc{Bytes{1}, 0, Sender{SenderType::Member, 0}, {}, ApplicationData{Bytes(len, 0x55)}};
        auto ac = *sign_content(suite, WireFormat::PrivateMessage, fc, ctx, signer.private_key);
        auto pm = encrypt_private(suite, ac, tree, sds, 256);
        ASSERT_TRUE(pm.ok());
        // Ciphertext = padded plaintext + 16-byte tag.
        EXPECT_EQ((pm->ciphertext.size() - 16) % 256, 0u);
        // Strictly greater, because the plaintext also holds the signature. Even an empty message
        // takes a full block of 256, and 300 bytes need at least 512.
        EXPECT_GT(pm->ciphertext.size() - 16, len);
    }
}

}  // namespace
}  // namespace wexa_mls
