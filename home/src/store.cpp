/*
 * Holds accounts, tokens, devices with their key packages and inboxes, used nonces, accepted
 * commits and drops in memory, with a database behind them once one is attached. load fills the
 * maps at start, and later lookups are answered from them, with drop bytes read from files. A
 * change takes write_mu_, checks the maps, commits to the database, and then takes mu_ to update
 * memory, so a failed commit leaves the maps as they were. Where both locks are needed write_mu_
 * comes first, and while it is held the maps may be read without mu_. Long polls sleep with
 * neither lock held and are woken through cancel tokens.
 */
#include "home/src/store.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "home/src/kt_log.hpp"

#include "wexa-base/src/log.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-proto/src/error.hpp"
#include "wexa-proto/src/statements.hpp"

namespace wexa_home {
namespace {

// Differences are collected over the whole length instead of stopping at the first, so the time
// taken does not tell how many leading characters match. Only a difference in length returns
// early.
bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

wexa_base::Bytes digest(const wexa_base::Bytes& package) {
    const auto d = wexa_crypto::sha256(package);
    return {d.begin(), d.end()};
}

// Entries are written back to back with no separator. load cuts the result into 32-byte pieces, so
// each entry must be exactly that long.
wexa_base::Bytes joined(const std::set<wexa_base::Bytes>& caps) {
    wexa_base::Bytes out;
    for (const auto& c : caps) out.insert(out.end(), c.begin(), c.end());
    return out;
}

// The oldest time a nonce must still be remembered at: while its signed time can pass the window.
std::uint64_t nonce_horizon(std::uint64_t now) {
    // Two windows cover a signed time that starts one window ahead of the clock and ends one
    // behind it. If the window were 300, keep would be 601, and at time 10000 nonces seen from
    // 9399 on are kept. The test below avoids unsigned wraparound when now is small.
    const std::uint64_t keep = 2 * Store::kSignatureWindowS + 1;
    return now > keep ? now - keep : 0;
}

constexpr const char* kNextItem = "next_item";

}  // namespace

Store::Store(const Config& config, DropLimits drops)
    : config_(config),
      kt_(std::make_shared<KtLog>(config.witnesses)),
      next_item_(config.first_item_id),
      drop_limits_(drops) {
    kt_->set_faults(config.kt_faults);
    // emplace does not overwrite, so the first of two config entries for one user stands.
    for (const auto& a : config.accounts) accounts_.emplace(a.user, a);
}

Store::~Store() = default;

// Without a database this succeeds and never calls body, so body must hold nothing but database
// work; memory updates belong after the call. The database's own error goes to the log, and the
// caller gets a plain 500.
Answer<void> commit_to(Db* db, const std::function<void(Db::Tx&)>& body, bool synced) {
    if (!db) return {};
    auto done = db->write(body, synced);
    if (!done) {
        wexa_base::log::warn("wexa_home::store", "store: {}", done.error());
        return refuse(500, "storage failed");
    }
    return {};
}

// The caller holds write_mu_ but not mu_, which is taken here. The device's new envelope and its
// log leaf go into one transaction, so the database cannot have one without the other. The
// in-memory log grows only after that commit.
Answer<void> Store::reissue_locked(Device& d, const std::string& id, wexa_proto::Attestation att,
                                   const wexa_proto::SignedAttestation& envelope) {
    const std::string text = wexa_proto::write_json(envelope);
    // The next leaf's index is the current log size: with leaves 0 to 4 stored, this one gets 5.
    // write_mu_ keeps another writer from taking the same index before the append.
    const std::int64_t leaf = static_cast<std::int64_t>(kt_->size());
    WEXA_TRY_VOID(commit([&](Db::Tx& tx) {
        tx.exec("UPDATE devices SET envelope = ? WHERE id = ?", {text, id});
        tx.exec("INSERT INTO kt_leaves(idx, envelope) VALUES(?, ?)", {leaf, text});
    }));
    kt_->append(envelope);
    std::unique_lock l(mu_);
    d.att = std::move(att);
    d.envelope = envelope;
    return {};
}

// Only a pointer to the database is kept, so it must outlive its use here. load fills the maps
// without taking a lock, so this has to finish before other threads use the store.
wexa_base::Result<void> Store::attach(Db& db, Files drops, std::uint64_t now) {
    db_ = &db;
    drop_files_ = std::move(drops);
    return load(now);
}

// Devices are read before key packages, seen digests and inbox items, because those rows are hung
// on the device they name and skipped if it is not there. Any failure is returned, so the store
// should not be used after one.
wexa_base::Result<void> Store::load(std::uint64_t now) {
    auto stored = [&](const char* sql, const std::function<void(const DbRow&)>& each) {
        return db_->each(sql, {}, each);
    };
    // Accounts: the stored ones stand; the config adds those the database lacks and sets passwords.
    std::map<std::string, Account> kept;
    WEXA_TRY_VOID(stored("SELECT user, user_id, password_sha256, avatar FROM accounts", [&](const DbRow& r) {
        Account a{r.s(0), r.i(1), r.s(2), std::nullopt};
        if (!r.null(3)) a.avatar = r.s(3);
        kept.emplace(a.user, std::move(a));
    }));
    // A changed user id stops the start before anything is written, rather than attaching stored
    // data to a different id.
    for (const auto& [user, a] : accounts_) {
        auto it = kept.find(user);
        if (it != kept.end() && it->second.user_id != a.user_id)
            return wexa_base::fail(
                fmt::format("{}: account {} is stored with user id {}, the config gives {}",
                            db_->file().string(), user, it->second.user_id, a.user_id));
    }
    // Written only when the config brings something new, so a plain start commits nothing.
    const bool changed = std::any_of(accounts_.begin(), accounts_.end(), [&](const auto& e) {
        auto it = kept.find(e.first);
        return it == kept.end() || it->second.password_sha256 != e.second.password_sha256 ||
               it->second.avatar != e.second.avatar;
    });
    if (changed)
        WEXA_TRY_VOID(db_->write([&](Db::Tx& tx) {
            // On conflict only the password and avatar are updated. The user id is left out,
            // having been checked above.
            for (const auto& [user, a] : accounts_)
                tx.exec(
                    "INSERT INTO accounts(user, user_id, password_sha256, avatar) VALUES(?, ?, ?, ?) "
                    "ON CONFLICT(user) DO UPDATE SET password_sha256 = excluded.password_sha256, "
                    "avatar = excluded.avatar",
                    {user, a.user_id, a.password_sha256,
                     a.avatar ? Db::Value(*a.avatar) : Db::Value(nullptr)});
        }));
    // try_emplace leaves config entries alone and adds accounts found only in the database, so
    // dropping a user from the config does not remove the account.
    for (auto& [user, a] : kept) accounts_.try_emplace(user, std::move(a));

    WEXA_TRY_VOID(
        stored("SELECT token, user FROM tokens", [&](const DbRow& r) { tokens_[r.s(0)] = r.s(1); }));
    // The next item id is the highest of the config's first id, this counter and the last inbox id
    // plus one. The counter matters once items are acked: if 7 and 8 were queued and removed, it
    // still holds 9, so neither id is used again.
    WEXA_TRY_VOID(stored("SELECT value FROM counters WHERE name = 'next_item'",
                         [&](const DbRow& r) { next_item_ = std::max(next_item_, r.i(0)); }));

    // The row callbacks return nothing, so they note an unreadable row here and the load fails at
    // the end, once the tables are read.
    std::string bad;
    // Index order rebuilds the log in the order it was written. After a bad leaf no more are
    // appended, since later ones would land at the wrong index.
    WEXA_TRY_VOID(stored("SELECT envelope FROM kt_leaves ORDER BY idx", [&](const DbRow& r) {
        auto env = wexa_proto::read_json<wexa_proto::SignedAttestation>(r.s(0));
        if (!env) bad = "key-transparency leaf: " + env.error();
        if (env && bad.empty()) kt_->append(*env);
    }));
    WEXA_TRY_VOID(stored("SELECT id, seq, envelope, caps, push_provider, push_target FROM devices",
                         [&](const DbRow& r) {
                             auto env = wexa_proto::read_json<wexa_proto::SignedAttestation>(r.s(2));
                             std::optional<wexa_proto::Attestation> att;
                             if (env)
                                 if (auto a = wexa_proto::read_attestation(env->body)) att = std::move(*a);
                             // Account and auth key have no columns of their own; both are taken
                             // from the signed envelope, so a device whose envelope cannot be read
                             // fails the load.
                             auto key = att ? std::optional(att->auth_public_key()) : std::nullopt;
                             if (!key || !*key) {
                                 bad = "device " + r.s(0);
                                 return;
                             }
                             Device d;
                             d.account = att->account();
                             d.auth_key.assign((*key)->begin(), (*key)->end());
                             d.att = std::move(*att);
                             d.envelope = std::move(*env);
                             d.seq = static_cast<std::uint64_t>(r.i(1));
                             const auto caps = r.b(3);
                             // Undoes joined. A trailing piece shorter than 32 bytes is ignored:
                             // 80 bytes would give the entries at 0 and 32 and leave 16 over.
                             for (std::size_t at = 0; at + 32 <= caps.size(); at += 32)
                                 d.caps.emplace(caps.begin() + static_cast<std::ptrdiff_t>(at),
                                                caps.begin() + static_cast<std::ptrdiff_t>(at + 32));
                             if (!r.null(4)) d.push = PushRegistration{r.s(4), r.s(5)};
                             // New devices must get a number above every stored one, as listings
                             // sort by it.
                             next_seq_ = std::max(next_seq_, d.seq + 1);
                             devices_.emplace(r.s(0), std::move(d));
                         }));
    WEXA_TRY_VOID(
        stored("SELECT n, device, data, uploaded FROM key_packages ORDER BY n", [&](const DbRow& r) {
            // Raised before the device is looked up, so even a row that is then skipped keeps its
            // number from being given out again.
            next_package_ = std::max(next_package_, r.i(0) + 1);
            if (auto it = devices_.find(r.s(1)); it != devices_.end())
                it->second.packages.push_back({r.i(0), r.b(2), static_cast<std::uint64_t>(r.i(3))});
        }));
    WEXA_TRY_VOID(stored("SELECT device, digest FROM seen_packages", [&](const DbRow& r) {
        if (auto it = devices_.find(r.s(0)); it != devices_.end()) it->second.seen_packages.insert(r.b(1));
    }));
    // Read by id so each inbox is oldest first, the order in which poll hands items out.
    WEXA_TRY_VOID(stored("SELECT id, device, payload, sender FROM inbox ORDER BY id", [&](const DbRow& r) {
        next_item_ = std::max(next_item_, r.i(0) + 1);
        if (auto it = devices_.find(r.s(1)); it != devices_.end())
            it->second.inbox.push_back({r.i(0), r.b(2), r.s(3)});
    }));
    WEXA_TRY_VOID(stored("SELECT grp, epoch FROM commits", [&](const DbRow& r) {
        commits_.insert({r.b(0), static_cast<std::uint64_t>(r.i(1))});
    }));
    // Sorted by time because use_nonce forgets from the front of nonce_order_ and stops at the
    // first entry still needed. Rows already past the horizon are not loaded.
    WEXA_TRY_VOID(db_->each("SELECT device, nonce, seen FROM nonces WHERE seen >= ? ORDER BY seen",
                            {nonce_horizon(now)}, [&](const DbRow& r) {
                                auto [at, fresh] = nonces_.emplace(std::make_pair(r.s(0), r.s(1)),
                                                                   static_cast<std::uint64_t>(r.i(2)));
                                if (fresh) nonce_order_.push_back(at);
                            }));
    // The total counts expired drops too, until put_drop or get_drop clears them out.
    WEXA_TRY_VOID(stored("SELECT id, expires, size FROM drops", [&](const DbRow& r) {
        const auto size = static_cast<std::uint64_t>(r.i(2));
        drops_[r.s(0)] = Drop{size, static_cast<std::uint64_t>(r.i(1))};
        drops_bytes_ += size;
    }));
    if (!bad.empty()) return wexa_base::fail(fmt::format("{}: unreadable {}", db_->file().string(), bad));
    // Reached only when every row was readable, so a failed load does not touch the drop files. A
    // file can lack a row if the process stopped between put_drop's file write and its commit.
    std::set<std::string> kept_drops;
    for (const auto& [id, d] : drops_) kept_drops.insert(id);
    drop_files_.keep_only(kept_drops);
    return {};
}

// Three outcomes: a token, an empty optional for a wrong user or password, and an error when the
// token could not be stored.
Answer<std::optional<std::string>> Store::login(const std::string& user, const std::string& password) {
    const Account* acc = account(user);
    // Hash even for an unknown user, so the answer takes the same work either way.
    std::string digest = codec::sha256_hex(wexa_base::as_bytes(password));
    if (!acc || !same_text(digest, acc->password_sha256)) return std::optional<std::string>();
    std::string token = codec::random_hex(32);
    std::lock_guard w(write_mu_);
    // The token is stored before it becomes valid in memory, so one the client receives still
    // works after a restart.
    WEXA_TRY_VOID(commit([&](Db::Tx& tx) {
        tx.exec("INSERT INTO tokens(token, user) VALUES(?, ?)", {token, user});
    }));
    std::unique_lock l(mu_);
    tokens_[token] = user;
    return std::optional(token);
}

// The name is copied under mu_ and looked up after the lock is released. That works because
// accounts_ does not change once load is done, which also keeps the returned pointer valid.
const Account* Store::account_of_token(const std::string& token) const {
    std::string user;
    {
        std::shared_lock l(mu_);
        auto it = tokens_.find(token);
        if (it == tokens_.end()) return nullptr;
        user = it->second;
    }
    return account(user);
}

const Account* Store::account(const std::string& user) const {
    auto it = accounts_.find(user);
    return it == accounts_.end() ? nullptr : &it->second;
}

// Returns a copy, so the caller can go on using the key after the lock is gone, even if the device
// is removed meanwhile.
std::optional<wexa_base::Bytes> Store::auth_key(const std::string& device_id) const {
    std::shared_lock l(mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return std::nullopt;
    return it->second.auth_key;
}

// True means the nonce is new and now recorded, false that it was used before, and an error that
// it could not be stored. The same nonce from two devices counts as two, since the device id is
// part of the key. nonces_ and nonce_order_ are guarded by write_mu_ alone.
Answer<bool> Store::use_nonce(const std::string& device_id, const std::string& nonce, std::uint64_t now) {
    std::lock_guard w(write_mu_);
    // A nonce only needs remembering while its signed time can still pass the window check. They are
    // forgotten oldest first, so a request costs the same however many are remembered; one that the
    // clock stepped back leaves later ones behind it a little longer, never shorter.
    const std::uint64_t horizon = nonce_horizon(now);
    // nonce_order_ holds iterators into nonces_, so the entry is erased through its iterator
    // before that iterator is dropped.
    while (!nonce_order_.empty() && nonce_order_.front()->second < horizon) {
        nonces_.erase(nonce_order_.front());
        nonce_order_.pop_front();
    }
    const auto key = std::make_pair(device_id, nonce);
    if (nonces_.contains(key)) return false;
    // Not synced on its own: the request's own change, when it makes one, is a synced commit after it
    // that carries the nonce along; a request that changes nothing loses at most its nonce to a power
    // cut, never to a kill.
    WEXA_TRY_VOID(commit(
        [&](Db::Tx& tx) {
            tx.exec("DELETE FROM nonces WHERE seen < ?", {horizon});
            tx.exec("INSERT OR REPLACE INTO nonces(device, nonce, seen) VALUES(?, ?, ?)",
                    {device_id, nonce, now});
        },
        false));
    // Reached only after the commit, so a request refused for a storage failure may be sent again
    // with the same nonce.
    nonce_order_.push_back(nonces_.emplace(key, now).first);
    return true;
}

// An unknown id adds a device and a log leaf. A known id with the same auth key has its envelope
// replaced, and one with a different key gets 409.
Answer<wexa_proto::DeviceRecord> Store::enrol(const wexa_proto::Attestation& att,
                                              wexa_proto::SignedAttestation envelope) {
    auto key = att.auth_public_key();
    if (!key) return refuse(400, "attestation auth key");
    wexa_base::Bytes auth(key->begin(), key->end());
    const std::string id = att.device_id();
    const std::string text = wexa_proto::write_json(envelope);
    std::lock_guard w(write_mu_);
    const std::int64_t leaf = static_cast<std::int64_t>(kt_->size());
    auto it = devices_.find(id);
    if (it != devices_.end()) {
        // The same device enrolling again may refresh its attestation; another key under its id may not.
        if (it->second.auth_key != auth) return refuse(409, "device id already enrolled with another key");
        // An identical envelope skips the write, so a client repeating its enrolment adds no
        // second leaf to the log.
        if (it->second.envelope != envelope) WEXA_TRY_VOID(reissue_locked(it->second, id, att, envelope));
        return wexa_proto::DeviceRecord{id, std::move(envelope)};
    }
    Device d;
    d.account = att.account();
    d.auth_key = std::move(auth);
    d.att = att;
    d.envelope = envelope;
    // The counter is raised only after the commit, so a failed enrolment uses up no number.
    d.seq = next_seq_;
    WEXA_TRY_VOID(commit([&](Db::Tx& tx) {
        tx.exec("INSERT INTO devices(id, seq, envelope) VALUES(?, ?, ?)", {id, d.seq, text});
        tx.exec("INSERT INTO kt_leaves(idx, envelope) VALUES(?, ?)", {leaf, text});
    }));
    kt_->append(envelope);
    std::unique_lock l(mu_);
    ++next_seq_;
    devices_.emplace(id, std::move(d));
    return wexa_proto::DeviceRecord{id, std::move(envelope)};
}

Answer<bool> Store::remove_device(const std::string& device_id) {
    std::lock_guard w(write_mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return false;
    // All rows of the device go in one transaction, so a later device under this id cannot inherit
    // its packages or inbox. The log leaves stay, because leaf indexes must remain unbroken.
    WEXA_TRY_VOID(commit([&](Db::Tx& tx) {
        for (const char* sql :
             {"DELETE FROM devices WHERE id = ?", "DELETE FROM key_packages WHERE device = ?",
              "DELETE FROM seen_packages WHERE device = ?", "DELETE FROM inbox WHERE device = ?"})
            tx.exec(sql, {device_id});
    }));
    std::unique_lock l(mu_);
    // Sleeping polls are woken and counted off here. They will find the device gone and return
    // without touching waiting_ themselves.
    for (auto& [id, tok] : it->second.waiters) tok.cancel();
    waiting_ -= it->second.waiters.size();
    devices_.erase(it);
    return true;
}

// Renewal starts at half the lifetime: issued at 1000 and expiring at 5000, it is due from 3000
// on. The first test also keeps the unsigned subtraction from wrapping.
bool Store::due(const Device& d, std::uint64_t now) const {
    if (d.att.expires <= d.att.issued) return false;
    return now >= d.att.issued + (d.att.expires - d.att.issued) / 2;
}

// The caller holds write_mu_. Each id is looked up and tested again, because a listing made before
// that lock was taken may name a device that was since removed or renewed.
void Store::renew_locked(const std::vector<std::string>& ids, std::uint64_t now) {
    if (!attester_) return;
    for (const auto& id : ids) {
        auto it = devices_.find(id);
        if (it == devices_.end() || !due(it->second, now)) continue;
        // The attestation is read back from the signed body, so the times kept in memory are those
        // that were signed. If the body cannot be read, the old envelope stays.
        const auto envelope = attester_(it->second.att);
        // Unless it cannot be stored, when the old one is listed until a later read renews it.
        if (auto att = wexa_proto::read_attestation(envelope.body))
            (void)reissue_locked(it->second, id, std::move(*att), envelope);
    }
}

// The usual case needs only a shared lock. When some attestation is due, it is renewed under
// write_mu_ and the list is built a second time to pick up the new envelopes.
std::vector<wexa_proto::DeviceRecord> Store::devices_of(const std::string& account, std::uint64_t now) {
    auto listing = [&](std::vector<std::string>* stale) {
        std::shared_lock l(mu_);
        std::vector<std::pair<std::uint64_t, wexa_proto::DeviceRecord>> found;
        for (const auto& [id, d] : devices_) {
            if (d.account != account) continue;
            if (stale && due(d, now)) stale->push_back(id);
            found.push_back({d.seq, wexa_proto::DeviceRecord{id, d.envelope}});
        }
        // Gives clients a stable order, by enrolment, that does not depend on how the map sorts
        // ids.
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<wexa_proto::DeviceRecord> out;
        for (auto& f : found) out.push_back(std::move(f.second));
        return out;
    };
    std::vector<std::string> stale;
    // Without an attester nothing could be renewed, so stale ids are not gathered and the first
    // listing is final.
    auto out = listing(attester_ ? &stale : nullptr);
    if (stale.empty()) return out;
    {
        std::lock_guard w(write_mu_);
        renew_locked(stale, now);
    }
    return listing(nullptr);
}

// sign runs while write_mu_ is held, so it must not call back into a method here that takes that
// lock.
Answer<wexa_proto::SignedAttestation> Store::replace_attestation(
    const std::string& device_id, const std::string& mls_key,
    const std::function<wexa_proto::SignedAttestation(const wexa_proto::Attestation&)>& sign) {
    std::lock_guard w(write_mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return refuse(404, "device not enrolled");
    wexa_proto::Attestation att = it->second.att;
    att.mls_key = mls_key;
    auto envelope = sign(att);
    // Prefers what was actually signed, including any times set by the signer. Otherwise the old
    // attestation with the new mls_key is kept.
    if (auto signed_att = wexa_proto::read_attestation(envelope.body)) att = std::move(*signed_att);
    WEXA_TRY_VOID(reissue_locked(it->second, device_id, std::move(att), envelope));
    return envelope;
}

// Stores the packages not seen before, clears out expired ones and returns how many the device now
// has. An unknown device gives 0, not an error.
Answer<std::uint64_t> Store::upload_keys(const std::string& device_id,
                                         const std::vector<wexa_base::Bytes>& packages, std::uint64_t now) {
    std::lock_guard w(write_mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return std::uint64_t{0};
    Device& d = it->second;
    // A package handed out once must never be handed out again, so repeats are dropped for good.
    std::vector<std::pair<const wexa_base::Bytes*, wexa_base::Bytes>> fresh;
    std::set<wexa_base::Bytes> batch;
    for (const auto& p : packages) {
        auto h = digest(p);
        // seen_packages catches repeats from earlier uploads, batch those within this one.
        // Uploading A, A, B when B was seen before stores a single A.
        if (!d.seen_packages.contains(h) && batch.insert(h).second) fresh.emplace_back(&p, std::move(h));
    }
    std::vector<std::int64_t> expired;
    for (const auto& k : d.packages)
        if (k.uploaded + kKeyPackageLifetimeS <= now) expired.push_back(k.n);
    std::int64_t n = next_package_;
    WEXA_TRY_VOID(commit([&](Db::Tx& tx) {
        for (auto gone : expired) tx.exec("DELETE FROM key_packages WHERE n = ?", {gone});
        // A separate counter, so n still has its starting value for the memory update below and
        // both passes give a package the same number.
        std::int64_t row = n;
        for (const auto& [p, h] : fresh) {
            tx.exec("INSERT INTO key_packages(n, device, data, uploaded) VALUES(?, ?, ?, ?)",
                    {row++, device_id, *p, now});
            tx.exec("INSERT OR IGNORE INTO seen_packages(device, digest) VALUES(?, ?)", {device_id, h});
        }
    }));
    std::unique_lock l(mu_);
    for (auto& [p, h] : fresh) {
        d.packages.push_back({n++, *p, now});
        d.seen_packages.insert(std::move(h));
    }
    next_package_ = n;
    // The same test as for the expired rows above, so memory and database drop the same packages.
    // Their digests stay in seen_packages, and a repeat is still refused.
    std::erase_if(d.packages, [&](const KeyPackage& k) { return k.uploaded + kKeyPackageLifetimeS <= now; });
    return std::uint64_t{d.packages.size()};
}

std::size_t Store::stored_key_packages(const std::string& device_id) const {
    std::shared_lock l(mu_);
    auto it = devices_.find(device_id);
    return it == devices_.end() ? 0 : it->second.packages.size();
}

// Takes one key package from each matching device and returns it with the device's envelope. A
// device with no live package is left out of the answer.
Answer<std::vector<wexa_proto::ClaimedDevice>> Store::claim(const std::string& account,
                                                            const std::optional<std::string>& device,
                                                            const std::string& requester, std::uint64_t now) {
    std::lock_guard w(write_mu_);
    std::vector<std::pair<std::uint64_t, std::string>> order;
    for (const auto& [id, d] : devices_) {
        if (d.account != account) continue;
        // A named device may match by its full id or by the device field of its attestation. With
        // none named, the account's devices are taken except the requester's own.
        if (device ? (id != *device && d.att.device != *device) : id == requester) continue;
        order.push_back({d.seq, id});
    }
    std::sort(order.begin(), order.end());
    std::vector<std::string> ids;
    for (const auto& [seq, id] : order) ids.push_back(id);
    // Done before the answer is built, so claimed devices carry the renewed envelopes. A renewal
    // that fails does not stop the claim.
    renew_locked(ids, now);
    // What goes: each device's expired packages and its oldest live one.
    std::vector<std::int64_t> gone;
    std::vector<wexa_proto::ClaimedDevice> out;
    for (const auto& id : ids) {
        const Device& d = devices_.at(id);
        bool taken = false;
        // Packages are oldest first. With 4 and 5 expired and 6 and 7 live, the loop marks 4, 5
        // and 6 for removal, hands out 6 and stops at 7.
        for (const auto& k : d.packages) {
            const bool expired = k.uploaded + kKeyPackageLifetimeS <= now;
            if (!expired && taken) break;
            gone.push_back(k.n);
            if (!expired) {
                out.push_back({id, k.data, d.envelope});
                taken = true;
            }
        }
    }
    // The rows are gone before anything is returned, so a restart cannot hand out the same package
    // again. If the delete fails, no package is given out.
    WEXA_TRY_VOID(commit([&](Db::Tx& tx) {
        for (auto n : gone) tx.exec("DELETE FROM key_packages WHERE n = ?", {n});
    }));
    const std::set<std::int64_t> removed(gone.begin(), gone.end());
    std::unique_lock l(mu_);
    for (const auto& id : ids)
        std::erase_if(devices_.at(id).packages, [&](const KeyPackage& k) { return removed.contains(k.n); });
    return out;
}

// The caller holds write_mu_. Devices that are not enrolled are skipped, and the result counts the
// items actually queued; an id listed twice gets two items.
Answer<std::uint64_t> Store::queue(const std::vector<std::string>& to, const wexa_base::Bytes& payload,
                                   const std::string& from,
                                   const std::optional<wexa_proto::CommitSeq>& commit_seq) {
    std::vector<std::string> present;
    for (const auto& id : to)
        if (devices_.contains(id)) present.push_back(id);
    const std::int64_t first = next_item_;
    WEXA_TRY_VOID(commit([&](Db::Tx& tx) {
        // The commit mark and the items it belongs to are stored together, so an epoch is not
        // marked as taken without its message being queued.
        if (commit_seq)
            tx.exec("INSERT INTO commits(grp, epoch) VALUES(?, ?)", {commit_seq->group, commit_seq->epoch});
        // Ids run on from first: with next_item_ at 20 and two devices, the rows are 20 and 21 and
        // the counter is stored as 22. The loop below steps next_item_ the same way, so memory
        // gets the same ids.
        std::int64_t item = first;
        for (const auto& id : present)
            tx.exec("INSERT INTO inbox(id, device, payload, sender) VALUES(?, ?, ?, ?)",
                    {item++, id, payload, from});
        tx.exec(
            "INSERT INTO counters(name, value) VALUES(?, ?) ON CONFLICT(name) DO UPDATE SET value = "
            "excluded.value",
            {kNextItem, item});
    }));
    std::unique_lock l(mu_);
    if (commit_seq) commits_.insert({commit_seq->group, commit_seq->epoch});
    for (const auto& id : present) {
        Device& d = devices_.at(id);
        d.inbox.push_back({next_item_++, payload, from});
        // Woken polls need mu_ to go on, so they see the inbox only when every item here is in
        // place.
        for (auto& [w, tok] : d.waiters) tok.cancel();
    }
    return present.size();
}

Answer<std::uint64_t> Store::send(const wexa_proto::Send& send, const std::string& from_device) {
    // Taken before the check and held through queue, so of two commits racing for one group and
    // epoch just one gets in.
    std::lock_guard w(write_mu_);
    if (send.commit && commits_.contains({send.commit->group, send.commit->epoch}))
        return refuse(409, "a commit for this group and epoch was already accepted");
    return queue(send.to, send.payload, from_device, send.commit);
}

// Replaces the whole set, and an empty one leaves the device open to no sealed sends. An unknown
// device is quietly ignored.
Answer<void> Store::set_caps(const std::string& device_id, std::set<wexa_base::Bytes> cap_hashes) {
    std::lock_guard w(write_mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return {};
    WEXA_TRY_VOID(commit([&](Db::Tx& tx) {
        tx.exec("UPDATE devices SET caps = ? WHERE id = ?", {joined(cap_hashes), device_id});
    }));
    std::unique_lock l(mu_);
    it->second.caps = std::move(cap_hashes);
    return {};
}

Answer<Sealed> Store::sealed_send(const wexa_proto::SealedSend& send) {
    // Hashed before the lock is taken to keep other writers waiting less. hashes[i] belongs to
    // send.to[i].
    std::vector<wexa_base::Bytes> hashes;
    for (const auto& r : send.to) {
        auto h = wexa_proto::sealed_cap_hash(r.cap);
        hashes.emplace_back(h.begin(), h.end());
    }
    std::lock_guard w(write_mu_);
    Sealed out;
    std::vector<std::string> to;
    for (std::size_t i = 0; i < send.to.size(); ++i) {
        auto it = devices_.find(send.to[i].device);
        if (it == devices_.end() || !it->second.caps.contains(hashes[i])) {
            // Rejections are positions in send.to. An unknown device and a wrong capability are
            // reported alike, so the sender cannot tell which it was.
            out.rejected.push_back(i);
            continue;
        }
        to.push_back(send.to[i].device);
    }
    // The sender is left empty, so the recipient's item does not say which device it came from.
    WEXA_TRY(out.queued, queue(to, send.payload, "", std::nullopt));
    return out;
}

// Takes items from the front until the count or byte limit is reached. The rest stay queued for a
// later poll, after these are acked.
std::vector<QueuedItem> inbox_page(const std::vector<QueuedItem>& inbox) {
    std::size_t bytes = 0, n = 0;
    for (; n < inbox.size() && n < kInboxPageItems; ++n) {
        // The size as base64, four characters for every three bytes begun: 10 bytes count as 16.
        bytes += (inbox[n].payload.size() + 2) / 3 * 4;
        // The first item goes out even when it alone is over the limit; otherwise it would block
        // the inbox for good.
        if (n > 0 && bytes > kInboxPageBytes) break;
    }
    return {inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Returns at once if there are items, no wait is asked for or the store is closed; otherwise it
// sleeps until woken or timed out. Items are not removed here but by ack, so an answer lost on the
// way is sent again.
std::vector<QueuedItem> Store::poll(const std::string& device_id, std::uint64_t wait_ms,
                                    wexa_base::rt::Clock& clock) {
    wexa_base::rt::CancelToken wake;
    std::uint64_t waiter;
    {
        // The inbox check and the waiter's registration share one lock, so an item queued right
        // after the check finds the token and cancels it.
        std::unique_lock l(mu_);
        auto it = devices_.find(device_id);
        if (it == devices_.end()) return {};
        if (!it->second.inbox.empty() || wait_ms == 0 || closed_) return inbox_page(it->second.inbox);
        // A new poll wakes the device's older ones, so a client that reconnects does not leave
        // stale requests sleeping.
        for (auto& [id, tok] : it->second.waiters) tok.cancel();
        waiter = next_waiter_++;
        it->second.waiters.emplace(waiter, wake);
        ++waiting_;
    }
    clock.sleep_ms(wait_ms, wake);
    std::unique_lock l(mu_);
    // Looked up afresh, because the device may have been removed during the sleep and the old
    // iterator with it.
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return {};  // removed meanwhile; its waiters were counted off then
    // Counts off only if the entry was still there. If the device was removed and enrolled again
    // meanwhile, remove_device has already done so.
    if (it->second.waiters.erase(waiter)) --waiting_;
    return inbox_page(it->second.inbox);
}

Answer<void> Store::ack(const std::string& device_id, const std::vector<std::int64_t>& ids) {
    std::lock_guard w(write_mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return {};
    std::set<std::int64_t> done(ids.begin(), ids.end());
    std::vector<std::int64_t> held;
    // Only ids in this device's own inbox are deleted, so naming another device's item has no
    // effect. If none match, no transaction is made.
    for (const auto& q : it->second.inbox)
        if (done.contains(q.id)) held.push_back(q.id);
    if (held.empty()) return {};
    WEXA_TRY_VOID(commit([&](Db::Tx& tx) {
        for (auto id : held) tx.exec("DELETE FROM inbox WHERE id = ?", {id});
    }));
    std::unique_lock l(mu_);
    std::erase_if(it->second.inbox, [&](const QueuedItem& q) { return done.contains(q.id); });
    return {};
}

std::size_t Store::waiting_polls() const {
    std::shared_lock l(mu_);
    return waiting_;
}

// Setting the flag under mu_ leaves no gap: a poll either sees it and returns at once, or has
// already registered and is woken here.
void Store::close() {
    std::unique_lock l(mu_);
    closed_ = true;
    for (auto& [id, d] : devices_)
        for (auto& [w, tok] : d.waiters) tok.cancel();
}

Answer<void> Store::set_push(const std::string& device_id, PushRegistration reg) {
    std::lock_guard w(write_mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return {};
    WEXA_TRY_VOID(commit([&](Db::Tx& tx) {
        tx.exec("UPDATE devices SET push_provider = ?, push_target = ? WHERE id = ?",
                {reg.provider, reg.target, device_id});
    }));
    std::unique_lock l(mu_);
    it->second.push = std::move(reg);
    return {};
}

Answer<bool> Store::remove_push(const std::string& device_id) {
    std::lock_guard w(write_mu_);
    auto it = devices_.find(device_id);
    // False covers both an unknown device and one with no registration, and nothing is written for
    // either.
    if (it == devices_.end() || !it->second.push) return false;
    WEXA_TRY_VOID(commit([&](Db::Tx& tx) {
        tx.exec("UPDATE devices SET push_provider = NULL, push_target = NULL WHERE id = ?", {device_id});
    }));
    std::unique_lock l(mu_);
    it->second.push.reset();
    return true;
}

std::optional<PushRegistration> Store::push(const std::string& device_id) const {
    std::shared_lock l(mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return std::nullopt;
    return it->second.push;
}

// Stores a new drop and sweeps expired ones in the same transaction. The limits are checked before
// any file is written.
Answer<void> Store::put_drop(const std::string& id, wexa_base::Bytes data, std::uint64_t now,
                             std::uint64_t ttl) {
    if (data.size() > drop_limits_.max_drop)
        return refuse(413, fmt::format("a drop holds at most {} bytes", drop_limits_.max_drop));
    std::lock_guard w(write_mu_);
    // An expired drop no longer holds its id nor its room.
    std::vector<std::string> expired;
    for (const auto& [d, drop] : drops_)
        if (drop.expires <= now) expired.push_back(d);
    // An expired drop under this id does not count as taken; its row is deleted and the new one
    // inserted in the same commit.
    const bool taken = drops_.contains(id) && drops_.at(id).expires > now;
    // Only live drops use up room. With 90 bytes counted, 30 of them expired, and a total of 100,
    // a drop of 40 still fits.
    std::size_t live_bytes = drops_bytes_;
    for (const auto& d : expired) live_bytes -= drops_.at(d).size;
    if (!taken && data.size() > drop_limits_.max_total - live_bytes)
        return refuse(507, "no room for more drops");
    // The bytes are on disk before the row that names them.
    if (!taken) {
        if (auto put = drop_files_.put(id, data); !put) {
            wexa_base::log::warn("wexa_home::store", "store: drop: {}", put.error());
            return refuse(500, "storage failed");
        }
    }
    auto done = commit([&](Db::Tx& tx) {
        for (const auto& d : expired) tx.exec("DELETE FROM drops WHERE id = ?", {d});
        if (!taken)
            tx.exec("INSERT INTO drops(id, expires, size) VALUES(?, ?, ?)", {id, now + ttl, data.size()});
    });
    if (!done) {
        if (!taken) drop_files_.remove(id);
        return done;
    }
    std::unique_lock l(mu_);
    for (const auto& d : expired) {
        // If the expired drop had this same id, its file already holds the new bytes and must
        // stay.
        if (d != id) drop_files_.remove(d);
        drops_bytes_ -= drops_.at(d).size;
        drops_.erase(d);
    }
    // Refused only now, so the sweep of expired drops is kept even when the new one is turned
    // away.
    if (taken) return refuse(409, "drop exists");
    drops_bytes_ += data.size();
    drops_[id] = Drop{data.size(), now + ttl};
    return {};
}

// A live drop is read under the shared lock. An expired one is deleted on the way, which needs the
// write lock, and the answer is empty.
std::optional<wexa_base::Bytes> Store::get_drop(const std::string& id, std::uint64_t now) {
    {
        std::shared_lock l(mu_);
        auto it = drops_.find(id);
        if (it == drops_.end()) return std::nullopt;
        if (it->second.expires > now) return drop_files_.get(id);
    }
    std::lock_guard w(write_mu_);
    // Looked up again, since between the two locks another writer may have cleared the drop or put
    // a new one under its id, which must not be deleted.
    auto it = drops_.find(id);
    if (it == drops_.end() || it->second.expires > now) return std::nullopt;
    if (!commit([&](Db::Tx& tx) { tx.exec("DELETE FROM drops WHERE id = ?", {id}); })) return std::nullopt;
    drop_files_.remove(id);
    std::unique_lock l(mu_);
    drops_bytes_ -= it->second.size;
    drops_.erase(it);
    return std::nullopt;
}

// Unlike get_drop this ignores expiry, and deletes nothing.
std::optional<wexa_base::Bytes> Store::stored_drop(const std::string& id) const {
    {
        std::shared_lock l(mu_);
        if (!drops_.contains(id)) return std::nullopt;
    }
    return drop_files_.get(id);
}

// Swaps the bytes of an existing drop and leaves its row and expiry alone. False means either no
// such drop or a failed write.
bool Store::replace_drop(const std::string& id, wexa_base::Bytes data) {
    std::lock_guard w(write_mu_);
    if (!drops_.contains(id)) return false;
    return drop_files_.put(id, data).ok();
}

}  // namespace wexa_home
