// One group as a value: creating it, committing (Add, Remove, self-update, always with a path),
// Welcome creation and joining, processing received messages, application messages and the exporter.
// Operations never change a group in place except for consuming sender keys; a commit yields the
// successor state, so a failed check leaves the group as it was and a pending commit is simply a
// stored successor.
#pragma once

#include <optional>
#include <variant>

#include "wexa-mls/src/key_schedule.hpp"
#include "wexa-mls/src/protect.hpp"
#include "wexa-mls/src/treekem.hpp"

namespace wexa_mls {

struct GroupConfig {
    RatchetLimits limits;  // out-of-order tolerance and maximum forward distance
    std::size_t padding = 256;
};

struct OwnNodeKey {
    std::uint32_t node = 0;
    Bytes public_key;
    Secret private_key;
    WEXA_TLS_FIELDS(node, public_key, private_key)
};

struct CachedProposal {
    Bytes ref;
    Proposal proposal;
    std::uint32_t sender = 0;
    WEXA_TLS_FIELDS(ref, proposal, sender)
};

// What a member keeps of a past epoch to read late application messages. Of each leaf only the
// credential and the signature key are kept.
struct PastEpoch {
    std::uint64_t epoch = 0;
    Bytes context;  // encoded GroupContext of that epoch
    Secret sender_data_secret;
    SecretTree secret_tree;
    std::vector<std::optional<LeafNode>> leaves;  // by leaf index, for sender keys and identities
    WEXA_TLS_FIELDS(epoch, context, sender_data_secret, secret_tree, leaves)
};

// The decrypted parts of a Welcome for one key package.
struct OpenedWelcome {
    GroupSecrets secrets;
    GroupInfo group_info;
};
Result<OpenedWelcome> open_welcome(const Welcome& welcome, const KeyPackage& key_package,
                                   ByteView init_private_key);

class Group;
struct CommitOutput;
struct Application;
struct ProposalStored;
struct CommitMerged;
using Received = std::variant<Application, ProposalStored, CommitMerged>;

class Group {
  public:
    Group() = default;

    // A new group with this member alone in it, at epoch 0. `leaf` gives the credential, capabilities,
    // lifetime and extensions; its keys and signature are made here.
    static Result<Group> create(const CipherSuite& suite, Bytes group_id, LeafNode leaf,
                                const SignatureKeyPair& signer);

    // Adds the key packages (validated by the caller), removes the leaves, and commits stored Update
    // proposals of other members; always with a fresh path. The current group consumes one handshake
    // key (persist it even when the commit is later discarded); the successor is the next epoch.
    Result<CommitOutput> commit(const SignatureKeyPair& signer, const std::vector<KeyPackage>& adds,
                                const std::vector<LeafIndex>& removes, std::uint64_t now,
                                const GroupConfig& config = {});

    // Joins from a Welcome with the key package it names; the tree must come in the ratchet-tree extension.
    static Result<Group> join(const Welcome& welcome, const KeyPackageBundle& key_package);
    // The KeyPackageRefs a Welcome is addressed to.
    static std::vector<Bytes> welcome_recipients(const Welcome& welcome);

    // A proposal sent as a private message; it is also kept in this member's own proposal store.
    Result<MlsMessage> propose(const SignatureKeyPair& signer, Proposal proposal,
                               const GroupConfig& config = {});
    // An Update of this member's own leaf with a fresh encryption key, kept until a commit applies it.
    Result<MlsMessage> propose_update(const SignatureKeyPair& signer, const GroupConfig& config = {});

    Result<MlsMessage> encrypt_application(const SignatureKeyPair& signer, ByteView plaintext,
                                           const GroupConfig& config);

    // A private message of the current epoch. Application and proposal messages return with this group
    // changed in place (key consumed, proposal cached); a commit returns its successor and leaves this
    // group with only the handshake key consumed.
    Result<Received> receive(const PrivateMessage& pm, const GroupConfig& config, std::uint64_t now);

    // A late application message of an epoch this member kept.
    static Result<Application> receive_late(PastEpoch& past, const CipherSuite& suite,
                                            const PrivateMessage& pm, const GroupConfig& config);
    PastEpoch as_past_epoch() const;

    Result<Secret> exporter(ByteView label, ByteView context, std::size_t length) const;

    const GroupContext& context() const { return context_; }
    const RatchetTree& tree() const { return tree_.get(); }
    LeafIndex own_leaf() const { return own_leaf_; }
    // Of a group just joined from a Welcome: the member whose signed group info let this one in.
    std::optional<LeafIndex> welcomer() const { return welcomer_; }
    bool active() const { return active_; }
    std::uint64_t epoch() const { return context_.epoch; }
    const Bytes& group_id() const { return context_.group_id; }
    const EpochSecrets& secrets() const { return secrets_; }
    // Empty when the stored proposals do not decode.
    const std::vector<CachedProposal>& proposals() const {
        (void)load_cold();
        return proposals_;
    }

    // The state without the secret tree, and the secret tree alone (it changes with every message).
    Bytes encode_state() const;
    Bytes encode_secret_tree() const { return encode(secret_tree_); }
    static Result<Group> decode_state(ByteView state, ByteView secret_tree);
    // The same without the ratchet tree, which is kept one node a record (encode(tree().nodes()[x]))
    // and read through `nodes` only when needed: an application message touches only its sender's leaf.
    // `nodes` must stay usable for as long as the group may read its tree.
    Bytes encode_state_without_tree() const;
    static Result<Group> decode_state_without_tree(ByteView state, ByteView secret_tree, StoredNodes nodes);
    bool tree_decoded() const { return tree_.decoded(); }
    // The secret tree kept one entry a record (its own record then holds only its size): entries are
    // read through `store` when needed, and take_secret_tree_writes() gives what changed since.
    void attach_secret_store(StoredSecrets store) { secret_tree_.attach(std::move(store)); }
    SecretTreeWrites take_secret_tree_writes() { return secret_tree_.take_writes(); }
    // The tree's width, without decoding it.
    std::uint32_t node_count() const { return tree_.node_count(); }

  private:
    Result<CipherSuite> suite() const { return CipherSuite::get(context_.cipher_suite); }
    Bytes context_bytes() const { return encode(context_); }
    // Keys of nodes that no longer hold the public key they were made for are dropped.
    void prune_keys();
    // Decodes the node keys, Update keys and proposals kept in stored form.
    Status load_cold() const;
    void write_cold(tls::Writer& w) const;
    Result<Group> next_epoch(const CipherSuite& suite, RatchetTree tree, ByteView commit_secret,
                             const AuthenticatedContent& ac, std::vector<OwnNodeKey> keys) const;

    GroupContext context_;
    LazyTree tree_;
    Bytes interim_transcript_hash_;
    EpochSecrets secrets_;
    SecretTree secret_tree_;
    LeafIndex own_leaf_ = 0;
    std::optional<LeafIndex> welcomer_;  // set by join only, never stored
    // Only commits and proposals use these, never application messages, so a group read from storage
    // keeps them in their stored form (`cold_`, their three encodings in a row) until first needed.
    mutable std::vector<OwnNodeKey> keys_;
    mutable std::vector<OwnNodeKey> update_keys_;  // leaf keys of our own Update proposals of this epoch
    mutable std::vector<CachedProposal> proposals_;
    mutable Secret cold_;
    bool active_ = true;
};

struct CommitOutput {
    MlsMessage commit;
    std::optional<MlsMessage> welcome;
    Group successor;
};

struct Application {
    LeafNode sender;
    Bytes data;
};
struct ProposalStored {
    LeafNode sender;
};
struct CommitMerged {
    LeafNode sender;
    Group successor;
    bool removed = false;  // this member is no longer in the group
};

}  // namespace wexa_mls
