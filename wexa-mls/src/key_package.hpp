// A pre-published offer to join groups: an init key and the leaf the member will occupy.
#pragma once

#include "wexa-mls/src/leaf_node.hpp"
#include "wexa-mls/src/suite.hpp"

namespace wexa_mls {

struct KeyPackage {
    std::uint16_t version = kMls10;
    std::uint16_t cipher_suite = 0;
    Bytes init_key;
    LeafNode leaf_node;
    Extensions extensions;
    Bytes signature;

    Bytes to_be_signed() const;

    void tls_write(tls::Writer& w) const;
    bool tls_read(tls::Reader& r);
    bool operator==(const KeyPackage&) const = default;
};

// A key package with the private keys that belong to it.
struct KeyPackageBundle {
    KeyPackage key_package;
    Secret init_private_key;
    Secret encryption_private_key;
};

struct KeyPackageOptions {
    Capabilities capabilities;  // the suite itself is added when missing
    Lifetime lifetime;
    Extensions leaf_extensions;
    Extensions extensions;
};

// Capabilities listing this engine's defaults: MLS 1.0, basic credentials, and the given suites.
Capabilities default_capabilities(std::vector<std::uint16_t> suites);

Result<KeyPackageBundle> build_key_package(const CipherSuite& suite, const Credential& credential,
                                           const SignatureKeyPair& signer, KeyPackageOptions options);

// KeyPackageRef: RefHash("MLS 1.0 KeyPackage Reference", encoded key package).
Bytes key_package_ref(const CipherSuite& suite, const KeyPackage& kp);

// Validates a received key package. The suite is checked before anything else, so a key package of
// another suite is a suite error (Errc::Suite) even when this engine could not validate that suite.
Status validate_key_package(const KeyPackage& kp, std::uint16_t required_suite, std::uint64_t now);

}  // namespace wexa_mls
