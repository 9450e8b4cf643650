#include "wexa-core/src/group_store.hpp"

namespace wexa_core::group_store {
namespace {

enum class Record { State, Tree, PendingState, PendingTree, Past };

wexa_base::Bytes key(wexa_base::ByteView id, Record r) {
    static constexpr std::string_view kNames[] = {"state", "tree", "pending-state", "pending-tree", "past"};
    wexa_base::Bytes k = wexa_mls::group_prefix(id);
    wexa_base::append(k, kNames[static_cast<int>(r)]);
    return k;
}

Result<std::optional<wexa_mls::Group>> load_pair(const wexa_mls::Storage& s, wexa_base::ByteView id,
                                                 Record state, Record tree) {
    auto st = s.get(key(id, state));
    auto tr = s.get(key(id, tree));
    if (!st && !tr) return std::optional<wexa_mls::Group>{};
    if (!st || !tr) return wexa_base::fail(Error::Mls{"group state incomplete in storage"});
    auto g = wexa_mls::Group::decode_state(*st, *tr);
    wexa_crypto::wipe(*st);
    wexa_crypto::wipe(*tr);
    if (!g.ok()) return wexa_base::fail(mls(g.error()));
    return std::optional<wexa_mls::Group>(std::move(g).value());
}

}  // namespace

bool exists(const wexa_mls::Storage& s, wexa_base::ByteView group_id) {
    return s.get(key(group_id, Record::State)).has_value();
}

bool has_pending(const wexa_mls::Storage& s, wexa_base::ByteView group_id) {
    return s.get(key(group_id, Record::PendingState)).has_value();
}

Result<std::optional<wexa_mls::Group>> load(const wexa_mls::Storage& s, wexa_base::ByteView group_id) {
    return load_pair(s, group_id, Record::State, Record::Tree);
}

Result<std::optional<wexa_mls::Group>> load_pending(const wexa_mls::Storage& s,
                                                    wexa_base::ByteView group_id) {
    return load_pair(s, group_id, Record::PendingState, Record::PendingTree);
}

Result<std::vector<wexa_mls::PastEpoch>> load_past(const wexa_mls::Storage& s, wexa_base::ByteView group_id) {
    auto v = s.get(key(group_id, Record::Past));
    if (!v) return std::vector<wexa_mls::PastEpoch>{};
    auto past = wexa_mls::decode<std::vector<wexa_mls::PastEpoch>>(*v);
    wexa_crypto::wipe(*v);
    if (!past.ok()) return wexa_base::fail(mls(past.error()));
    return std::move(past).value();
}

void Writes::current(const wexa_mls::Group& g) {
    batch_.put(key(id_, Record::State), g.encode_state());
    batch_.put(key(id_, Record::Tree), g.encode_secret_tree());
}

void Writes::secret_tree(const wexa_mls::Group& g) {
    batch_.put(key(id_, Record::Tree), g.encode_secret_tree());
}

void Writes::pending(const wexa_mls::Group& g) {
    batch_.put(key(id_, Record::PendingState), g.encode_state());
    batch_.put(key(id_, Record::PendingTree), g.encode_secret_tree());
}

void Writes::drop_pending() {
    batch_.erase(key(id_, Record::PendingState));
    batch_.erase(key(id_, Record::PendingTree));
}

void Writes::past(const std::vector<wexa_mls::PastEpoch>& epochs) {
    batch_.put(key(id_, Record::Past), wexa_mls::encode(epochs));
}

void erase(wexa_mls::Storage& s, wexa_base::ByteView group_id) {
    wexa_mls::StorageBatch b;
    for (auto& k : s.keys_with_prefix(wexa_mls::group_prefix(group_id))) b.erase(std::move(k));
    s.apply(b);
}

}  // namespace wexa_core::group_store
