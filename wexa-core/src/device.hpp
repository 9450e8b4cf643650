// This device's MLS identity (device id, signature key, basic credential) and the storage that holds
// the state of every group it is in. Groups are opened afresh from storage for each use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "wexa-base/src/bytes.hpp"
#include "wexa-core/src/error_fwd.hpp"

namespace wexa_mls {
struct Credential;
struct SignatureKeyPair;
}  // namespace wexa_mls

namespace wexa_core {

class Conversation;
class Joining;
class Provider;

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

    Device(Device&&) noexcept;
    Device& operator=(Device&&) noexcept;
    ~Device();

    Result<wexa_base::Bytes> export_state() const;

    const std::string& identity() const;
    const wexa_base::Bytes& signature_key() const;
    std::string fingerprint() const;
    const wexa_mls::Credential& credential() const;

    // One new key package as MLSMessage bytes; its private keys stay in storage until a Welcome uses them.
    Result<wexa_base::Bytes> key_package();

    // A statement signed with this device's signature key (the one in its leaves) under a label of
    // this system's, so that it never verifies as any MLS structure.
    Result<wexa_base::Bytes> sign_statement(std::string_view label, wexa_base::ByteView content) const;
    bool verify_statement(wexa_base::ByteView signature_key, std::string_view label,
                          wexa_base::ByteView content, wexa_base::ByteView signature) const;

    // A new group with this device alone in it, at epoch 0; a random 32-byte id, or the given one
    // (1 to 255 bytes, not already in storage).
    Result<Conversation> create_conversation();
    Result<Conversation> create_conversation_with_id(wexa_base::ByteView group_id);
    // Joins from a Welcome addressed to one of this device's key packages, whose keys are then deleted.
    Result<Conversation> join(wexa_base::ByteView welcome);
    // The same in two steps: opening reads the Welcome and changes nothing; joining stores the group,
    // replacing whatever storage kept of it, and deletes the key package.
    Result<Joining> open_welcome(wexa_base::ByteView welcome) const;
    Result<Conversation> join(Joining joining);
    // Whether storage holds a group of that id.
    bool holds(wexa_base::ByteView group_id) const;
    // Opens a group from storage: NoSuchConversation when absent.
    Result<Conversation> conversation(wexa_base::ByteView group_id);
    Status delete_conversation(const Conversation& conversation);

    Provider& provider();
    const Provider& provider() const;
    const wexa_mls::SignatureKeyPair& signer() const;

  private:
    Device(std::string identity, Provider provider, wexa_mls::SignatureKeyPair signer);
    static Device assemble(std::string_view identity, Provider provider, wexa_mls::SignatureKeyPair signer);

    Result<Conversation> create_group(wexa_base::Bytes group_id);

    // Behind a pointer, so that the files which only hold a device parse no MLS storage or credential
    // types.
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace wexa_core
