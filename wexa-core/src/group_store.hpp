// How a group lives in the device's storage, under the engine's prefix for its id: the current state
// and its secret tree (written separately, as the tree changes with every message), the staged
// successor of an own commit, and the past epochs kept for late messages.
#pragma once

#include <optional>
#include <vector>

#include "wexa-core/src/error.hpp"
#include "wexa-mls/src/group.hpp"
#include "wexa-mls/src/storage.hpp"

namespace wexa_core::group_store {

bool exists(const wexa_mls::Storage& s, wexa_base::ByteView group_id);
bool has_pending(const wexa_mls::Storage& s, wexa_base::ByteView group_id);

// Absent: nullopt. Unreadable: Mls.
Result<std::optional<wexa_mls::Group>> load(const wexa_mls::Storage& s, wexa_base::ByteView group_id);
Result<std::optional<wexa_mls::Group>> load_pending(const wexa_mls::Storage& s, wexa_base::ByteView group_id);
Result<std::vector<wexa_mls::PastEpoch>> load_past(const wexa_mls::Storage& s, wexa_base::ByteView group_id);

// Writes collected into one batch so a change of epoch replaces the old state in one step.
class Writes {
  public:
    explicit Writes(wexa_base::ByteView group_id) : id_(group_id.begin(), group_id.end()) {}
    void current(const wexa_mls::Group& g);
    // Only the secret tree, which is all an application message changes.
    void secret_tree(const wexa_mls::Group& g);
    void pending(const wexa_mls::Group& g);
    void drop_pending();
    void past(const std::vector<wexa_mls::PastEpoch>& epochs);
    void apply(wexa_mls::Storage& s) { s.apply(batch_); }

  private:
    wexa_base::Bytes id_;
    wexa_mls::StorageBatch batch_;
};

// Erases every record of the group.
void erase(wexa_mls::Storage& s, wexa_base::ByteView group_id);

}  // namespace wexa_core::group_store
