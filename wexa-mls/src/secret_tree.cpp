#include "wexa-mls/src/secret_tree.hpp"

#include <algorithm>

namespace wexa_mls {

namespace tm = tree_math;

namespace {

Secret expand(const CipherSuite& suite, ByteView secret, std::string_view label, std::string_view context) {
    auto r = suite.expand_with_label(secret, label, wexa_base::as_bytes(context), suite.hash_size());
    return std::move(r).value();  // hash-length outputs cannot fail
}

LeafRatchets leaf_ratchets(const CipherSuite& suite, ByteView leaf_secret) {
    LeafRatchets r;
    r.handshake.secret = expand(suite, leaf_secret, "handshake", "");
    r.application.secret = expand(suite, leaf_secret, "application", "");
    return r;
}

KeyNonce key_nonce(const CipherSuite& suite, ByteView ratchet_secret, std::uint32_t generation) {
    return KeyNonce{generation,
                    suite.derive_tree_secret(ratchet_secret, "key", generation, suite.aead_key_size()),
                    suite.derive_tree_secret(ratchet_secret, "nonce", generation, suite.aead_nonce_size())};
}

SenderRatchet& pick(LeafRatchets& r, RatchetType t) {
    return t == RatchetType::Handshake ? r.handshake : r.application;
}

}  // namespace

namespace {

template <class V>
auto find_entry(V& entries, std::uint32_t index) {
    auto it = std::lower_bound(entries.begin(), entries.end(), index,
                               [](const auto& e, std::uint32_t i) { return e.first < i; });
    return it != entries.end() && it->first == index ? it : entries.end();
}

template <class V, class T>
void set_entry(V& entries, std::uint32_t index, T value) {
    auto it = std::lower_bound(entries.begin(), entries.end(), index,
                               [](const auto& e, std::uint32_t i) { return e.first < i; });
    if (it != entries.end() && it->first == index)
        it->second = std::move(value);
    else
        entries.emplace(it, index, std::move(value));
}

// The leaf's node followed by its direct path.
std::vector<tm::NodeIndex> leaf_and_path(tm::LeafIndex leaf, std::uint32_t leaf_count) {
    tm::NodeIndex target = tm::leaf_node(leaf);
    std::vector<tm::NodeIndex> path{target};
    for (tm::NodeIndex p : tm::direct_path(target, leaf_count)) path.push_back(p);
    return path;
}

struct NodeEntry {
    std::uint32_t index = 0;
    Secret secret;
    WEXA_TLS_FIELDS(index, secret)
};
struct LeafEntry {
    std::uint32_t index = 0;
    LeafRatchets ratchets;
    WEXA_TLS_FIELDS(index, ratchets)
};

}  // namespace

SecretTree::SecretTree(const CipherSuite& /*suite*/, ByteView encryption_secret, std::uint32_t leaf_count)
    : leaf_count_(leaf_count) {
    nodes_.emplace_back(tm::root(leaf_count), Secret(encryption_secret));
}

const Secret* SecretTree::node(tm::NodeIndex x) const {
    auto it = find_entry(nodes_, x);
    return it == nodes_.end() ? nullptr : &it->second;
}

LeafRatchets* SecretTree::leaf(tm::LeafIndex i) {
    auto it = find_entry(leaves_, i);
    return it == leaves_.end() ? nullptr : &it->second;
}

const LeafRatchets* SecretTree::leaf(tm::LeafIndex i) const {
    auto it = find_entry(leaves_, i);
    return it == leaves_.end() ? nullptr : &it->second;
}

Result<LeafRatchets> SecretTree::ratchets(const CipherSuite& suite, tm::LeafIndex leaf_index) const {
    if (leaf_index >= leaf_count()) return fail(Errc::Invalid, "secret tree: leaf out of range");
    if (const LeafRatchets* r = leaf(leaf_index)) return *r;
    // Nearest ancestor whose secret is still stored.
    std::vector<tm::NodeIndex> path = leaf_and_path(leaf_index, leaf_count());
    std::size_t k = 0;
    while (k < path.size() && !node(path[k])) ++k;
    if (k == path.size()) return fail(Errc::State, "secret tree: leaf secret already deleted");
    Secret s = *node(path[k]);
    for (std::size_t j = k; j > 0; --j) {
        bool left = path[j - 1] < path[j];
        s = expand(suite, s, "tree", left ? "left" : "right");
    }
    return leaf_ratchets(suite, s);
}

Status SecretTree::materialise(const CipherSuite& suite, tm::LeafIndex leaf_index) {
    if (leaf_index >= leaf_count()) return fail(Errc::Invalid, "secret tree: leaf out of range");
    if (leaf(leaf_index)) return {};
    std::vector<tm::NodeIndex> path = leaf_and_path(leaf_index, leaf_count());
    std::size_t k = 0;
    while (k < path.size() && !node(path[k])) ++k;
    if (k == path.size()) return fail(Errc::State, "secret tree: leaf secret already deleted");
    // Walk down, keeping each sibling's secret and deleting what was consumed.
    auto it = find_entry(nodes_, path[k]);
    Secret s = std::move(it->second);
    nodes_.erase(it);
    for (std::size_t j = k; j > 0; --j) {
        tm::NodeIndex x = path[j];
        bool left = path[j - 1] < x;
        Secret down = expand(suite, s, "tree", left ? "left" : "right");
        set_entry(nodes_, left ? tm::right(x) : tm::left(x),
                  expand(suite, s, "tree", left ? "right" : "left"));
        s = std::move(down);
    }
    set_entry(leaves_, leaf_index, leaf_ratchets(suite, s));
    return {};
}

Result<KeyNonce> SecretTree::next_for_sending(const CipherSuite& suite, tm::LeafIndex leaf_index,
                                              RatchetType type) {
    WEXA_TRY_VOID(materialise(suite, leaf_index));
    SenderRatchet& r = pick(*leaf(leaf_index), type);
    if (r.next_generation == UINT32_MAX) return fail(Errc::Limit, "sender ratchet exhausted");
    KeyNonce kn = key_nonce(suite, r.secret, r.next_generation);
    r.secret = suite.derive_tree_secret(r.secret, "secret", r.next_generation, suite.hash_size());
    ++r.next_generation;
    return kn;
}

Result<KeyNonce> SecretTree::key_for(const CipherSuite& suite, tm::LeafIndex leaf_index, RatchetType type,
                                     std::uint32_t generation, const RatchetLimits& limits) const {
    std::optional<LeafRatchets> derived;
    const LeafRatchets* lr = leaf(leaf_index);
    if (!lr) {
        WEXA_TRY(derived, ratchets(suite, leaf_index));
        lr = &*derived;
    }
    const SenderRatchet& r = type == RatchetType::Handshake ? lr->handshake : lr->application;
    if (generation < r.next_generation) {
        for (const auto& kn : r.kept)
            if (kn.generation == generation) return kn;
        return fail(Errc::State, "generation too old or already used");
    }
    if (generation - r.next_generation > limits.max_forward)
        return fail(Errc::Limit, "generation too far ahead");
    if (generation == r.next_generation) return key_nonce(suite, r.secret, generation);
    Secret s = r.secret;
    for (std::uint32_t g = r.next_generation; g < generation; ++g)
        s = suite.derive_tree_secret(s, "secret", g, suite.hash_size());
    return key_nonce(suite, s, generation);
}

Status SecretTree::consume(const CipherSuite& suite, tm::LeafIndex leaf_index, RatchetType type,
                           std::uint32_t generation, const RatchetLimits& limits) {
    WEXA_TRY_VOID(materialise(suite, leaf_index));
    SenderRatchet& r = pick(*leaf(leaf_index), type);
    if (generation < r.next_generation) {
        auto it = std::find_if(r.kept.begin(), r.kept.end(),
                               [&](const KeyNonce& kn) { return kn.generation == generation; });
        if (it == r.kept.end()) return fail(Errc::State, "generation too old or already used");
        r.kept.erase(it);
        return {};
    }
    if (generation - r.next_generation > limits.max_forward)
        return fail(Errc::Limit, "generation too far ahead");
    if (generation == UINT32_MAX) return fail(Errc::Limit, "sender ratchet exhausted");
    for (std::uint32_t g = r.next_generation; g <= generation; ++g) {
        // Only the last `tolerance` skipped generations are worth keeping.
        if (g < generation && generation - g <= limits.tolerance)
            r.kept.push_back(key_nonce(suite, r.secret, g));
        r.secret = suite.derive_tree_secret(r.secret, "secret", g, suite.hash_size());
    }
    r.next_generation = generation + 1;
    std::erase_if(r.kept, [&](const KeyNonce& kn) { return generation - kn.generation > limits.tolerance; });
    return {};
}

void SecretTree::tls_write(tls::Writer& w) const {
    w.u32(leaf_count_);
    w.vec([&](tls::Writer& inner) {
        for (const auto& [x, s] : nodes_) {
            inner.u32(x);
            inner.opaque(s);
        }
    });
    w.vec([&](tls::Writer& inner) {
        for (const auto& [i, r] : leaves_) {
            inner.u32(i);
            tls::write(inner, r);
        }
    });
}

bool SecretTree::tls_read(tls::Reader& r) {
    std::vector<NodeEntry> nodes;
    std::vector<LeafEntry> leaves;
    if (!r.u32(leaf_count_) || !tls::read(r, nodes) || !tls::read(r, leaves)) return false;
    if (leaf_count_ > (std::uint32_t{1} << 30)) return r.fail("secret tree: too many leaves");
    const std::uint32_t width = tm::node_width(leaf_count_);
    nodes_.clear();
    leaves_.clear();
    nodes_.reserve(nodes.size());
    leaves_.reserve(leaves.size());
    for (auto& n : nodes) {
        if (n.index >= width || (!nodes_.empty() && nodes_.back().first >= n.index))
            return r.fail("secret tree: inconsistent node");
        nodes_.emplace_back(n.index, std::move(n.secret));
    }
    for (auto& l : leaves) {
        if (l.index >= leaf_count_ || (!leaves_.empty() && leaves_.back().first >= l.index))
            return r.fail("secret tree: inconsistent leaf");
        leaves_.emplace_back(l.index, std::move(l.ratchets));
    }
    return true;
}

SenderDataKey sender_data_key(const CipherSuite& suite, ByteView sender_data_secret, ByteView ciphertext) {
    ByteView sample = ciphertext.first(std::min(ciphertext.size(), suite.hash_size()));
    return SenderDataKey{
        std::move(suite.expand_with_label(sender_data_secret, "key", sample, suite.aead_key_size())).value(),
        std::move(suite.expand_with_label(sender_data_secret, "nonce", sample, suite.aead_nonce_size()))
            .value()};
}

}  // namespace wexa_mls
