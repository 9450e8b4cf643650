/*
 * Builds key packages with a real signer, damages copies of them and checks which error validation
 * reports. The fixture makes a valid package and can sign a changed one again, so that a test
 * reaches the rule it is after instead of stopping at a broken signature. Two kinds of error are
 * told apart: a suite error, which comes before the other checks, and an invalid package, whose
 * exact text names the broken rule.
 */
#include <gtest/gtest.h>

#include <functional>

#include "wexa-mls/src/framing.hpp"
#include "wexa-mls/src/key_package.hpp"
#include "wexa-mls/tests/vectors.hpp"

namespace wexa_mls {
namespace {

constexpr std::uint64_t kPackageNow = 1'800'000'000;

class KeyPackageTest : public ::testing::Test {
  protected:
    CipherSuite suite = *CipherSuite::get(kSuiteXWing);
    // Needs `suite`, so it must stay declared after it: members are initialised in order of
    // declaration.
    SignatureKeyPair signer = suite.generate_signature_key();

    // Builds a valid package for one fixed identity. An optional tweak edits the options before
    // signing; the default empty function tests false and is skipped.
    KeyPackageBundle make(std::function<void(KeyPackageOptions&)> tweak = {}) {
        KeyPackageOptions o{default_capabilities({kSuiteXWing}),
                            Lifetime{kPackageNow - 3600, kPackageNow + 7'257'600},
                            {},
                            {}};
        if (tweak) tweak(o);
        auto b = build_key_package(suite, Credential::basic(wexa_base::to_bytes("alice@example.org/laptop")),
                                   signer, std::move(o));
        EXPECT_TRUE(b.ok());
        return std::move(b).value();
    }

    // Re-signs after a change so that only the changed property is wrong.
    void resign(KeyPackage& kp) {
        // The leaf is signed first because the package signature covers the leaf node with its
        // signature. The other way round, the outer signature would be stale at once. The empty
        // group id and index 0 are placeholders, as a package's leaf is not yet in a group.
        ASSERT_TRUE(sign_leaf_node(suite, kp.leaf_node, signer.private_key, {}, 0).ok());
        kp.signature = *suite.sign_with_label(signer.private_key, "KeyPackageTBS", kp.to_be_signed());
    }
};

TEST_F(KeyPackageTest, XWingKeyPackageBuildsEncodesDecodesAndValidates) {
    KeyPackageBundle b = make();
    // An X-Wing public key is 1216 bytes: 1184 for ML-KEM-768 and 32 for X25519.
    EXPECT_EQ(b.key_package.init_key.size(), 1216u);
    EXPECT_EQ(b.key_package.leaf_node.encryption_key.size(), 1216u);
    MlsMessage m{kMls10, b.key_package};
    Bytes wire = encode(m);
    auto back = decode<MlsMessage>(wire);
    ASSERT_TRUE(back.ok()) << back.error().text;
    const auto& kp = std::get<KeyPackage>(back->body);
    EXPECT_EQ(kp, b.key_package);
    EXPECT_TRUE(validate_key_package(kp, kSuiteXWing, kPackageNow).ok());
    // The private keys belong to the published keys.
    auto init = suite.encrypt_with_label(kp.init_key, "Welcome", {}, wexa_base::as_bytes("hi"));
    ASSERT_TRUE(init.ok());
    // Opens only if label, context and key pair all match, so success ties the bundle's private
    // key to the decoded init key.
    EXPECT_TRUE(
        suite.decrypt_with_label(b.init_private_key, "Welcome", {}, init->kem_output, init->ciphertext).ok());
    EXPECT_EQ(key_package_ref(suite, kp).size(), 32u);
}

TEST_F(KeyPackageTest, SuiteIsCheckedFirst) {
    KeyPackage kp = make().key_package;
    // Suite 0x0002 cannot be validated by this engine, and the signature is broken too: still a suite error.
    kp.cipher_suite = 0x0002;
    kp.signature[0] ^= 1;
    auto r = validate_key_package(kp, kSuiteXWing, kPackageNow);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, Errc::Suite);
    // The error carries the suite that was found, not the one required.
    EXPECT_EQ(r.error().suite, 0x0002);
    // A supported suite other than the required one is a suite error as well.
    kp.cipher_suite = kSuiteX25519Aes128;
    // The signature is still broken from above, so this too shows the suite being judged first.
    EXPECT_EQ(validate_key_package(kp, kSuiteXWing, kPackageNow).error().code, Errc::Suite);
}

TEST_F(KeyPackageTest, InvalidKeyPackagesAreRefused) {
    // `resign` is false where the signature itself is the fault, since signing again would repair
    // it. It is true for the other cases, which must pass the signature checks.
    struct Case {
        const char* name;
        std::function<void(KeyPackage&)> change;
        bool resign;
        const char* error;
    };
    const Case cases[] = {
        {"package signature", [](KeyPackage& kp) { kp.signature[5] ^= 1; }, false, "key package: signature"},
        {"leaf signature", [](KeyPackage& kp) { kp.leaf_node.signature[5] ^= 1; }, false,
         "leaf node: signature"},
        {"expired",
         [](KeyPackage& kp) {
             // Ended one second before the validation time.
             kp.leaf_node.lifetime = {kPackageNow - 7200, kPackageNow - 1};
         },
         true, "leaf node: expired or not yet valid"},
        {"not yet valid",
         [](KeyPackage& kp) {
             kp.leaf_node.lifetime = {kPackageNow + 10, kPackageNow + 7200};
         },
         true, "leaf node: expired or not yet valid"},
        {"lifetime too long",
         [](KeyPackage& kp) {
             // Covers the present moment but spans 400 days and 10 seconds, against the 84 days
             // and one hour of a package from make().
             kp.leaf_node.lifetime = {kPackageNow - 10, kPackageNow + 400 * 86400ull};
         },
         true, "leaf node: lifetime too long"},
        {"init key equals encryption key", [](KeyPackage& kp) { kp.init_key = kp.leaf_node.encryption_key; },
         true, "key package: init key equals encryption key"},
        {"suite missing from capabilities",
         [](KeyPackage& kp) { kp.leaf_node.capabilities.cipher_suites = {1}; }, true,
         "leaf node: cipher suite not supported"},
        {"wrong leaf source", [](KeyPackage& kp) { kp.leaf_node.source = LeafNodeSource::Update; }, true,
         "leaf node: wrong source"},
        {"short init key", [](KeyPackage& kp) { kp.init_key.resize(32); }, true,
         "key package: init key size"},
        {"version", [](KeyPackage& kp) { kp.version = 2; }, true, "key package: protocol version"},
        {"unlisted extension",
         [](KeyPackage& kp) {
             // The extension is present in the leaf but missing from its capabilities, and that
             // mismatch is the fault.
             kp.leaf_node.extensions.push_back({0x0a0a, {}});
         },
         true, "leaf node: extension not in capabilities"},
    };
    KeyPackage good = make().key_package;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a fresh copy, so faults do not add up from one case to the next.
        KeyPackage kp = good;
        c.change(kp);
        if (c.resign) resign(kp);
        auto r = validate_key_package(kp, kSuiteXWing, kPackageNow);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, Errc::Invalid);
        // Comparing the text catches a case that fails for a different reason than the intended
        // one.
        EXPECT_EQ(r.error().text, c.error);
    }
}

TEST_F(KeyPackageTest, VectorKeyPackagesDecodeAndAreSuiteErrors) {
    // The official key packages use suites this product refuses; validation says so before anything else.
    auto cases = test::load_vectors("messages.json");
    auto m = decode<MlsMessage>(test::hex(cases[0].at("mls_key_package")));
    ASSERT_TRUE(m.ok());
    const auto& kp = std::get<KeyPackage>(m->body);
    auto r = validate_key_package(kp, kSuiteXWing, kPackageNow);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, Errc::Suite);
}

}  // namespace
}  // namespace wexa_mls
