// How a group lives in the device's storage, under the engine's prefix for its id: the current state
// without its trees; its secret tree one node secret or sender's ratchets a record (a message reads and
// writes only its sender's); its ratchet tree one node a record (a message reads only its sender's
// leaf; a commit rewrites only the nodes it changed) with every node's tree hash beside it (so a commit
// hashes only what it changed); the staged successor of an own commit as the nodes where it differs;
// and the past epochs kept for late messages, one a record, each written once when it becomes past and
// read only when a message of its epoch arrives. (A landed writer kept them all in one record, which is
// still read and becomes one record an epoch with the next one added.)
#pragma once

#include <optional>
#include <vector>

#include "wexa-core/src/error.hpp"
#include "wexa-mls/src/group.hpp"
#include "wexa-mls/src/storage.hpp"

namespace wexa_core::group_store {

bool exists(const wexa_mls::Storage& s, wexa_base::ByteView group_id);
bool has_pending(const wexa_mls::Storage& s, wexa_base::ByteView group_id);

// Absent: nullopt. Unreadable: Mls. The group reads its tree nodes from `s` when it needs them, so it
// must not outlive `s`.
Result<std::optional<wexa_mls::Group>> load(const wexa_mls::Storage& s, wexa_base::ByteView group_id);
Result<std::optional<wexa_mls::Group>> load_pending(const wexa_mls::Storage& s, wexa_base::ByteView group_id);
// The kept past epoch of that number; nullopt when it is not kept.
Result<std::optional<wexa_mls::PastEpoch>> load_past_epoch(const wexa_mls::Storage& s,
                                                           wexa_base::ByteView group_id, std::uint64_t epoch);

// Writes collected into one batch so a change of epoch replaces the old state in one step.
class Writes {
  public:
    explicit Writes(wexa_base::ByteView group_id) : id_(group_id.begin(), group_id.end()) {}
    // The whole group. With `stored` (the group whose tree the records hold now), only the nodes that
    // differ from it are written.
    void current(wexa_mls::Group& g, const wexa_mls::Group* stored = nullptr);
    // The state and secret tree of a group whose ratchet tree is unchanged.
    void current_state(wexa_mls::Group& g);
    // Only the secret tree entries that changed since `g` was read or written, which is all an
    // application message changes; `g` counts them as written from now on.
    void secret_tree(wexa_mls::Group& g);
    // The secret tree entries of every epoch but `kept_epoch`: an epoch's keys go once it is over.
    void drop_secrets(const wexa_mls::Storage& s, std::uint64_t kept_epoch);
    // The staged successor of `current` (whose records hold the current tree): only the nodes that
    // differ from it are written.
    void pending(const wexa_mls::Group& g, const wexa_mls::Group& current);
    // Must be the last pending change of the batch: the pending nodes are looked up in `s` now.
    void drop_pending(const wexa_mls::Storage& s);
    // Makes the staged successor current, record by record, without decoding it; the node counts
    // are the current tree's and the successor's.
    void promote_pending(const wexa_mls::Storage& s, std::uint32_t current_nodes,
                         std::uint32_t pending_nodes);
    // An epoch that just became past, the older ones beyond the newest `keep` dropped.
    Status add_past(const wexa_mls::Storage& s, const wexa_mls::PastEpoch& epoch, std::size_t keep);
    // A kept past epoch again, after a late message moved its ratchets.
    Status past_epoch(const wexa_mls::Storage& s, const wexa_mls::PastEpoch& epoch);
    void apply(wexa_mls::Storage& s) { s.apply(batch_); }

  private:
    // Splits the landed one-record list into records (but for epoch `written`); returns its epochs.
    Result<std::vector<std::uint64_t>> migrate_landed_past(const wexa_mls::Storage& s, std::uint64_t written);

    wexa_base::Bytes id_;
    wexa_mls::StorageBatch batch_;
};

// Erases every record of the group.
void erase(wexa_mls::Storage& s, wexa_base::ByteView group_id);

}  // namespace wexa_core::group_store
