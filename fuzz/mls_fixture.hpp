// The fixed device states the MLS processing targets start from, and the one step each target takes
// on its input. A fixture is a map in the snapshot format of the device's identity, signature key,
// snapshot, group id, the time its seeds were made and messages for it; the seed generator
// (wexa-core/tests/fuzz_seeds_test.cpp) writes them from real devices and checks that every seed
// passes its step, so the fuzzers start past the checks.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "wexa-base/src/runtime.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/provider.hpp"
#include "wexa-core/src/snapshot.hpp"

namespace wexa_fuzz {

inline constexpr std::string_view kIdentity = "identity";
inline constexpr std::string_view kSignatureKey = "signature_key";
inline constexpr std::string_view kSnapshot = "snapshot";
inline constexpr std::string_view kGroupId = "group_id";
inline constexpr std::string_view kNowMs = "now_ms";
inline constexpr std::string_view kApplication = "application";  // a message of the current epoch
inline constexpr std::string_view kCommit = "commit";            // another member's commit of it

// Device states: one with key packages awaiting Welcomes, one that is a member of a group.
inline constexpr std::string_view kJoiner = "mls_joiner";
inline constexpr std::string_view kMember = "mls_member";

inline std::string path_of(std::string_view folder, std::string_view name) {
    return std::string(WEXA_FUZZ_DIR) + "/" + std::string(folder) + "/" + std::string(name);
}

class Fixture {
  public:
    explicit Fixture(wexa_core::StorageMap entries) : entries_(std::move(entries)) {}

    // Aborts when the fixture lacks the entry: a broken fixture must not pass as a clean run.
    const wexa_base::Bytes& at(std::string_view key) const {
        auto it = entries_.find(wexa_base::to_bytes(key));
        if (it == entries_.end()) std::abort();
        return it->second;
    }
    std::string identity() const { return wexa_base::to_string(at(kIdentity)); }
    std::uint64_t now_ms() const {
        std::uint64_t v = 0;
        for (auto b : at(kNowMs)) v = (v << 8) | b;
        return v;
    }
    wexa_core::Result<wexa_core::Device> restore(wexa_base::ByteView snapshot) const {
        return wexa_core::Device::restore(identity(), at(kSignatureKey), snapshot);
    }
    wexa_core::Result<wexa_core::Device> device() const { return restore(at(kSnapshot)); }

  private:
    wexa_core::StorageMap entries_;
};

inline wexa_core::Result<Fixture> read_fixture(std::string_view name) {
    std::ifstream in(path_of("fixtures", name), std::ios::binary);
    const wexa_base::Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    WEXA_TRY(auto entries, wexa_core::decode_state(bytes));
    return Fixture(std::move(entries));
}

// The fixture, read once, with the process clock held at the time its seeds were made so that
// lifetimes checked against the clock stay valid.
inline const Fixture& fixture(std::string_view name) {
    static wexa_base::rt::ManualClock clock;
    auto f = read_fixture(name);
    if (!f.ok()) std::abort();
    static const Fixture kept = std::move(f).value();
    clock.set_ms(kept.now_ms());
    wexa_base::rt::set_clock(&clock);
    return kept;
}

// The joiner's device joins from the input.
inline wexa_core::Status join(const Fixture& f, wexa_base::ByteView welcome) {
    WEXA_TRY(auto device, f.device());
    WEXA_TRY(auto conversation, device.join(welcome));
    // The joined group must be usable and stored.
    WEXA_TRY(auto sent, conversation.encrypt(device, wexa_base::as_bytes("joined")));
    WEXA_TRY(auto reopened, device.conversation(conversation.id()));
    (void)sent;
    (void)reopened.members();
    return {};
}

// The member's device receives the input in its group.
inline wexa_core::Status receive(const Fixture& f, wexa_base::ByteView message) {
    WEXA_TRY(auto device, f.device());
    WEXA_TRY(auto conversation, device.conversation(f.at(kGroupId)));
    WEXA_TRY(auto received, conversation.receive_with_sender(device, message));
    (void)received;
    WEXA_TRY(auto reopened, device.conversation(f.at(kGroupId)));
    if (reopened.active()) {
        WEXA_TRY(auto sent, reopened.encrypt(device, wexa_base::as_bytes("after")));
        (void)sent;
    }
    return {};
}

// The input restored as the member's device, which then reads and sends in its group.
inline wexa_core::Status restore(const Fixture& f, wexa_base::ByteView snapshot) {
    WEXA_TRY(auto device, f.restore(snapshot));
    // What was restored writes back as the same entries.
    WEXA_TRY(auto again, device.export_state());
    WEXA_TRY(auto entries, wexa_core::decode_state(again));
    if (entries != device.provider().storage().entries()) std::abort();
    auto opened = device.conversation(f.at(kGroupId));
    // A device may hold no group yet.
    if (!opened.ok() && opened.error() == wexa_core::Error{wexa_core::Error::NoSuchConversation{}}) return {};
    WEXA_TRY(auto conversation, std::move(opened));
    (void)conversation.member_keys();
    WEXA_TRY(auto read, conversation.receive_with_sender(device, f.at(kApplication)));
    (void)read;
    WEXA_TRY(auto merged, conversation.receive_with_sender(device, f.at(kCommit)));
    (void)merged;
    WEXA_TRY(auto sent, conversation.encrypt(device, wexa_base::as_bytes("restored")));
    (void)sent;
    return {};
}

}  // namespace wexa_fuzz
