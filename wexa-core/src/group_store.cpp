/*
 * Maps one group to a set of storage records and back. Loading decodes the state and the secret
 * tree at once, and hands the group callbacks that fetch tree nodes, hashes and the current
 * epoch's secret entries later, straight from storage. Changes go the other way through Writes,
 * which gathers puts and erases in a batch and leaves storage alone until apply. Its methods that
 * look into storage therefore see the records as they were before the batch, not what the batch
 * already holds.
 */
#include "wexa-core/src/group_store.hpp"

#include <algorithm>

namespace wexa_core::group_store {
namespace {

// The values index kNames in key(), so both lists must keep the same order. Names that end in a
// slash are prefixes of many records, the others are whole keys. The slash also keeps a scan for
// "secret/" from matching "secret-tree".
enum class Record {
    State,
    SecretTree,
    Nodes,
    Hashes,
    PendingState,
    PendingSecretTree,
    PendingNodes,
    PendingHashes,
    Past,
    Secrets,
    PastEpochs
};

wexa_base::Bytes key(wexa_base::ByteView id, Record r) {
    static constexpr std::string_view kNames[] = {
        "state",         "secret-tree",       "node/", "tree-hash", "pending-state", "pending-secret-tree",
        "pending-node/", "pending-tree-hash", "past",  "secret/",   "past-epoch/"};
    wexa_base::Bytes k = wexa_mls::group_prefix(id);
    wexa_base::append(k, kNames[static_cast<int>(r)]);
    return k;
}

// Big-endian, so that a group's nodes sort in tree order.
wexa_base::Bytes node_key(wexa_base::ByteView nodes_prefix, wexa_mls::NodeIndex x) {
    wexa_base::Bytes k(nodes_prefix.begin(), nodes_prefix.end());
    // Node 258 ends its key with the bytes 0, 0, 1, 2.
    for (int shift = 24; shift >= 0; shift -= 8) k.push_back(static_cast<std::uint8_t>(x >> shift));
    return k;
}

// The big-endian number of `width` bytes that ends a key under `prefix`; nullopt for any other key.
std::optional<std::uint64_t> number_after(wexa_base::ByteView prefix, wexa_base::ByteView k,
                                          std::size_t width) {
    // The exact length is required, so a longer or shorter key under the same prefix is never read
    // as a number. With width 4 the tail 0, 0, 1, 2 gives (1 << 8) | 2 = 258. A width above 8
    // would shift the leading bytes out of the result.
    if (k.size() != prefix.size() + width) return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t i = prefix.size(); i < k.size(); ++i) n = (n << 8) | k[i];
    return n;
}

// Every node record under the prefix, handed on with its index.
void scan_nodes(const wexa_mls::Storage& s, const wexa_base::Bytes& prefix,
                const std::function<void(wexa_mls::NodeIndex, wexa_base::ByteView)>& f) {
    s.scan(prefix, [&](wexa_base::ByteView k, wexa_base::ByteView v) {
        if (auto x = number_after(prefix, k, 4)) f(static_cast<wexa_mls::NodeIndex>(*x), v);
    });
}

// The current epoch's secret tree entries, one a record: the epoch (big-endian, so an epoch's entries
// sort together), then the kind and the index.
wexa_base::Bytes secrets_prefix(wexa_base::ByteView id, std::uint64_t epoch) {
    wexa_base::Bytes k = key(id, Record::Secrets);
    wexa_base::put_u64be(k, epoch);
    return k;
}

// The key is the epoch's prefix, one byte of kind and four bytes of index, high byte first. The
// scan in secret_store takes it apart by these positions, so the two must change together.
wexa_base::Bytes secret_key(const wexa_base::Bytes& prefix, wexa_mls::SecretKind kind, std::uint32_t index) {
    wexa_base::Bytes k = prefix;
    k.push_back(static_cast<std::uint8_t>(kind));
    for (int shift = 24; shift >= 0; shift -= 8) k.push_back(static_cast<std::uint8_t>(index >> shift));
    return k;
}

// Both callbacks keep a pointer to the storage and their own copy of the epoch's prefix, so they
// reach only entries of that epoch and need the storage to stay alive.
wexa_mls::StoredSecrets secret_store(const wexa_mls::Storage& s, wexa_base::ByteView id,
                                     std::uint64_t epoch) {
    wexa_mls::SecretReader read = [storage = &s, prefix = secrets_prefix(id, epoch)](
                                      wexa_mls::SecretKind kind, std::uint32_t index) {
        return storage->get(secret_key(prefix, kind, index));
    };
    wexa_mls::SecretScan scan = [storage = &s, prefix = secrets_prefix(id, epoch)](const auto& f) {
        storage->scan(prefix, [&](wexa_base::ByteView k, wexa_base::ByteView v) {
            // Kind and index make five bytes after the prefix. A key of another length or with a
            // kind above 1 is passed over before its byte is cast to SecretKind.
            if (k.size() != prefix.size() + 5 || k[prefix.size()] > 1) return;
            std::uint32_t index = 0;
            for (std::size_t i = prefix.size() + 1; i < k.size(); ++i) index = (index << 8) | k[i];
            f(static_cast<wexa_mls::SecretKind>(k[prefix.size()]), index, v);
        });
    };
    return {std::move(read), std::move(scan)};
}

// Both records present give a group, both absent give nullopt, and one without the other is an
// error, since neither can be used alone.
Result<std::optional<wexa_mls::Group>> decode_group(const wexa_mls::Storage& s, wexa_base::ByteView id,
                                                    Record state, Record secret_tree,
                                                    wexa_mls::StoredNodes nodes) {
    // Copied out first, because the decoder needs it while the state is being viewed in place.
    auto tr = s.get(key(id, secret_tree));
    // The state, the bigger record, is decoded where it lies.
    std::optional<wexa_mls::Result<wexa_mls::Group>> g;
    const bool have_state = s.view(key(id, state), [&](wexa_base::ByteView st) {
        if (tr) g = wexa_mls::Group::decode_state_without_tree(st, *tr, std::move(nodes));
    });
    // Wiped ahead of the returns below, so the copied secrets are cleared on the error paths too.
    if (tr) wexa_crypto::wipe(*tr);
    if (!have_state && !tr) return std::optional<wexa_mls::Group>{};
    if (!have_state || !tr) return wexa_base::fail(Error::Mls{"group state incomplete in storage"});
    if (!g->ok()) return wexa_base::fail(mls(g->error()));
    // Only the current epoch keeps secret entries in records of their own; a staged successor's
    // secret tree lies whole in one record. The epoch comes from the state just decoded and
    // selects which entries the group can see.
    if (state == Record::State) (*g)->attach_secret_store(secret_store(s, id, (*g)->epoch()));
    return std::optional<wexa_mls::Group>(std::move(*g).value());
}

// The key is built now, but the record is read each time the group calls the reader.
wexa_mls::HashReader hash_reader(const wexa_mls::Storage& s, wexa_base::ByteView id, Record r) {
    return [storage = &s, k = key(id, r)]() { return storage->get(k); };
}

// The packed tree hashes of a group whose tree is in memory; empty when they cannot be had.
wexa_base::Bytes packed_hashes(const wexa_mls::Group& g) {
    auto suite = wexa_mls::CipherSuite::get(g.context().cipher_suite);
    if (!suite.ok()) return {};
    return g.tree().packed_hashes(*suite);
}

// The nodes of `g` that differ from `base` (all without it), and the hashes that go with them.
void write_nodes(wexa_mls::StorageBatch& batch, wexa_base::ByteView id, const wexa_mls::Group& g,
                 const wexa_mls::Group* base, Record nodes_record, Record hashes_record) {
    const wexa_base::Bytes prefix = key(id, nodes_record);
    const auto& nodes = g.tree().nodes();
    const std::vector<std::optional<wexa_mls::Node>>* old = base ? &base->tree().nodes() : nullptr;
    for (wexa_mls::NodeIndex x = 0; x < nodes.size(); ++x) {
        // An index past the end of the old tree counts as changed: going from 3 nodes to 7, nodes
        // 3 to 6 are written whatever they hold. A blank node is written as well, as an empty
        // optional, so that it replaces the record of the node that was there. Records beyond a
        // tree that shrank are left to the callers.
        if (old && x < old->size() && (*old)[x] == nodes[x]) continue;
        batch.put(node_key(prefix, x), wexa_mls::encode(nodes[x]));
    }
    // The hashes always go with the nodes they were computed from.
    wexa_base::Bytes hashes = packed_hashes(g);
    // Without the erase, the hashes of the previous tree would stay beside the new nodes.
    if (hashes.empty())
        batch.erase(key(id, hashes_record));
    else
        batch.put(key(id, hashes_record), std::move(hashes));
}

// A past epoch, one a record under its number (big-endian, so they sort oldest first).
wexa_base::Bytes past_epoch_key(wexa_base::ByteView id, std::uint64_t epoch) {
    wexa_base::Bytes k = key(id, Record::PastEpochs);
    wexa_base::put_u64be(k, epoch);
    return k;
}

// The past epochs as a landed writer stored them: all in one record.
Result<std::vector<wexa_mls::PastEpoch>> load_landed_past(const wexa_mls::Storage& s,
                                                          wexa_base::ByteView id) {
    // No such record is the ordinary case and gives an empty list, not an error.
    auto v = s.get(key(id, Record::Past));
    if (!v) return std::vector<wexa_mls::PastEpoch>{};
    auto past = wexa_mls::decode<std::vector<wexa_mls::PastEpoch>>(*v);
    wexa_crypto::wipe(*v);
    if (!past.ok()) return wexa_base::fail(mls(past.error()));
    return std::move(past).value();
}

}  // namespace

// Looks only for the state record and decodes nothing, so load can still fail for a group that
// exists.
bool exists(const wexa_mls::Storage& s, wexa_base::ByteView group_id) {
    return s.view(key(group_id, Record::State), [](wexa_base::ByteView) {});
}

bool has_pending(const wexa_mls::Storage& s, wexa_base::ByteView group_id) {
    return s.view(key(group_id, Record::PendingState), [](wexa_base::ByteView) {});
}

Result<std::optional<wexa_mls::Group>> load(const wexa_mls::Storage& s, wexa_base::ByteView group_id) {
    const wexa_base::Bytes prefix = key(group_id, Record::Nodes);
    // The prefix is copied into the callbacks because they live on in the group after this call,
    // when the caller's id bytes may be gone.
    wexa_mls::NodeReader read = [storage = &s, prefix](wexa_mls::NodeIndex x) {
        return storage->get(node_key(prefix, x));
    };
    wexa_mls::NodeScan scan = [storage = &s, prefix](const auto& f) { scan_nodes(*storage, prefix, f); };
    return decode_group(s, group_id, Record::State, Record::SecretTree,
                        {std::move(read), std::move(scan), hash_reader(s, group_id, Record::Hashes)});
}

// The staged successor keeps only the nodes that differ from the current tree; the rest are read
// from the current records.
Result<std::optional<wexa_mls::Group>> load_pending(const wexa_mls::Storage& s,
                                                    wexa_base::ByteView group_id) {
    const wexa_base::Bytes prefix = key(group_id, Record::Nodes);
    const wexa_base::Bytes staged = key(group_id, Record::PendingNodes);
    wexa_mls::NodeReader read = [storage = &s, prefix, staged](wexa_mls::NodeIndex x) {
        // The staged record must be tried first: a changed node has a record in both places, and
        // the current one holds its old value.
        if (auto v = storage->get(node_key(staged, x))) return v;
        return storage->get(node_key(prefix, x));
    };
    wexa_mls::NodeScan scan = [storage = &s, prefix, staged](const auto& f) {
        // A node with both records is handed on twice, the successor's value last, so the order of
        // the two scans matters.
        scan_nodes(*storage, prefix, f);
        scan_nodes(*storage, staged, f);
    };
    return decode_group(s, group_id, Record::PendingState, Record::PendingSecretTree,
                        {std::move(read), std::move(scan), hash_reader(s, group_id, Record::PendingHashes)});
}

// The epoch's own record is preferred over the landed list, and the list is decoded only when
// there is no such record.
Result<std::optional<wexa_mls::PastEpoch>> load_past_epoch(const wexa_mls::Storage& s,
                                                           wexa_base::ByteView group_id,
                                                           std::uint64_t epoch) {
    if (auto v = s.get(past_epoch_key(group_id, epoch))) {
        auto past = wexa_mls::decode<wexa_mls::PastEpoch>(*v);
        wexa_crypto::wipe(*v);
        if (!past.ok()) return wexa_base::fail(mls(past.error()));
        // The number inside the record must agree with the one in its key, so a misplaced record
        // gives an error instead of another epoch's secrets.
        if (past->epoch != epoch)
            return wexa_base::fail(Error::Mls{"past epoch stored under another number"});
        return std::optional<wexa_mls::PastEpoch>(std::move(past).value());
    }
    WEXA_TRY(auto landed, load_landed_past(s, group_id));
    for (auto& p : landed)
        if (p.epoch == epoch) return std::optional<wexa_mls::PastEpoch>(std::move(p));
    return std::optional<wexa_mls::PastEpoch>{};
}

void Writes::current(wexa_mls::Group& g, const wexa_mls::Group* stored) {
    current_state(g);
    write_nodes(batch_, id_, g, stored, Record::Nodes, Record::Hashes);
    if (stored) {
        const wexa_base::Bytes prefix = key(id_, Record::Nodes);
        // When the tree shrinks from 7 nodes to 3, the records of nodes 3 to 6 go; left in place,
        // a later scan would still hand them on.
        for (auto x = g.tree().node_count(); x < stored->node_count(); ++x) batch_.erase(node_key(prefix, x));
    }
}

void Writes::current_state(wexa_mls::Group& g) {
    batch_.put(key(id_, Record::State), g.encode_state_without_tree());
    secret_tree(g);
}

void Writes::secret_tree(wexa_mls::Group& g) {
    // Taking the writes clears them from the group, so if this batch is never applied, storage
    // stays behind the group in memory and a later call does not make up for it.
    wexa_mls::SecretTreeWrites writes = g.take_secret_tree_writes();
    if (writes.head) batch_.put(key(id_, Record::SecretTree), std::move(*writes.head));
    // The group's own epoch goes into the keys, the same prefix decode_group gives to secret_store
    // when the group is loaded again.
    const wexa_base::Bytes prefix = secrets_prefix(id_, g.epoch());
    for (auto& e : writes.entries) {
        if (e.value)
            batch_.put(secret_key(prefix, e.kind, e.index), std::move(*e.value));
        else
            batch_.erase(secret_key(prefix, e.kind, e.index));
    }
}

// Works on the entries found in storage now. With epoch 5 kept, those of epoch 4 are erased, while
// entries of epoch 5 put into the same batch are untouched.
void Writes::drop_secrets(const wexa_mls::Storage& s, std::uint64_t kept_epoch) {
    const wexa_base::Bytes all = key(id_, Record::Secrets);
    const wexa_base::Bytes kept = secrets_prefix(id_, kept_epoch);
    for (auto& k : s.keys_with_prefix(all))
        if (k.size() < kept.size() || !std::equal(kept.begin(), kept.end(), k.begin()))
            batch_.erase(std::move(k));
}

void Writes::pending(const wexa_mls::Group& g, const wexa_mls::Group& current) {
    batch_.put(key(id_, Record::PendingState), g.encode_state_without_tree());
    // Stored whole instead of entry by entry, so that promote_pending can carry it over as a
    // single record.
    batch_.put(key(id_, Record::PendingSecretTree), g.encode_secret_tree());
    // Against an undecoded current tree every node is staged, which reads back the same.
    write_nodes(batch_, id_, g, current.tree_decoded() ? &current : nullptr, Record::PendingNodes,
                Record::PendingHashes);
}

void Writes::drop_pending(const wexa_mls::Storage& s) {
    batch_.erase(key(id_, Record::PendingState));
    batch_.erase(key(id_, Record::PendingSecretTree));
    batch_.erase(key(id_, Record::PendingHashes));
    for (auto& k : s.keys_with_prefix(key(id_, Record::PendingNodes))) batch_.erase(std::move(k));
}

// Needs a staged successor in storage: a missing source record erases its target, which would take
// the current state with it. The secret entries of the old epoch are not touched here;
// drop_secrets removes them.
void Writes::promote_pending(const wexa_mls::Storage& s, std::uint32_t current_nodes,
                             std::uint32_t pending_nodes) {
    auto move = [&](Record from, Record to) {
        if (auto v = s.get(key(id_, from)))
            batch_.put(key(id_, to), std::move(*v));
        else
            batch_.erase(key(id_, to));
    };
    move(Record::PendingState, Record::State);
    move(Record::PendingSecretTree, Record::SecretTree);
    // The successor may have been staged without hashes. The erase in move then removes the old
    // tree's hashes, which would not fit the new nodes.
    move(Record::PendingHashes, Record::Hashes);
    const wexa_base::Bytes prefix = key(id_, Record::Nodes);
    // Nodes that were not staged are equal in both trees, so their current records already serve
    // the successor.
    scan_nodes(s, key(id_, Record::PendingNodes), [&](wexa_mls::NodeIndex x, wexa_base::ByteView v) {
        batch_.put(node_key(prefix, x), wexa_base::Bytes(v.begin(), v.end()));
    });
    // Runs only when the tree shrank. Staged nodes all have indices below pending_nodes, so none
    // of the records just put is erased.
    for (auto x = pending_nodes; x < current_nodes; ++x) batch_.erase(node_key(prefix, x));
    drop_pending(s);
}

// Returns every epoch of the list, also those it does not write, so that add_past can count them
// against its limit.
Result<std::vector<std::uint64_t>> Writes::migrate_landed_past(const wexa_mls::Storage& s,
                                                               std::uint64_t written) {
    // The list a landed writer kept in one record becomes one record an epoch; an epoch that already
    // has its own record (a late message read since) keeps it.
    WEXA_TRY(auto landed, load_landed_past(s, id_));
    std::vector<std::uint64_t> epochs;
    for (const auto& p : landed) {
        epochs.push_back(p.epoch);
        // The caller puts the record of `written` itself with newer content, so the list's copy is
        // not wanted.
        if (p.epoch == written || s.view(past_epoch_key(id_, p.epoch), [](wexa_base::ByteView) {})) continue;
        batch_.put(past_epoch_key(id_, p.epoch), wexa_mls::encode(p));
    }
    if (!landed.empty()) batch_.erase(key(id_, Record::Past));
    return epochs;
}

Status Writes::add_past(const wexa_mls::Storage& s, const wexa_mls::PastEpoch& epoch, std::size_t keep) {
    // The migrated epochs are taken from the returned list because their new records are only in
    // the batch, where the key scan below cannot find them.
    WEXA_TRY(auto kept, migrate_landed_past(s, epoch.epoch));
    const wexa_base::Bytes prefix = key(id_, Record::PastEpochs);
    for (const auto& k : s.keys_with_prefix(prefix))
        if (auto e = number_after(prefix, k, 8)) kept.push_back(*e);
    batch_.put(past_epoch_key(id_, epoch.epoch), wexa_mls::encode(epoch));
    kept.push_back(epoch.epoch);
    // Only the newest `keep` stay.
    std::sort(kept.begin(), kept.end());
    // An epoch can come from both the list and its own record. Counted twice, it would push a
    // different epoch out too early.
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    // With keep 2 and epochs 3, 4, 5, 6, the loop erases 3 and 4 and stops at i = 2. Adding keep
    // to i, rather than subtracting it from the size, avoids unsigned wraparound when fewer than
    // `keep` epochs exist. These erases must come after the migration's puts, since an epoch just
    // migrated may be among those dropped.
    for (std::size_t i = 0; i + keep < kept.size(); ++i) batch_.erase(past_epoch_key(id_, kept[i]));
    return {};
}

Status Writes::past_epoch(const wexa_mls::Storage& s, const wexa_mls::PastEpoch& epoch) {
    // The list is split up here too, so the old ratchets of this epoch do not remain in it beside
    // the new record. Unlike add_past, this drops no older epoch.
    WEXA_TRY_VOID(migrate_landed_past(s, epoch.epoch));
    batch_.put(past_epoch_key(id_, epoch.epoch), wexa_mls::encode(epoch));
    return {};
}

// Takes effect at once through a batch of its own. Every key begins with the group's prefix, so
// staged and past records go along with the current ones.
void erase(wexa_mls::Storage& s, wexa_base::ByteView group_id) {
    wexa_mls::StorageBatch b;
    for (auto& k : s.keys_with_prefix(wexa_mls::group_prefix(group_id))) b.erase(std::move(k));
    s.apply(b);
}

}  // namespace wexa_core::group_store
