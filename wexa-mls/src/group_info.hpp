// The group context, and what a joiner receives: GroupInfo, GroupSecrets and the Welcome.
#pragma once

#include <optional>

#include "wexa-mls/src/proposal.hpp"

namespace wexa_mls {

// The field list below fixes the wire order. The encoding also enters GroupInfo's signed bytes, so
// reordering or adding a field changes what gets signed.
struct GroupContext {
    std::uint16_t version = kMls10;
    std::uint16_t cipher_suite = 0;
    Bytes group_id;
    std::uint64_t epoch = 0;
    Bytes tree_hash;
    Bytes confirmed_transcript_hash;
    Extensions extensions;
    WEXA_TLS_FIELDS(version, cipher_suite, group_id, epoch, tree_hash, confirmed_transcript_hash, extensions)
    bool operator==(const GroupContext&) const = default;
};

struct GroupInfo {
    GroupContext group_context;
    Extensions extensions;
    Bytes confirmation_tag;
    std::uint32_t signer = 0;
    Bytes signature;
    WEXA_TLS_FIELDS(group_context, extensions, confirmation_tag, signer, signature)
    bool operator==(const GroupInfo&) const = default;

    // Must keep the order of the field list above and leave out the signature, which cannot cover
    // itself.
    Bytes to_be_signed() const;
};

struct PathSecret {
    Bytes path_secret;
    WEXA_TLS_FIELDS(path_secret)
    bool operator==(const PathSecret&) const = default;
};

struct GroupSecrets {
    Bytes joiner_secret;
    std::optional<PathSecret> path_secret;
    std::vector<PreSharedKeyId> psks;
    WEXA_TLS_FIELDS(joiner_secret, path_secret, psks)
    bool operator==(const GroupSecrets&) const = default;
};

// One entry per joiner. A joiner finds its own by comparing new_member with the reference of its
// key package.
struct EncryptedGroupSecrets {
    Bytes new_member;  // KeyPackageRef
    HpkeCiphertext encrypted_group_secrets;
    WEXA_TLS_FIELDS(new_member, encrypted_group_secrets)
    bool operator==(const EncryptedGroupSecrets&) const = default;
};

struct Welcome {
    std::uint16_t cipher_suite = 0;
    std::vector<EncryptedGroupSecrets> secrets;
    // Encrypted once for all joiners, under a key and nonce derived from the welcome secret; each
    // joiner reaches that secret through the joiner_secret in its own GroupSecrets.
    Bytes encrypted_group_info;
    WEXA_TLS_FIELDS(cipher_suite, secrets, encrypted_group_info)
    bool operator==(const Welcome&) const = default;
};

}  // namespace wexa_mls
