// Where every piece of key and group state lives: one map from byte-string keys to byte-string
// values that the caller can enumerate and replace whole, so a snapshot of it is complete.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "wexa-mls/src/key_package.hpp"

namespace wexa_mls {

// A set of writes applied together: a group's successor state replaces its predecessor in one step.
struct StorageBatch {
    std::vector<std::pair<Bytes, std::optional<Bytes>>> ops;  // value, or nullopt to erase

    void put(Bytes key, Bytes value) { ops.emplace_back(std::move(key), std::move(value)); }
    void erase(Bytes key) { ops.emplace_back(std::move(key), std::nullopt); }
};

class Storage {
  public:
    virtual ~Storage() = default;
    virtual std::optional<Bytes> get(ByteView key) const = 0;
    // Hands the value, read in place, to `f` and says whether there was one; `f` must not use the
    // storage.
    virtual bool view(ByteView key, const std::function<void(ByteView value)>& f) const;
    virtual void apply(const StorageBatch& batch) = 0;
    // Keys beginning with the prefix, ascending.
    virtual std::vector<Bytes> keys_with_prefix(ByteView prefix) const = 0;
    // Every entry whose key begins with the prefix, ascending, read in place; `f` must not use the
    // storage.
    virtual void scan(ByteView prefix, const std::function<void(ByteView key, ByteView value)>& f) const = 0;
    // The whole map, and replacing it whole.
    virtual std::map<Bytes, Bytes> entries() const = 0;
    virtual void replace(std::map<Bytes, Bytes> entries) = 0;
    // The keys written or erased since the last call (or a replace), ascending; so a saver can write
    // what changed rather than the whole map.
    virtual std::vector<Bytes> take_changed() const = 0;

    void put(Bytes key, Bytes value) {
        StorageBatch b;
        b.put(std::move(key), std::move(value));
        apply(b);
    }
    void erase(Bytes key) {
        StorageBatch b;
        b.erase(std::move(key));
        apply(b);
    }
};

// The in-memory map behind a reader-writer lock; values are wiped when overwritten or dropped.
class MemoryStorage final : public Storage {
  public:
    MemoryStorage() = default;
    ~MemoryStorage() override;
    MemoryStorage(const MemoryStorage&) = delete;
    MemoryStorage& operator=(const MemoryStorage&) = delete;

    std::optional<Bytes> get(ByteView key) const override;
    bool view(ByteView key, const std::function<void(ByteView value)>& f) const override;
    void apply(const StorageBatch& batch) override;
    std::vector<Bytes> keys_with_prefix(ByteView prefix) const override;
    void scan(ByteView prefix, const std::function<void(ByteView key, ByteView value)>& f) const override;
    std::map<Bytes, Bytes> entries() const override;
    void replace(std::map<Bytes, Bytes> entries) override;
    std::vector<Bytes> take_changed() const override;

  private:
    mutable std::shared_mutex mu_;
    std::map<Bytes, Bytes, std::less<>> map_;
    // Bookkeeping of the saver, not part of the map: taken through a const storage too.
    mutable std::set<Bytes> changed_;
};

// ---- records kept by the engine outside groups ----

// Signature key pairs, by public key.
void store_signature_key(Storage& s, const SignatureKeyPair& kp);
Result<SignatureKeyPair> load_signature_key(const Storage& s, const CipherSuite& suite, ByteView public_key);

// The private keys of a key package not yet used, by its KeyPackageRef.
void store_key_package(Storage& s, const CipherSuite& suite, const KeyPackageBundle& b);
Result<KeyPackageBundle> load_key_package(const Storage& s, ByteView ref);
void delete_key_package(Storage& s, ByteView ref);

// Key layout; group records live under group_prefix(group id).
Bytes signature_key_storage_key(ByteView public_key);
Bytes key_package_storage_key(ByteView ref);
Bytes group_prefix(ByteView group_id);

}  // namespace wexa_mls
