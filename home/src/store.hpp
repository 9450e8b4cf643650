// The home's memory: accounts' tokens, enrolled devices, key packages, inboxes, commit order,
// sealed capabilities, drops and seen nonces. One lock guards it all; nothing is persisted.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "home/src/codec.hpp"
#include "home/src/config.hpp"
#include "home/src/server.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_home {

class KtLog;

// An answer other than success: the HTTP status and the text of {"error": ...}.
struct Refusal {
    int status;
    std::string message;
};

template <class T>
using Answer = wexa_base::Result<T, Refusal>;

inline wexa_base::Unexpected<Refusal> refuse(int status, std::string message) {
    return wexa_base::fail(Refusal{status, std::move(message)});
}

struct QueuedItem {
    std::int64_t id;
    wexa_base::Bytes payload;
    std::string from;  // the signed sender's device; empty when unknown (a sealed send)
};

// An answer a client can always take: a device long away gets its inbox a page at a time, each
// acknowledged before the next, never one answer larger than it reads.
inline constexpr std::size_t kInboxPageItems = 1'000;
inline constexpr std::size_t kInboxPageBytes = 8U << 20;  // of base64 payload
// The oldest items of an inbox that one answer carries: within both bounds, and never none.
std::vector<QueuedItem> inbox_page(const std::vector<QueuedItem>& inbox);

struct Sealed {
    std::uint64_t queued = 0;
    std::vector<std::uint64_t> rejected;
};

struct DropLimits {
    std::size_t max_drop;   // bytes of one drop
    std::size_t max_total;  // bytes of all unexpired drops
};

class Store {
  public:
    static constexpr std::uint64_t kKeyPackageLifetimeS = 84ULL * 86400;
    static constexpr std::uint64_t kSignatureWindowS = 300;

    Store(const Config& config, DropLimits drops);

    // The key-transparency log of every attestation enrolled or re-issued.
    KtLog& kt() const { return *kt_; }

    // Bearer tokens of the home login.
    std::optional<std::string> login(const std::string& user, const std::string& password);
    const Account* account_of_token(const std::string& token) const;
    const Account* account(const std::string& user) const;

    // Signed requests: the enrolled device's auth key, and the one-time use of a nonce.
    std::optional<wexa_base::Bytes> auth_key(const std::string& device_id) const;
    // False when the nonce was seen for this device within the signature window.
    bool use_nonce(const std::string& device_id, const std::string& nonce, std::uint64_t now);

    Answer<wexa_proto::DeviceRecord> enrol(const wexa_proto::Attestation& att,
                                           wexa_proto::SignedAttestation envelope);
    bool remove_device(const std::string& device_id);
    std::vector<wexa_proto::DeviceRecord> devices_of(const std::string& account) const;
    // Re-signs the device's attestation with another MLS key (base64).
    Answer<wexa_proto::SignedAttestation> replace_attestation(
        const std::string& device_id, const std::string& mls_key,
        const std::function<wexa_proto::SignedAttestation(const wexa_proto::Attestation&)>& sign);

    // Returns the unclaimed, unexpired count afterwards.
    std::uint64_t upload_keys(const std::string& device_id, const std::vector<wexa_base::Bytes>& packages,
                              std::uint64_t now);
    std::size_t stored_key_packages(const std::string& device_id) const;
    // One package per device of the account (or only the named device, by id or device part), oldest first.
    std::vector<wexa_proto::ClaimedDevice> claim(const std::string& account,
                                                 const std::optional<std::string>& device,
                                                 const std::string& requester, std::uint64_t now);

    // Queues to every enrolled recipient; a commit is taken once per (group, epoch).
    // `from_device` is the device that signed the request; each queued item names it.
    Answer<std::uint64_t> send(const wexa_proto::Send& send, const std::string& from_device);
    void set_caps(const std::string& device_id, std::set<wexa_base::Bytes> cap_hashes);
    Sealed sealed_send(const wexa_proto::SealedSend& send);

    // The device's oldest unacknowledged items, one inbox_page of them; with none, waits up to
    // `wait_ms` of `clock` for one. A new wait of a device ends its earlier one, so one device holds
    // at most one thread.
    std::vector<QueuedItem> poll(const std::string& device_id, std::uint64_t wait_ms,
                                 wexa_base::rt::Clock& clock);
    void ack(const std::string& device_id, const std::vector<std::int64_t>& ids);
    std::size_t waiting_polls() const;
    // Wakes every poll now and later; for stopping.
    void close();

    void set_push(const std::string& device_id, PushRegistration reg);
    bool remove_push(const std::string& device_id);
    std::optional<PushRegistration> push(const std::string& device_id) const;

    // Refuses a drop past the limit (413) and one that does not fit with the others (507).
    Answer<void> put_drop(const std::string& id, wexa_base::Bytes data, std::uint64_t now, std::uint64_t ttl);
    std::optional<wexa_base::Bytes> get_drop(const std::string& id, std::uint64_t now);
    // Test hooks: a stored drop's bytes whatever its expiry, and replacing them (its expiry stays).
    std::optional<wexa_base::Bytes> stored_drop(const std::string& id) const;
    bool replace_drop(const std::string& id, wexa_base::Bytes data);

  private:
    struct KeyPackage {
        wexa_base::Bytes data;
        std::uint64_t uploaded;
    };
    struct Device {
        std::string account;
        wexa_base::Bytes auth_key;
        wexa_proto::Attestation att;
        wexa_proto::SignedAttestation envelope;
        std::uint64_t seq = 0;
        std::deque<KeyPackage> packages;
        std::set<wexa_base::Bytes> seen_packages;
        std::vector<QueuedItem> inbox;
        std::set<wexa_base::Bytes> caps;
        std::optional<PushRegistration> push;
        std::map<std::uint64_t, wexa_base::rt::CancelToken> waiters;
    };
    struct Drop {
        wexa_base::Bytes data;
        std::uint64_t expires;
    };

    void queue_locked(Device& d, const wexa_base::Bytes& payload, const std::string& from = {});

    const Config& config_;
    std::shared_ptr<KtLog> kt_;  // every attestation the store takes is appended
    mutable std::mutex mu_;
    bool closed_ = false;
    std::map<std::string, std::string> tokens_;  // token -> user
    std::map<std::string, Device> devices_;
    std::uint64_t next_seq_ = 0;
    std::int64_t next_item_;
    std::uint64_t next_waiter_ = 0;
    std::size_t waiting_ = 0;
    using Nonces = std::map<std::pair<std::string, std::string>, std::uint64_t>;
    Nonces nonces_;                             // (device, nonce) -> time seen
    std::deque<Nonces::iterator> nonce_order_;  // nonces_ in the order seen
    std::set<std::pair<wexa_base::Bytes, std::uint64_t>> commits_;
    DropLimits drop_limits_;
    std::map<std::string, Drop> drops_;
    std::size_t drops_bytes_ = 0;
};

}  // namespace wexa_home
