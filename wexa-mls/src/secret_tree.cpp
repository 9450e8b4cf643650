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

SecretTree::SecretTree(const CipherSuite& /*suite*/, ByteView encryption_secret, std::uint32_t leaf_count) {
    nodes_.resize(tm::node_width(leaf_count));
    leaves_.resize(leaf_count);
    nodes_[tm::root(leaf_count)] = Secret(encryption_secret);
}

Result<LeafRatchets> SecretTree::ratchets(const CipherSuite& suite, tm::LeafIndex leaf) const {
    if (leaf >= leaf_count()) return fail(Errc::Invalid, "secret tree: leaf out of range");
    if (leaves_[leaf]) return *leaves_[leaf];
    // Nearest ancestor whose secret is still stored.
    tm::NodeIndex target = tm::leaf_node(leaf);
    std::vector<tm::NodeIndex> path{target};
    for (tm::NodeIndex p : tm::direct_path(target, leaf_count())) path.push_back(p);
    std::size_t k = 0;
    while (k < path.size() && !nodes_[path[k]]) ++k;
    if (k == path.size()) return fail(Errc::State, "secret tree: leaf secret already deleted");
    Secret s = *nodes_[path[k]];
    for (std::size_t j = k; j > 0; --j) {
        bool left = path[j - 1] < path[j];
        s = expand(suite, s, "tree", left ? "left" : "right");
    }
    return leaf_ratchets(suite, s);
}

Status SecretTree::materialise(const CipherSuite& suite, tm::LeafIndex leaf) {
    if (leaf >= leaf_count()) return fail(Errc::Invalid, "secret tree: leaf out of range");
    if (leaves_[leaf]) return {};
    tm::NodeIndex target = tm::leaf_node(leaf);
    std::vector<tm::NodeIndex> path{target};
    for (tm::NodeIndex p : tm::direct_path(target, leaf_count())) path.push_back(p);
    std::size_t k = 0;
    while (k < path.size() && !nodes_[path[k]]) ++k;
    if (k == path.size()) return fail(Errc::State, "secret tree: leaf secret already deleted");
    // Walk down, keeping each sibling's secret and deleting what was consumed.
    for (std::size_t j = k; j > 0; --j) {
        tm::NodeIndex x = path[j];
        Secret s = std::move(*nodes_[x]);
        nodes_[x].reset();
        nodes_[tm::left(x)] = expand(suite, s, "tree", "left");
        nodes_[tm::right(x)] = expand(suite, s, "tree", "right");
    }
    leaves_[leaf] = leaf_ratchets(suite, *nodes_[target]);
    nodes_[target].reset();
    return {};
}

Result<KeyNonce> SecretTree::next_for_sending(const CipherSuite& suite, tm::LeafIndex leaf,
                                              RatchetType type) {
    WEXA_TRY_VOID(materialise(suite, leaf));
    SenderRatchet& r = pick(*leaves_[leaf], type);
    if (r.next_generation == UINT32_MAX) return fail(Errc::Limit, "sender ratchet exhausted");
    KeyNonce kn = key_nonce(suite, r.secret, r.next_generation);
    r.secret = suite.derive_tree_secret(r.secret, "secret", r.next_generation, suite.hash_size());
    ++r.next_generation;
    return kn;
}

Result<KeyNonce> SecretTree::key_for(const CipherSuite& suite, tm::LeafIndex leaf, RatchetType type,
                                     std::uint32_t generation, const RatchetLimits& limits) const {
    WEXA_TRY(LeafRatchets lr, ratchets(suite, leaf));
    const SenderRatchet& r = pick(lr, type);
    if (generation < r.next_generation) {
        for (const auto& kn : r.kept)
            if (kn.generation == generation) return kn;
        return fail(Errc::State, "generation too old or already used");
    }
    if (generation - r.next_generation > limits.max_forward)
        return fail(Errc::Limit, "generation too far ahead");
    Secret s = r.secret;
    for (std::uint32_t g = r.next_generation; g < generation; ++g)
        s = suite.derive_tree_secret(s, "secret", g, suite.hash_size());
    return key_nonce(suite, s, generation);
}

Status SecretTree::consume(const CipherSuite& suite, tm::LeafIndex leaf, RatchetType type,
                           std::uint32_t generation, const RatchetLimits& limits) {
    WEXA_TRY_VOID(materialise(suite, leaf));
    SenderRatchet& r = pick(*leaves_[leaf], type);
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
    tls::write(w, nodes_);
    tls::write(w, leaves_);
}

bool SecretTree::tls_read(tls::Reader& r) {
    if (!tls::read(r, nodes_) || !tls::read(r, leaves_)) return false;
    if (nodes_.size() != tm::node_width(static_cast<std::uint32_t>(leaves_.size())))
        return r.fail("secret tree: inconsistent size");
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
