/*
 * Exercises a device from creation through export and restore, then the key packages it publishes
 * and the sorting of incoming messages. Devices come from make_device, and key packages are
 * decoded, altered and encoded again so that parse_key_package meets inputs with one chosen
 * defect. Lifetimes depend on the process-wide clock, so the tests that check them run in a
 * fixture that installs a manual one first. Refusals are compared by error kind, and by exact
 * content where the text is this layer's own.
 */
#include "wexa-core/src/device.hpp"

#include <gtest/gtest.h>

#include "wexa-base/src/runtime.hpp"
#include "wexa-core/src/identity.hpp"
#include "wexa-core/src/message.hpp"
#include "wexa-core/src/snapshot.hpp"
#include "wexa-mls/src/framing.hpp"

namespace wexa_core {
namespace {

using wexa_base::Bytes;

constexpr const char* kAlice = "alice@example.org/laptop";

// Uses EXPECT rather than ASSERT because a gtest ASSERT can only stand in a function returning
// void.
Device make_device(std::string_view identity = kAlice) {
    auto d = Device::create(identity);
    EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().to_string());
    return std::move(d).value();
}

// Unwraps the MLS message around a key package; std::get throws if the message holds another kind
// of body.
wexa_mls::KeyPackage decode_key_package(wexa_base::ByteView bytes) {
    auto msg = wexa_mls::decode<wexa_mls::MlsMessage>(bytes);
    EXPECT_TRUE(msg.ok());
    return std::get<wexa_mls::KeyPackage>(msg->body);
}

// The reverse of decode_key_package: parse_key_package takes a whole MLS message, so an altered
// package must be wrapped again before it is passed in.
Bytes as_message(wexa_mls::KeyPackage kp) {
    return wexa_mls::encode(wexa_mls::MlsMessage{wexa_mls::kMls10, std::move(kp)});
}

TEST(Device, CreateChecksTheIdentity) {
    auto d = Device::create("alice@Example.org/laptop");
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), Error{Error::InvalidIdentity{"alice@Example.org/laptop"}});
}

TEST(Device, ExportRestoreRoundTripIsByteIdentical) {
    Device alice = make_device();
    // Made before the export so that the state holds private keys of a key package as well as the
    // signature key pair.
    ASSERT_TRUE(alice.key_package().ok());
    auto first = alice.export_state();
    ASSERT_TRUE(first.ok());
    auto restored = Device::restore(kAlice, alice.signature_key(), *first);
    ASSERT_TRUE(restored.ok());
    EXPECT_EQ(restored->provider().storage().entries(), alice.provider().storage().entries());
    EXPECT_EQ(restored->signature_key(), alice.signature_key());
    // Exporting again must give the same bytes, so the encoding may depend on the stored entries
    // alone and not on how they got there.
    auto second = restored->export_state();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, *first);
    // The signature key pair and the key package's private keys.
    EXPECT_EQ(alice.provider().storage().entries().size(), 2u);
}

TEST(Device, RestoreFailures) {
    Device alice = make_device();
    const Bytes snapshot = *alice.export_state();
    Bytes truncated = snapshot;
    // One missing byte must fail the whole decoding instead of restoring the entries that are
    // still complete.
    truncated.pop_back();
    struct Case {
        std::string identity;
        Bytes key;
        Bytes snapshot;
        Error error;
    };
    // Each row spoils one argument and keeps the others valid, so the expected error can only come
    // from that argument. The empty state in the last row decodes well and fails only at the key
    // lookup, with the same error as a wrong key.
    const Case cases[] = {
        {"alice", alice.signature_key(), snapshot, Error::InvalidIdentity{"alice"}},
        {kAlice, alice.signature_key(), truncated, Error::Encoding{"corrupt MLS state"}},
        {kAlice, Bytes(32, 7), snapshot, Error::CryptoProvider{"signature key not in restored state"}},
        {kAlice, alice.signature_key(), *encode_state({}),
         Error::CryptoProvider{"signature key not in restored state"}},
    };
    for (const auto& c : cases) {
        auto r = Device::restore(c.identity, c.key, c.snapshot);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error) << r.error().to_string();
    }
}

// The exported state does not tie the device to its old name. A key package made after the restore
// carries the new identity, while the signature key stays the same.
TEST(Device, RestoreUnderAnotherIdentityRelabelsKeyPackages) {
    Device alice = make_device();
    auto restored =
        Device::restore("alice@example.org/desktop", alice.signature_key(), *alice.export_state());
    ASSERT_TRUE(restored.ok());
    EXPECT_EQ(restored->identity(), "alice@example.org/desktop");
    auto kp = restored->key_package();
    ASSERT_TRUE(kp.ok());
    auto who = key_package_identity(*kp);
    ASSERT_TRUE(who.ok()) << who.error().to_string();
    EXPECT_EQ(who->identity, "alice@example.org/desktop");
    EXPECT_EQ(who->signature_key, alice.signature_key());
}

TEST(Device, FingerprintIsThatOfTheSignatureKey) {
    Device alice = make_device();
    EXPECT_EQ(alice.signature_key().size(), 32u);
    EXPECT_EQ(alice.fingerprint(), fingerprint(alice.signature_key()));
    // Sixteen bytes give 32 hex digits, and the seven spaces between the eight groups of four make
    // 39.
    EXPECT_EQ(alice.fingerprint().size(), 39u);
}

// Installs the manual clock before a test makes its first key package, and withdraws the pointer
// in TearDown, before clock_ is destroyed with the fixture.
class KeyPackages : public ::testing::Test {
  protected:
    void SetUp() override { wexa_base::rt::set_clock(&clock_); }
    void TearDown() override { wexa_base::rt::set_clock(nullptr); }
    wexa_base::rt::ManualClock clock_;
};

TEST_F(KeyPackages, CarryTheSuiteLifetimeAndCredential) {
    Device alice = make_device();
    auto bytes = alice.key_package();
    ASSERT_TRUE(bytes.ok());
    const auto kp = decode_key_package(*bytes);
    const std::uint64_t now = clock_.now_s();
    EXPECT_EQ(kp.cipher_suite, kSuite);
    EXPECT_EQ(kp.leaf_node.capabilities.cipher_suites, std::vector<std::uint16_t>{kSuite});
    // The lifetime starts an hour before now, which leaves room for a peer whose clock runs
    // behind, and ends 84 days after it: 84 * 86,400 = 7,257,600 seconds.
    EXPECT_EQ(kp.leaf_node.lifetime.not_before, now - 3600);
    EXPECT_EQ(kp.leaf_node.lifetime.not_after, now + 7'257'600);
    EXPECT_EQ(kp.leaf_node.credential, wexa_mls::Credential::basic(wexa_base::to_bytes(kAlice)));
    EXPECT_TRUE(kp.extensions.empty());
    EXPECT_TRUE(parse_key_package(alice.provider(), *bytes).ok());
}

TEST_F(KeyPackages, ParseRefusals) {
    Device alice = make_device();
    const Bytes good = *alice.key_package();
    const auto kp = decode_key_package(good);
    const auto suite = alice.provider().suite();

    // Signs the altered package again, so that a refusal is due to the altered field and not to a
    // stale signature.
    auto resigned = [&](wexa_mls::KeyPackage k) {
        k.signature = *suite.sign_with_label(alice.signer().private_key, "KeyPackageTBS", k.to_be_signed());
        return as_message(std::move(k));
    };
    wexa_mls::KeyPackage bad_sig = kp;
    bad_sig.signature[0] ^= 1;
    wexa_mls::KeyPackage unknown_suite = kp;  // a suite this engine cannot even validate
    // The signature is left as it was and no longer matches, yet Ciphersuite is expected: the
    // suite must be checked before the signature.
    unknown_suite.cipher_suite = 0x0002;
    // A well-formed key package of suite 1 made by the engine itself.
    auto suite1 = *wexa_mls::CipherSuite::get(wexa_mls::kSuiteX25519Aes128);
    wexa_mls::KeyPackageOptions o1;
    o1.capabilities = wexa_mls::default_capabilities({wexa_mls::kSuiteX25519Aes128});
    // Borrows the valid lifetime, so the suite is the only reason to refuse this package.
    o1.lifetime = kp.leaf_node.lifetime;
    auto other_suite = wexa_mls::build_key_package(suite1, kp.leaf_node.credential, alice.signer(), o1);
    ASSERT_TRUE(other_suite.ok());
    // A key package whose credential is not a device id, properly signed.
    wexa_mls::KeyPackageOptions o2;
    o2.capabilities = wexa_mls::default_capabilities({kSuite});
    o2.lifetime = kp.leaf_node.lifetime;
    // Built through the engine directly, because Device::create would refuse such an identity.
    auto not_device = wexa_mls::build_key_package(
        suite, wexa_mls::Credential::basic(wexa_base::to_bytes("bob")), alice.signer(), o2);
    ASSERT_TRUE(not_device.ok());
    Bytes trailing = good;
    trailing.push_back(0);

    struct Case {
        const char* name;
        Bytes input;
        // A predicate instead of an Error value, since for engine failures only the kind is fixed
        // here and not the wording.
        std::function<bool(const Error&)> expect;
    };
    auto is_mls = [](const Error& e) { return e.is<Error::Mls>(); };
    auto is_encoding = [](const Error& e) { return e.is<Error::Encoding>(); };
    const Case cases[] = {
        {"garbage", Bytes{1, 2, 3}, is_encoding},
        {"trailing byte", trailing, is_encoding},
        {"not a key package",
         wexa_mls::encode(wexa_mls::MlsMessage{wexa_mls::kMls10, wexa_mls::Welcome{kSuite, {}, {}}}),
         [](const Error& e) { return e == Error{Error::Encoding{"expected a KeyPackage"}}; }},
        {"bad signature", as_message(bad_sig), is_mls},
        {"unknown suite", as_message(unknown_suite),
         [](const Error& e) { return e == Error{Error::Ciphersuite{2}}; }},
        {"suite 1", as_message(other_suite->key_package),
         [](const Error& e) { return e == Error{Error::Ciphersuite{1}}; }},
        {"not a device id", as_message(not_device->key_package),
         [](const Error& e) { return e == Error{Error::InvalidIdentity{"bob"}}; }},
        {"init key equals encryption key",
         [&] {
             // Equal keys are refused even under a valid signature, hence the new signature after
             // the change.
             auto k = kp;
             k.init_key = k.leaf_node.encryption_key;
             return resigned(std::move(k));
         }(),
         is_mls},
    };
    for (const auto& c : cases) {
        auto r = parse_key_package(alice.provider(), c.input);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_TRUE(c.expect(r.error())) << c.name << ": " << r.error().to_string();
    }

    // Outside its lifetime.
    clock_.advance_ms(85ull * 24 * 3600 * 1000);
    auto expired = parse_key_package(alice.provider(), good);
    ASSERT_FALSE(expired.ok());
    EXPECT_TRUE(expired.error().is<Error::Mls>());
}

TEST(Classify, EveryWireFormat) {
    Device alice = make_device();
    const Bytes kp = *alice.key_package();
    wexa_mls::PrivateMessage priv;
    priv.group_id = {1, 2, 3};
    priv.content_type = wexa_mls::ContentType::Application;
    wexa_mls::PublicMessage pub;
    pub.content.group_id = {4, 5};
    pub.content.body = wexa_mls::ApplicationData{};  // not sent by this system, but classified
    pub.content.body = wexa_mls::Proposal{wexa_mls::Remove{0}};
    // Zeros are enough for the tag and the signature: classify is expected to name the group
    // without verifying either.
    pub.membership_tag = Bytes(32, 0);
    pub.auth.signature = Bytes(64, 0);
    auto msg = [](auto body) {
        return wexa_mls::encode(wexa_mls::MlsMessage{wexa_mls::kMls10, std::move(body)});
    };
    Bytes welcome = msg(wexa_mls::Welcome{kSuite, {}, {}});
    Bytes welcome_trailing = welcome;
    welcome_trailing.push_back(0);

    struct Case {
        const char* name;
        Bytes input;
        MessageKind kind;
    };
    // Classifying has no error result. Empty input and a Welcome with one byte too many both come
    // out as Other, while private and public messages yield their group id.
    const Case cases[] = {
        {"welcome", welcome, {MessageKind::Welcome{}}},
        {"private", msg(priv), {MessageKind::Group{{1, 2, 3}}}},
        {"public", msg(pub), {MessageKind::Group{{4, 5}}}},
        {"key package", kp, {MessageKind::Other{}}},
        {"group info", msg(wexa_mls::GroupInfo{}), {MessageKind::Other{}}},
        {"empty", {}, {MessageKind::Other{}}},
        {"extra byte", welcome_trailing, {MessageKind::Other{}}},
    };
    for (const auto& c : cases) EXPECT_EQ(classify(c.input), c.kind) << c.name;
}

}  // namespace
}  // namespace wexa_core
