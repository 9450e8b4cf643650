// Proposals, commits and update paths.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "wexa-mls/src/key_package.hpp"

namespace wexa_mls {

enum class PskType : std::uint8_t { External = 1, Resumption = 2 };

// Names a pre-shared key. Only the fields of the current type are encoded, but the defaulted
// comparison looks at all of them, so two ids with equal encodings differ if an unused field does.
struct PreSharedKeyId {
    PskType type = PskType::External;
    Bytes psk_id;                 // external
    std::uint8_t usage = 0;       // resumption: application(1), reinit(2), branch(3)
    Bytes psk_group_id;           // resumption
    std::uint64_t psk_epoch = 0;  // resumption
    Bytes psk_nonce;

    void tls_write(tls::Writer& w) const;
    bool tls_read(tls::Reader& r);
    bool operator==(const PreSharedKeyId&) const = default;
};

struct Add {
    KeyPackage key_package;
    WEXA_TLS_FIELDS(key_package)
    bool operator==(const Add&) const = default;
};
struct Update {
    LeafNode leaf_node;
    WEXA_TLS_FIELDS(leaf_node)
    bool operator==(const Update&) const = default;
};
struct Remove {
    // A leaf index, not a node index: leaf 3 sits at node 6.
    std::uint32_t removed = 0;
    WEXA_TLS_FIELDS(removed)
    bool operator==(const Remove&) const = default;
};
struct PreSharedKey {
    PreSharedKeyId psk;
    WEXA_TLS_FIELDS(psk)
    bool operator==(const PreSharedKey&) const = default;
};
struct ReInit {
    Bytes group_id;
    std::uint16_t version = kMls10;
    std::uint16_t cipher_suite = 0;
    Extensions extensions;
    WEXA_TLS_FIELDS(group_id, version, cipher_suite, extensions)
    bool operator==(const ReInit&) const = default;
};
struct ExternalInit {
    Bytes kem_output;
    WEXA_TLS_FIELDS(kem_output)
    bool operator==(const ExternalInit&) const = default;
};
struct GroupContextExtensions {
    Extensions extensions;
    WEXA_TLS_FIELDS(extensions)
    bool operator==(const GroupContextExtensions&) const = default;
};

// These numbers go on the wire as 16 bits and must stay in step with the order of the alternatives
// in Proposal::body.
enum class ProposalType : std::uint16_t {
    Add = 1,
    Update = 2,
    Remove = 3,
    Psk = 4,
    ReInit = 5,
    ExternalInit = 6,
    GroupContextExtensions = 7,
};

struct Proposal {
    // Alternatives in registry order: the index plus one is the proposal type.
    std::variant<Add, Update, Remove, PreSharedKey, ReInit, ExternalInit, GroupContextExtensions> body;

    // Add at index 0 gives 1 and GroupContextExtensions at index 6 gives 7. A default-constructed
    // Proposal holds an Add, so its type is Add.
    ProposalType type() const { return static_cast<ProposalType>(body.index() + 1); }

    void tls_write(tls::Writer& w) const;
    bool tls_read(tls::Reader& r);
    bool operator==(const Proposal&) const = default;
};

struct ProposalOrRef {
    std::variant<Proposal, Bytes> body;  // by value, or a ProposalRef

    void tls_write(tls::Writer& w) const;
    bool tls_read(tls::Reader& r);
    bool operator==(const ProposalOrRef&) const = default;
};

// One step of an update path: the new public key of a parent node and its path secret, encrypted
// once for each node in the resolution of the child off the path.
struct UpdatePathNode {
    Bytes encryption_key;
    std::vector<HpkeCiphertext> encrypted_path_secret;
    WEXA_TLS_FIELDS(encryption_key, encrypted_path_secret)
    bool operator==(const UpdatePathNode&) const = default;
};

// nodes runs upward from the committer's lowest filtered parent, and entries are matched to tree
// nodes by position, so the order carries meaning.
struct UpdatePath {
    LeafNode leaf_node;
    std::vector<UpdatePathNode> nodes;
    WEXA_TLS_FIELDS(leaf_node, nodes)
    bool operator==(const UpdatePath&) const = default;
};

struct Commit {
    std::vector<ProposalOrRef> proposals;
    // Left out when the proposals call for no new path keys.
    std::optional<UpdatePath> path;
    WEXA_TLS_FIELDS(proposals, path)
    bool operator==(const Commit&) const = default;
};

}  // namespace wexa_mls
