/*
 * Builds, encodes, identifies and checks key packages. One helper writes all fields before the
 * signature, and signing, verifying and the wire encoding share it, so the three cannot drift
 * apart. Building works from the inside out: fresh keys, then the signed leaf, then the package
 * signature over that leaf. Validation returns at the first failed check.
 */
#include "wexa-mls/src/key_package.hpp"

#include <algorithm>

namespace wexa_mls {

namespace {
// The order here is the wire order, and tls_read must follow it. A change alters both the
// signature input and the reference hash.
void write_tbs(tls::Writer& w, const KeyPackage& kp) {
    w.u16(kp.version);
    w.u16(kp.cipher_suite);
    w.opaque(kp.init_key);
    tls::write(w, kp.leaf_node);
    tls::write(w, kp.extensions);
}
}  // namespace

Bytes KeyPackage::to_be_signed() const {
    tls::Writer w;
    write_tbs(w, *this);
    return w.take();
}

void KeyPackage::tls_write(tls::Writer& w) const {
    write_tbs(w, *this);
    w.opaque(signature);
}

// Reading stops at the first field that fails, so after false the earlier fields already hold new
// values and the object must not be used.
bool KeyPackage::tls_read(tls::Reader& r) {
    return r.u16(version) && r.u16(cipher_suite) && r.opaque(init_key) && tls::read(r, leaf_node) &&
           tls::read(r, extensions) && r.opaque(signature);
}

}  // namespace wexa_mls

namespace wexa_mls {

Capabilities default_capabilities(std::vector<std::uint16_t> suites) {
    Capabilities c;
    c.versions = {kMls10};
    c.cipher_suites = std::move(suites);
    c.credentials = {static_cast<std::uint16_t>(CredentialType::Basic)};
    return c;
}

Result<KeyPackageBundle> build_key_package(const CipherSuite& suite, const Credential& credential,
                                           const SignatureKeyPair& signer, KeyPackageOptions options) {
    KeyPackageBundle b;
    HpkeKeyPair init = suite.generate_key_pair();
    HpkeKeyPair enc = suite.generate_key_pair();
    // An empty public key is how a failed generation shows up here.
    if (init.public_key.empty() || enc.public_key.empty()) return fail(Errc::Crypto, "key generation failed");

    LeafNode& leaf = b.key_package.leaf_node;
    leaf.encryption_key = enc.public_key;
    leaf.signature_key = signer.public_key;
    leaf.credential = credential;
    leaf.capabilities = std::move(options.capabilities);
    auto& cs = leaf.capabilities.cipher_suites;
    // With suite 2 and a list of {1}, the leaf advertises {1, 2}. This must happen before the leaf
    // is signed, since cs refers to the leaf's own list.
    if (std::find(cs.begin(), cs.end(), suite.id()) == cs.end()) cs.push_back(suite.id());
    leaf.source = LeafNodeSource::KeyPackage;
    leaf.lifetime = options.lifetime;
    leaf.extensions = std::move(options.leaf_extensions);
    // The group id and leaf index stay empty and 0 because a key package leaf belongs to no group
    // yet. The leaf must be signed first, as the package signature below covers the whole leaf,
    // its signature included.
    WEXA_TRY_VOID(sign_leaf_node(suite, leaf, signer.private_key, {}, 0));

    KeyPackage& kp = b.key_package;
    kp.version = kMls10;
    kp.cipher_suite = suite.id();
    kp.init_key = init.public_key;
    kp.extensions = std::move(options.extensions);
    // Every other package field must be final by now; a later change would invalidate the
    // signature.
    WEXA_TRY(kp.signature, suite.sign_with_label(signer.private_key, "KeyPackageTBS", kp.to_be_signed()));
    b.init_private_key = std::move(init.private_key);
    b.encryption_private_key = std::move(enc.private_key);
    return b;
}

// Hashes the full encoding, signature included, so a package signed again with a different
// signature gets a different reference.
Bytes key_package_ref(const CipherSuite& suite, const KeyPackage& kp) {
    return suite.ref_hash("MLS 1.0 KeyPackage Reference", encode(kp));
}

Status validate_key_package(const KeyPackage& kp, std::uint16_t required_suite, std::uint64_t now) {
    if (kp.cipher_suite != required_suite) return fail_suite(kp.cipher_suite);
    WEXA_TRY(CipherSuite suite, CipherSuite::get(kp.cipher_suite));
    if (kp.version != kMls10) return fail(Errc::Invalid, "key package: protocol version");
    if (kp.init_key.size() != suite.hpke_public_key_size())
        return fail(Errc::Invalid, "key package: init key size");
    WEXA_TRY_VOID(
        validate_leaf_node(suite, kp.leaf_node, LeafContext{LeafNodeSource::KeyPackage, {}, 0, now}));
    // A non-default extension type must be listed in the leaf's own capabilities: type 0xff01 with
    // an empty list is rejected.
    for (const auto& e : kp.extensions) {
        const auto& ce = kp.leaf_node.capabilities.extensions;
        if (!is_default_extension(e.type) && std::find(ce.begin(), ce.end(), e.type) == ce.end())
            return fail(Errc::Invalid, "key package: extension not in capabilities");
    }
    // The key comes from the leaf inside the package, so this proves possession of that key, not
    // who the credential names.
    if (!suite.verify_with_label(kp.leaf_node.signature_key, "KeyPackageTBS", kp.to_be_signed(),
                                 kp.signature))
        return fail(Errc::Invalid, "key package: signature");
    // The two keys have different lives: the init key serves to open one Welcome, while the
    // encryption key stays in the ratchet tree.
    if (kp.init_key == kp.leaf_node.encryption_key)
        return fail(Errc::Invalid, "key package: init key equals encryption key");
    return {};
}

}  // namespace wexa_mls
