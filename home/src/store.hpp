// The home's state: accounts' tokens, enrolled devices, key packages, inboxes, commit order,
// sealed capabilities, drops and seen nonces. It is read from memory; with a database every change
// is committed there before memory takes it and before it is answered. Changes go one at a time
// (`write_mu_`); reads take `mu_` shared and never wait for a commit.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "home/src/codec.hpp"
#include "home/src/config.hpp"
#include "home/src/db.hpp"
#include "home/src/files.hpp"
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

// Commits `body` to `db` (nothing without one); a failure is logged and answered with 500.
Answer<void> commit_to(Db* db, const std::function<void(Db::Tx&)>& body, bool synced = true);

struct QueuedItem {
    std::int64_t id;
    wexa_base::Bytes payload;
    std::string from;  // the sending device; empty when unknown or sealed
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
    ~Store();

    // Takes the state stored in `db` (kept for every later change) and the drops' files; adds the
    // config's accounts it lacks and refuses a stored account under another user id.
    wexa_base::Result<void> attach(Db& db, Files drops, std::uint64_t now);
    // Signs a renewed attestation: the same fields, issued now.
    using Attester = std::function<wexa_proto::SignedAttestation(const wexa_proto::Attestation&)>;
    void set_attester(Attester sign) { attester_ = std::move(sign); }

    // The key-transparency log of every attestation enrolled or re-issued.
    KtLog& kt() const { return *kt_; }

    // Bearer tokens of the home login.
    // None for a wrong user or password.
    Answer<std::optional<std::string>> login(const std::string& user, const std::string& password);
    const Account* account_of_token(const std::string& token) const;
    const Account* account(const std::string& user) const;

    // Signed requests: the enrolled device's auth key, and the one-time use of a nonce.
    std::optional<wexa_base::Bytes> auth_key(const std::string& device_id) const;
    // False when the nonce was seen for this device within the signature window.
    Answer<bool> use_nonce(const std::string& device_id, const std::string& nonce, std::uint64_t now);

    Answer<wexa_proto::DeviceRecord> enrol(const wexa_proto::Attestation& att,
                                           wexa_proto::SignedAttestation envelope);
    Answer<bool> remove_device(const std::string& device_id);
    // The account's devices in enrolment order; an attestation past half its lifetime is renewed
    // first, so a listed device always has half a lifetime ahead.
    std::vector<wexa_proto::DeviceRecord> devices_of(const std::string& account, std::uint64_t now);
    // Re-signs the device's attestation with another MLS key (base64).
    Answer<wexa_proto::SignedAttestation> replace_attestation(
        const std::string& device_id, const std::string& mls_key,
        const std::function<wexa_proto::SignedAttestation(const wexa_proto::Attestation&)>& sign);

    // Returns the unclaimed, unexpired count afterwards.
    Answer<std::uint64_t> upload_keys(const std::string& device_id,
                                      const std::vector<wexa_base::Bytes>& packages, std::uint64_t now);
    std::size_t stored_key_packages(const std::string& device_id) const;
    // One package per device of the account (or only the named device, by id or device part), oldest first.
    Answer<std::vector<wexa_proto::ClaimedDevice>> claim(const std::string& account,
                                                         const std::optional<std::string>& device,
                                                         const std::string& requester, std::uint64_t now);

    // Queues to every enrolled recipient; a commit is taken once per (group, epoch).
    Answer<std::uint64_t> send(const wexa_proto::Send& send, const std::string& from_device);
    Answer<void> set_caps(const std::string& device_id, std::set<wexa_base::Bytes> cap_hashes);
    Answer<Sealed> sealed_send(const wexa_proto::SealedSend& send);

    // The device's oldest unacknowledged items, one inbox_page of them; with none, waits up to
    // `wait_ms` of `clock` for one. A new wait of a device ends its earlier one, so one device holds
    // at most one thread.
    std::vector<QueuedItem> poll(const std::string& device_id, std::uint64_t wait_ms,
                                 wexa_base::rt::Clock& clock);
    Answer<void> ack(const std::string& device_id, const std::vector<std::int64_t>& ids);
    std::size_t waiting_polls() const;
    // Wakes every poll now and later; for stopping.
    void close();

    Answer<void> set_push(const std::string& device_id, PushRegistration reg);
    // False when the device has none.
    Answer<bool> remove_push(const std::string& device_id);
    std::optional<PushRegistration> push(const std::string& device_id) const;

    // Refuses a drop past the limit (413) and one that does not fit with the others (507).
    Answer<void> put_drop(const std::string& id, wexa_base::Bytes data, std::uint64_t now, std::uint64_t ttl);
    std::optional<wexa_base::Bytes> get_drop(const std::string& id, std::uint64_t now);
    // Test hooks: a stored drop's bytes whatever its expiry, and replacing them (its expiry stays).
    std::optional<wexa_base::Bytes> stored_drop(const std::string& id) const;
    bool replace_drop(const std::string& id, wexa_base::Bytes data);

  private:
    struct KeyPackage {
        std::int64_t n;  // its row, in upload order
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
        std::set<wexa_base::Bytes> seen_packages;  // SHA-256 of every package ever taken
        std::vector<QueuedItem> inbox;
        std::set<wexa_base::Bytes> caps;
        std::optional<PushRegistration> push;
        std::map<std::uint64_t, wexa_base::rt::CancelToken> waiters;
    };
    struct Drop {
        std::uint64_t size;
        std::uint64_t expires;
    };
    Answer<void> commit(const std::function<void(Db::Tx&)>& body, bool synced = true) {
        return commit_to(db_, body, synced);
    }
    // Lists a newly signed attestation of an enrolled device and logs it; under write_mu_.
    Answer<void> reissue_locked(Device& d, const std::string& id, wexa_proto::Attestation att,
                                const wexa_proto::SignedAttestation& envelope);
    wexa_base::Result<void> load(std::uint64_t now);
    // Renews the attestations of these devices that are past half their lifetime; under write_mu_.
    void renew_locked(const std::vector<std::string>& ids, std::uint64_t now);
    bool due(const Device& d, std::uint64_t now) const;
    Answer<std::uint64_t> queue(const std::vector<std::string>& to, const wexa_base::Bytes& payload,
                                const std::string& from, const std::optional<wexa_proto::CommitSeq>& commit);

    const Config& config_;
    std::shared_ptr<KtLog> kt_;  // every attestation the store takes is appended
    Db* db_ = nullptr;           // none: kept in memory only
    Files drop_files_;
    Attester attester_;
    std::mutex write_mu_;           // one change at a time, committed before it shows
    mutable std::shared_mutex mu_;  // what readers see
    std::map<std::string, Account> accounts_;
    bool closed_ = false;
    std::map<std::string, std::string> tokens_;  // token -> user
    std::map<std::string, Device> devices_;
    std::uint64_t next_seq_ = 0;
    std::int64_t next_item_;
    std::int64_t next_package_ = 1;
    std::uint64_t next_waiter_ = 0;
    std::size_t waiting_ = 0;
    using Nonces = std::map<std::pair<std::string, std::string>, std::uint64_t>;
    Nonces nonces_;                             // (device, nonce) -> time seen; under write_mu_
    std::deque<Nonces::iterator> nonce_order_;  // nonces_ in the order seen
    std::set<std::pair<wexa_base::Bytes, std::uint64_t>> commits_;
    DropLimits drop_limits_;
    std::map<std::string, Drop> drops_;
    std::size_t drops_bytes_ = 0;
};

}  // namespace wexa_home
