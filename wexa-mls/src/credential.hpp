// Small records shared by leaf nodes, key packages and the group context, and the protocol's
// registry values.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "wexa-mls/src/codec.hpp"

namespace wexa_mls {

inline constexpr std::uint16_t kMls10 = 1;

enum class CredentialType : std::uint16_t { Basic = 1, X509 = 2 };

namespace extension_type {
inline constexpr std::uint16_t kApplicationId = 1;
inline constexpr std::uint16_t kRatchetTree = 2;
inline constexpr std::uint16_t kRequiredCapabilities = 3;
inline constexpr std::uint16_t kExternalPub = 4;
inline constexpr std::uint16_t kExternalSenders = 5;
}  // namespace extension_type

struct Certificate {
    Bytes cert_data;
    WEXA_TLS_FIELDS(cert_data)
    bool operator==(const Certificate&) const = default;
};

struct Credential {
    CredentialType type = CredentialType::Basic;
    Bytes identity;                         // basic
    std::vector<Certificate> certificates;  // x509

    static Credential basic(Bytes identity) {
        return Credential{CredentialType::Basic, std::move(identity), {}};
    }

    void tls_write(tls::Writer& w) const;
    bool tls_read(tls::Reader& r);
    bool operator==(const Credential&) const = default;
};

struct Capabilities {
    std::vector<std::uint16_t> versions;
    std::vector<std::uint16_t> cipher_suites;
    std::vector<std::uint16_t> extensions;
    std::vector<std::uint16_t> proposals;
    std::vector<std::uint16_t> credentials;
    WEXA_TLS_FIELDS(versions, cipher_suites, extensions, proposals, credentials)
    bool operator==(const Capabilities&) const = default;
};

struct Lifetime {
    std::uint64_t not_before = 0;
    std::uint64_t not_after = 0;
    WEXA_TLS_FIELDS(not_before, not_after)
    bool operator==(const Lifetime&) const = default;
};

struct Extension {
    std::uint16_t type = 0;
    Bytes data;
    WEXA_TLS_FIELDS(type, data)
    bool operator==(const Extension&) const = default;
};

using Extensions = std::vector<Extension>;

const Extension* find_extension(const Extensions& list, std::uint16_t type);

// The extension types that need not be listed in capabilities.
bool is_default_extension(std::uint16_t type);
// The proposal types that need not be listed in capabilities.
bool is_default_proposal(std::uint16_t type);

}  // namespace wexa_mls
