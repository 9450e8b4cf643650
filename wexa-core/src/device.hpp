// This device's MLS identity (device id, signature key, basic credential) and the storage that holds
// the state of every group it is in. Groups are opened afresh from storage for each use.
#pragma once

#include <string>
#include <string_view>

#include "wexa-core/src/provider.hpp"
#include "wexa-mls/src/credential.hpp"

namespace wexa_core {

class Conversation;

// Key packages and a creator's own leaf are valid from an hour back (clock skew) to 84 days ahead.
inline constexpr std::uint64_t kLifetimeBefore = 3600;
inline constexpr std::uint64_t kLifetimeAfter = 7'257'600;

class Device {
  public:
    // A device with a fresh signature key pair, stored under its public key.
    static Result<Device> create(std::string_view identity);
    // A device whose storage holds exactly the snapshot's entries, labelled with `identity`.
    static Result<Device> restore(std::string_view identity, wexa_base::ByteView signature_public_key,
                                  wexa_base::ByteView snapshot);

    Device(Device&&) noexcept = default;
    Device& operator=(Device&&) noexcept = default;

    Result<wexa_base::Bytes> export_state() const;

    const std::string& identity() const { return identity_; }
    const wexa_base::Bytes& signature_key() const { return signer_.public_key; }
    std::string fingerprint() const;
    const wexa_mls::Credential& credential() const { return credential_; }

    // One new key package as MLSMessage bytes; its private keys stay in storage until a Welcome uses them.
    Result<wexa_base::Bytes> key_package();

    // A new group with this device alone in it, at epoch 0; a random 32-byte id, or the given one
    // (1 to 255 bytes, not already in storage).
    Result<Conversation> create_conversation();
    Result<Conversation> create_conversation_with_id(wexa_base::ByteView group_id);
    // Joins from a Welcome addressed to one of this device's key packages, whose keys are then deleted.
    Result<Conversation> join(wexa_base::ByteView welcome);
    // Opens a group from storage: NoSuchConversation when absent.
    Result<Conversation> conversation(wexa_base::ByteView group_id);
    Status delete_conversation(const Conversation& conversation);

    Provider& provider() { return provider_; }
    const Provider& provider() const { return provider_; }
    const wexa_mls::SignatureKeyPair& signer() const { return signer_; }

  private:
    Device(std::string identity, Provider provider, wexa_mls::SignatureKeyPair signer);
    static Device assemble(std::string_view identity, Provider provider, wexa_mls::SignatureKeyPair signer);

    Result<Conversation> create_group(wexa_base::Bytes group_id);

    std::string identity_;
    Provider provider_;
    wexa_mls::SignatureKeyPair signer_;
    wexa_mls::Credential credential_;
};

}  // namespace wexa_core
