#include "wexa-core/src/group_store.hpp"

namespace wexa_core::group_store {
namespace {

enum class Record { State, SecretTree, Nodes, PendingState, PendingSecretTree, PendingNodes, Past };

wexa_base::Bytes key(wexa_base::ByteView id, Record r) {
    static constexpr std::string_view kNames[] = {
        "state", "secret-tree", "node/", "pending-state", "pending-secret-tree", "pending-node/", "past"};
    wexa_base::Bytes k = wexa_mls::group_prefix(id);
    wexa_base::append(k, kNames[static_cast<int>(r)]);
    return k;
}

// Big-endian, so that a group's nodes sort in tree order.
wexa_base::Bytes node_key(wexa_base::ByteView nodes_prefix, wexa_mls::NodeIndex x) {
    wexa_base::Bytes k(nodes_prefix.begin(), nodes_prefix.end());
    for (int shift = 24; shift >= 0; shift -= 8) k.push_back(static_cast<std::uint8_t>(x >> shift));
    return k;
}

Result<std::optional<wexa_mls::Group>> load_group(const wexa_mls::Storage& s, wexa_base::ByteView id,
                                                  Record state, Record secret_tree, Record nodes) {
    auto st = s.get(key(id, state));
    auto tr = s.get(key(id, secret_tree));
    if (!st && !tr) return std::optional<wexa_mls::Group>{};
    if (!st || !tr) return wexa_base::fail(Error::Mls{"group state incomplete in storage"});
    wexa_mls::NodeReader read = [storage = &s, prefix = key(id, nodes)](wexa_mls::NodeIndex x) {
        return storage->get(node_key(prefix, x));
    };
    auto g = wexa_mls::Group::decode_state_without_tree(*st, *tr, std::move(read));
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
    return load_group(s, group_id, Record::State, Record::SecretTree, Record::Nodes);
}

Result<std::optional<wexa_mls::Group>> load_pending(const wexa_mls::Storage& s,
                                                    wexa_base::ByteView group_id) {
    return load_group(s, group_id, Record::PendingState, Record::PendingSecretTree, Record::PendingNodes);
}

Result<std::vector<wexa_mls::PastEpoch>> load_past(const wexa_mls::Storage& s, wexa_base::ByteView group_id) {
    auto v = s.get(key(group_id, Record::Past));
    if (!v) return std::vector<wexa_mls::PastEpoch>{};
    auto past = wexa_mls::decode<std::vector<wexa_mls::PastEpoch>>(*v);
    wexa_crypto::wipe(*v);
    if (!past.ok()) return wexa_base::fail(mls(past.error()));
    return std::move(past).value();
}

void Writes::current(const wexa_mls::Group& g, const wexa_mls::Group* stored) {
    current_state(g);
    const wexa_base::Bytes prefix = key(id_, Record::Nodes);
    const auto& nodes = g.tree().nodes();
    const std::vector<std::optional<wexa_mls::Node>>* old = stored ? &stored->tree().nodes() : nullptr;
    for (wexa_mls::NodeIndex x = 0; x < nodes.size(); ++x) {
        if (old && x < old->size() && (*old)[x] == nodes[x]) continue;
        batch_.put(node_key(prefix, x), wexa_mls::encode(nodes[x]));
    }
    if (old)
        for (auto x = static_cast<wexa_mls::NodeIndex>(nodes.size()); x < old->size(); ++x)
            batch_.erase(node_key(prefix, x));
}

void Writes::current_state(const wexa_mls::Group& g) {
    batch_.put(key(id_, Record::State), g.encode_state_without_tree());
    batch_.put(key(id_, Record::SecretTree), g.encode_secret_tree());
}

void Writes::secret_tree(const wexa_mls::Group& g) {
    batch_.put(key(id_, Record::SecretTree), g.encode_secret_tree());
}

void Writes::pending(const wexa_mls::Group& g) {
    batch_.put(key(id_, Record::PendingState), g.encode_state_without_tree());
    batch_.put(key(id_, Record::PendingSecretTree), g.encode_secret_tree());
    const wexa_base::Bytes prefix = key(id_, Record::PendingNodes);
    const auto& nodes = g.tree().nodes();
    for (wexa_mls::NodeIndex x = 0; x < nodes.size(); ++x)
        batch_.put(node_key(prefix, x), wexa_mls::encode(nodes[x]));
}

void Writes::drop_pending(const wexa_mls::Storage& s) {
    batch_.erase(key(id_, Record::PendingState));
    batch_.erase(key(id_, Record::PendingSecretTree));
    for (auto& k : s.keys_with_prefix(key(id_, Record::PendingNodes))) batch_.erase(std::move(k));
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
