// One MLS group of this device: application messages, incoming group messages turned into plain
// events, and membership changes in two phases (stage, send, then confirm or discard).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "wexa-core/src/device.hpp"
#include "wexa-mls/src/group.hpp"

namespace wexa_core {

// A staged membership change.
struct Commit {
    wexa_base::Bytes commit;                  // MLSMessage for every other member
    std::optional<wexa_base::Bytes> welcome;  // MLSMessage for the added devices
    std::uint64_t epoch = 0;                  // the epoch the commit is sent in
};

struct Event {
    struct Application {
        std::string sender;
        wexa_base::Bytes data;
        bool operator==(const Application&) const = default;
    };
    struct Members {
        std::vector<std::string> members;  // sorted
        bool operator==(const Members&) const = default;
    };
    struct Removed {
        bool operator==(const Removed&) const = default;
    };
    std::variant<Application, Members, Removed> value;
    bool operator==(const Event&) const = default;
};

struct MemberKey {
    std::string identity;
    wexa_base::Bytes signature_key;
    bool operator==(const MemberKey&) const = default;
};

// Past epochs kept for reading late application messages.
inline constexpr std::size_t kPastEpochs = 5;

class Conversation {
  public:
    wexa_base::Bytes id() const { return group_.group_id(); }
    // The current epoch; a staged commit does not change it.
    std::uint64_t epoch() const { return group_.epoch(); }
    bool pending() const { return pending_; }
    bool active() const { return group_.active(); }

    // Member device ids, sorted byte-wise, duplicates kept.
    std::vector<std::string> members() const;
    // Of a conversation just joined from a Welcome: the identity of the member who committed the
    // addition; empty otherwise.
    std::string welcomer() const;
    // One per member in leaf order.
    std::vector<MemberKey> member_keys() const;
    // Whether the member's leaf holds this encryption key: it is still the leaf a key package brought.
    bool leaf_has(std::string_view identity, wexa_base::ByteView encryption_key) const;

    Result<Commit> add(Device& device, const std::vector<wexa_base::Bytes>& key_packages);
    Result<Commit> remove(Device& device, const std::vector<std::string>& identities);
    // Adds and removes in one commit, so the added devices never see the removed ones.
    Result<Commit> replace(Device& device, const std::vector<wexa_base::Bytes>& key_packages,
                           const std::vector<std::string>& identities);
    Result<Commit> refresh(Device& device);
    Status confirm(Device& device);
    Status discard(Device& device);

    Result<wexa_base::Bytes> encrypt(Device& device, wexa_base::ByteView plaintext);
    // The event and the sender's identity.
    Result<std::pair<Event, std::string>> receive_with_sender(Device& device, wexa_base::ByteView message);
    // MLS-Exporter of the current epoch; lengths above 65535 fail.
    Result<wexa_base::Bytes> export_secret(Device& device, std::string_view label,
                                           wexa_base::ByteView context, std::size_t length) const;

  private:
    friend class Device;
    Conversation(wexa_mls::Group group, bool pending) : group_(std::move(group)), pending_(pending) {}

    Result<Commit> stage(Device& device, const std::vector<wexa_mls::KeyPackage>& adds,
                         const std::vector<wexa_mls::LeafIndex>& removes);
    Result<std::pair<Event, std::string>> receive_late(Device& device, const wexa_mls::PrivateMessage& pm);

    wexa_mls::Group group_;
    bool pending_ = false;
};

// A Welcome opened but not stored: the device's storage is as it was until `Device::join` takes it,
// and dropping it leaves the key package for a later Welcome.
class Joining {
  public:
    wexa_base::Bytes group_id() const { return group_.group_id(); }
    std::uint64_t epoch() const { return group_.epoch(); }
    // The member that signed the Welcome and its key; none when the Welcome names no such leaf.
    std::optional<MemberKey> welcomer() const;
    // The reference of this device's key package that the Welcome was addressed to.
    const wexa_base::Bytes& key_package_ref() const { return ref_; }

  private:
    friend class Device;
    Joining(wexa_mls::Group group, wexa_base::Bytes key_package_ref)
        : group_(std::move(group)), ref_(std::move(key_package_ref)) {}

    wexa_mls::Group group_;
    wexa_base::Bytes ref_;
};

}  // namespace wexa_core
