/*
 * Keeps key material as byte strings in an ordered map, with typed records for signature keys and
 * key packages layered on top. Puts and erases arrive as batches in apply, which updates the map
 * and notes the touched keys under one lock; take_changed later drains those notes for a saver,
 * while replace swaps the contents and discards them. The free functions at the end choose a key
 * prefix per record kind, so the kinds share one map without colliding.
 */
#include "wexa-mls/src/storage.hpp"

#include <mutex>

namespace wexa_mls {

namespace {
void wipe_value(Bytes& v) {
    wexa_crypto::wipe(v);
}

Bytes prefixed(std::string_view prefix, ByteView rest) {
    Bytes k = wexa_base::to_bytes(prefix);
    wexa_base::append(k, rest);
    return k;
}

// Both store_key_package and load_key_package go through this field list, so changing it changes
// how records already stored are read.
struct StoredKeyPackage {
    KeyPackage key_package;
    Secret init_private_key;
    Secret encryption_private_key;
    WEXA_TLS_FIELDS(key_package, init_private_key, encryption_private_key)
};
}  // namespace

// Fallback for storages that cannot lend a value in place: it lends a private copy and wipes that
// copy afterwards.
bool Storage::view(ByteView key, const std::function<void(ByteView value)>& f) const {
    auto v = get(key);
    if (!v) return false;
    f(*v);
    wipe_value(*v);
    return true;
}

MemoryStorage::~MemoryStorage() {
    // The map would free its buffers without clearing them, so the values are overwritten first.
    for (auto& [k, v] : map_) wipe_value(v);
}

std::optional<Bytes> MemoryStorage::get(ByteView key) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(Bytes(key.begin(), key.end()));
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

bool MemoryStorage::view(ByteView key, const std::function<void(ByteView value)>& f) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(Bytes(key.begin(), key.end()));
    if (it == map_.end()) return false;
    // The shared lock is held while the callback runs, so a write from inside it would wait on its
    // own thread. The view must not be kept after the callback returns.
    f(it->second);
    return true;
}

// The exclusive lock spans the whole batch, so readers see all of it or none. Operations run in
// order, so the last one for a key wins.
void MemoryStorage::apply(const StorageBatch& batch) {
    std::unique_lock lock(mu_);
    for (const auto& [key, value] : batch.ops) {
        // Noted even when an erase finds nothing, so the saver may be given a key that has no
        // entry.
        changed_.insert(key);
        auto it = map_.find(key);
        if (it != map_.end()) {
            // Must come before the erase or assignment, either of which could release the old
            // buffer with the secret still in it.
            wipe_value(it->second);
            if (!value) {
                map_.erase(it);
                continue;
            }
            it->second = *value;
        } else if (value) {
            map_.emplace(key, *value);
        }
    }
}

std::vector<Bytes> MemoryStorage::keys_with_prefix(ByteView prefix) const {
    std::shared_lock lock(mu_);
    std::vector<Bytes> out;
    // Keys are sorted, so those sharing the prefix are adjacent and the first mismatch ends the
    // walk. An empty prefix matches every key.
    for (auto it = map_.lower_bound(Bytes(prefix.begin(), prefix.end())); it != map_.end(); ++it) {
        // The size test comes first because std::equal would otherwise read past the end of a
        // shorter key.
        if (it->first.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), it->first.begin()))
            break;
        out.push_back(it->first);
    }
    return out;
}

void MemoryStorage::scan(ByteView prefix, const std::function<void(ByteView key, ByteView value)>& f) const {
    std::shared_lock lock(mu_);
    for (auto it = map_.lower_bound(Bytes(prefix.begin(), prefix.end())); it != map_.end(); ++it) {
        if (it->first.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), it->first.begin()))
            break;
        f(it->first, it->second);
    }
}

std::map<Bytes, Bytes> MemoryStorage::entries() const {
    std::shared_lock lock(mu_);
    return std::map<Bytes, Bytes>(map_.begin(), map_.end());
}

void MemoryStorage::replace(std::map<Bytes, Bytes> entries) {
    std::unique_lock lock(mu_);
    for (auto& [k, v] : map_) wipe_value(v);
    map_.clear();
    changed_.clear();
    for (auto& [k, v] : entries) map_.emplace(k, std::move(v));
}

std::vector<Bytes> MemoryStorage::take_changed() const {
    // Exclusive although the method is const, because it empties the set that apply fills.
    std::unique_lock lock(mu_);
    std::vector<Bytes> out(changed_.begin(), changed_.end());
    changed_.clear();
    return out;
}

Bytes signature_key_storage_key(ByteView public_key) {
    return prefixed("sig/", public_key);
}
Bytes key_package_storage_key(ByteView ref) {
    return prefixed("kp/", ref);
}
Bytes group_prefix(ByteView group_id) {
    // Length-prefixed so that one group id can never be a prefix of another group's keys.
    tls::Writer w;
    w.raw(wexa_base::as_bytes("group/"));
    // Ids "a" and "ab" already differ at the length, 1 against 2, so a scan for one group does not
    // return the other's records.
    w.opaque(group_id);
    return w.take();
}

void store_signature_key(Storage& s, const SignatureKeyPair& kp) {
    s.put(signature_key_storage_key(kp.public_key), encode(kp.private_key));
}

Result<SignatureKeyPair> load_signature_key(const Storage& s, const CipherSuite& suite, ByteView public_key) {
    auto v = s.get(signature_key_storage_key(public_key));
    if (!v) return fail(Errc::Storage, "signature key not found");
    WEXA_TRY(Secret priv, decode<Secret>(*v));
    wipe_value(*v);
    WEXA_TRY(SignatureKeyPair kp, suite.signature_key_from_private(priv));
    // The public key is rebuilt from the private one, so a record filed under the wrong key is
    // refused.
    if (kp.public_key != Bytes(public_key.begin(), public_key.end()))
        return fail(Errc::Storage, "signature key does not match");
    return kp;
}

void store_key_package(Storage& s, const CipherSuite& suite, const KeyPackageBundle& b) {
    StoredKeyPackage rec{b.key_package, b.init_private_key, b.encryption_private_key};
    s.put(key_package_storage_key(key_package_ref(suite, b.key_package)), encode(rec));
}

Result<KeyPackageBundle> load_key_package(const Storage& s, ByteView ref) {
    auto v = s.get(key_package_storage_key(ref));
    if (!v) return fail(Errc::Storage, "key package not found");
    auto rec = decode<StoredKeyPackage>(*v);
    // The decode result is held unchecked until the raw bytes are wiped, so both the failing and
    // the successful return leave that buffer cleared.
    wipe_value(*v);
    if (!rec.ok()) return fail(Errc::Storage, "key package record unreadable");
    return KeyPackageBundle{std::move(rec->key_package), std::move(rec->init_private_key),
                            std::move(rec->encryption_private_key)};
}

void delete_key_package(Storage& s, ByteView ref) {
    s.erase(key_package_storage_key(ref));
}

}  // namespace wexa_mls
