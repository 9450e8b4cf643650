/*
 * Turns one encryption secret into the per-message keys and nonces of each leaf, dropping tree
 * secrets as they are used up. A receive goes through step, which works out the key and the later
 * ratchet state without changing any secret, and apply, which puts that state into the tree;
 * key_for stops after the first half and consume does both. Sending advances the ratchet in place.
 * The node and leaf maps are a cache over the optional store, where an empty entry means known to
 * be gone, and changes are noted by index until take_writes hands them over.
 */
#include "wexa-mls/src/secret_tree.hpp"

#include <algorithm>
#include <utility>

namespace wexa_mls {

namespace tm = tree_math;

namespace {

// Each output is one hash long, so it can serve as the input secret one level further down.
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

// Reads the ratchet secret without advancing it. Callers must derive the key and nonce of a
// generation before they overwrite that secret with the next one.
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

// The leaf's node followed by its direct path.
std::vector<tm::NodeIndex> leaf_and_path(tm::LeafIndex leaf, std::uint32_t leaf_count) {
    // Each entry after the first is the parent of the one before it, which derive_leaf relies on
    // when walking down. In a tree of four leaves, leaf 1 gives nodes 2, 1, 3.
    tm::NodeIndex target = tm::leaf_node(leaf);
    std::vector<tm::NodeIndex> path{target};
    for (tm::NodeIndex p : tm::direct_path(target, leaf_count)) path.push_back(p);
    return path;
}

// Field order must match what tls_write puts out for a node: the index, then the secret.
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

// No suite's hash is longer.
constexpr std::size_t kMaxSecret = 64;

// An empty or overlong record gives nullopt, which node() and load_all both turn into the
// unreadable mark.
std::optional<Secret> node_record(ByteView v) {
    if (v.empty() || v.size() > kMaxSecret) return std::nullopt;
    return Secret(v);
}

}  // namespace

// Only the root holds a secret at first; all others are derived from it on demand. Root and head
// are marked changed so that the first take_writes includes them.
SecretTree::SecretTree(const CipherSuite& /*suite*/, ByteView encryption_secret, std::uint32_t leaf_count)
    : leaf_count_(leaf_count), head_changed_(true) {
    const tm::NodeIndex root = tm::root(leaf_count);
    nodes_.emplace(root, Secret(encryption_secret));
    changed_nodes_.insert(root);
}

// A missing map entry means the store has not been asked yet, while an empty one means the secret
// is gone. Misses are cached too, so the store is read at most once per index. Null is returned
// for both an absent and an unreadable record, so callers need readable() to tell them apart.
const Secret* SecretTree::node(tm::NodeIndex x) const {
    auto it = nodes_.find(x);
    if (it == nodes_.end()) {
        if (!store_.read) return nullptr;
        std::optional<Secret> v;
        if (auto b = store_.read(SecretKind::Node, x)) {
            v = node_record(*b);
            // Once set, the mark stays set when later records read well.
            unreadable_ = unreadable_ || !v;
            wexa_crypto::wipe(*b);
        }
        it = nodes_.emplace(x, std::move(v)).first;
    }
    return it->second ? &*it->second : nullptr;
}

const LeafRatchets* SecretTree::leaf(tm::LeafIndex i) const {
    auto it = leaves_.find(i);
    if (it == leaves_.end()) {
        if (!store_.read) return nullptr;
        std::optional<LeafRatchets> v;
        if (auto b = store_.read(SecretKind::Leaf, i)) {
            auto r = decode<LeafRatchets>(*b);
            wexa_crypto::wipe(*b);
            if (r.ok())
                v = std::move(r).value();
            else
                unreadable_ = true;
        }
        it = leaves_.emplace(i, std::move(v)).first;
    }
    return it->second ? &*it->second : nullptr;
}

// as_const selects the const overload; without it this function would call itself forever. Casting
// the const away is sound because the object is not const here.
LeafRatchets* SecretTree::leaf(tm::LeafIndex i) {
    return const_cast<LeafRatchets*>(std::as_const(*this).leaf(i));
}

Status SecretTree::readable() const {
    if (unreadable_) return fail(Errc::Storage, "secret tree: stored entry unreadable");
    return {};
}

// Changes no secret: the outcome is in the returned step. With four leaves and only root 3 stored,
// leaf 1 has path 2, 1, 3, so k is 2. The walk saves the right child 5 and goes down to 1, then
// saves the left child 0 and goes down to 2, whose secret starts both ratchets. The step then
// names 3 as consumed and 5 and 0 as siblings.
Result<RatchetStep> SecretTree::derive_leaf(const CipherSuite& suite, tm::LeafIndex leaf_index,
                                            RatchetType type) const {
    if (leaf_index >= leaf_count()) return fail(Errc::Invalid, "secret tree: leaf out of range");
    RatchetStep out;
    out.leaf = leaf_index;
    out.type = type;
    const LeafRatchets* stored = leaf(leaf_index);
    // Must come before the null test is trusted, or a damaged leaf record would pass for a leaf
    // not derived yet.
    WEXA_TRY_VOID(readable());
    if (stored) {
        out.after = type == RatchetType::Handshake ? stored->handshake : stored->application;
        return out;
    }
    // Down from the nearest ancestor still stored, keeping each sibling's secret.
    std::vector<tm::NodeIndex> path = leaf_and_path(leaf_index, leaf_count());
    std::size_t k = 0;
    while (k < path.size() && !node(path[k])) ++k;
    WEXA_TRY_VOID(readable());
    // No secret is left anywhere from the leaf up to the root, so nothing can be derived for this
    // leaf.
    if (k == path.size()) return fail(Errc::State, "secret tree: leaf secret already deleted");
    // Set only when the leaf had no ratchets yet; apply and materialise use it to tell the two
    // cases apart.
    out.consumed = path[k];
    Secret s = *node(path[k]);
    out.siblings.reserve(k);
    for (std::size_t j = k; j > 0; --j) {
        tm::NodeIndex x = path[j];
        // In array order a left child has a lower index than its parent and a right child a higher
        // one.
        bool left = path[j - 1] < x;
        Secret down = expand(suite, s, "tree", left ? "left" : "right");
        out.siblings.emplace_back(left ? tm::right(x) : tm::left(x),
                                  expand(suite, s, "tree", left ? "right" : "left"));
        // Replaced only after both children are derived, since the sibling needs the parent's
        // secret as well.
        s = std::move(down);
    }
    LeafRatchets r = leaf_ratchets(suite, s);
    out.after = std::move(pick(r, type));
    // The other ratchet must travel along, because the leaf secret is not kept and could not
    // produce it later.
    out.other = std::move(type == RatchetType::Handshake ? r.application : r.handshake);
    return out;
}

// The ratchet type passed here makes no difference: derive_leaf returns both ratchets unadvanced
// and apply stores both. A leaf that already has ratchets is left alone.
Status SecretTree::materialise(const CipherSuite& suite, tm::LeafIndex leaf_index) {
    WEXA_TRY(RatchetStep d, derive_leaf(suite, leaf_index, RatchetType::Application));
    if (d.consumed) apply(std::move(d));
    return {};
}

Result<KeyNonce> SecretTree::next_for_sending(const CipherSuite& suite, tm::LeafIndex leaf_index,
                                              RatchetType type) {
    WEXA_TRY_VOID(materialise(suite, leaf_index));
    // The leaf cannot be null here, since materialise either found it or has just stored it.
    SenderRatchet& r = pick(*leaf(leaf_index), type);
    // Stops before the counter could wrap to 0 and repeat generations; the last one handed out is
    // UINT32_MAX - 1.
    if (r.next_generation == UINT32_MAX) return fail(Errc::Limit, "sender ratchet exhausted");
    KeyNonce kn = key_nonce(suite, r.secret, r.next_generation);
    // Overwriting the secret means the key just returned cannot be derived again from this
    // ratchet. The old generation number goes into the derivation, so the increment has to follow.
    r.secret = suite.derive_tree_secret(r.secret, "secret", r.next_generation, suite.hash_size());
    ++r.next_generation;
    changed_leaves_.insert(leaf_index);
    return kn;
}

// Works on a copy of the ratchet, so a failed or abandoned step costs nothing. With next
// generation 5, a request for 8 and a tolerance of 2, the loop drops 5, keeps 6 and 7 for late
// messages, returns 8 and leaves 9 as the next.
Result<RatchetStep> SecretTree::step(const CipherSuite& suite, tm::LeafIndex leaf_index, RatchetType type,
                                     std::uint32_t generation, const RatchetLimits& limits) const {
    WEXA_TRY(RatchetStep out, derive_leaf(suite, leaf_index, type));
    SenderRatchet& r = out.after;
    if (generation < r.next_generation) {
        // An earlier generation can only be served from the keys kept when it was skipped, because
        // the ratchet cannot run backwards.
        auto it = std::find_if(r.kept.begin(), r.kept.end(),
                               [&](const KeyNonce& kn) { return kn.generation == generation; });
        if (it == r.kept.end()) return fail(Errc::State, "generation too old or already used");
        out.key = std::move(*it);
        r.kept.erase(it);
        return out;
    }
    // The subtraction cannot wrap, as smaller generations were handled above. Checking it before
    // the loop bounds how many derivations one message can cause.
    if (generation - r.next_generation > limits.max_forward)
        return fail(Errc::Limit, "generation too far ahead");
    // With this value the loop condition would always hold and the next generation would wrap to
    // 0.
    if (generation == UINT32_MAX) return fail(Errc::Limit, "sender ratchet exhausted");
    for (std::uint32_t g = r.next_generation; g <= generation; ++g) {
        if (g == generation)
            out.key = key_nonce(suite, r.secret, g);
        else if (generation - g <= limits.tolerance)  // only the last few skipped are worth keeping
            r.kept.push_back(key_nonce(suite, r.secret, g));
        r.secret = suite.derive_tree_secret(r.secret, "secret", g, suite.hash_size());
    }
    r.next_generation = generation + 1;
    // Keys kept by earlier steps age as well, so the tolerance is measured again from the new
    // generation.
    std::erase_if(r.kept, [&](const KeyNonce& kn) { return generation - kn.generation > limits.tolerance; });
    return out;
}

// The step must come from this tree's current state, since its ratchet replaces the stored one
// outright and would undo any advance made in between.
void SecretTree::apply(RatchetStep step) {
    if (step.consumed) {
        // The entry stays in the map, emptied, so the store is not asked for the spent secret
        // again and take_writes reports it without a value.
        nodes_[*step.consumed].reset();
        changed_nodes_.insert(*step.consumed);
        for (auto& [x, s] : step.siblings) {
            // With the ancestor gone, these siblings are what the leaves outside this path are
            // derived from.
            nodes_[x] = std::move(s);
            changed_nodes_.insert(x);
        }
        LeafRatchets r;
        pick(r, step.type) = std::move(step.after);
        pick(r, step.type == RatchetType::Handshake ? RatchetType::Application : RatchetType::Handshake) =
            std::move(step.other);
        leaves_[step.leaf] = std::move(r);
    } else {
        // Nothing was consumed, so derive_leaf found the leaf stored and the pointer is not null.
        pick(*leaf(step.leaf), step.type) = std::move(step.after);
    }
    changed_leaves_.insert(step.leaf);
}

// Leaves the ratchets as they were, so the same call yields the same key until consume or another
// change moves them on.
Result<KeyNonce> SecretTree::key_for(const CipherSuite& suite, tm::LeafIndex leaf_index, RatchetType type,
                                     std::uint32_t generation, const RatchetLimits& limits) const {
    WEXA_TRY(RatchetStep s, step(suite, leaf_index, type, generation, limits));
    return std::move(s.key);
}

// Repeats the derivation and stores its outcome, after which this generation's key can no longer
// be had.
Status SecretTree::consume(const CipherSuite& suite, tm::LeafIndex leaf_index, RatchetType type,
                           std::uint32_t generation, const RatchetLimits& limits) {
    WEXA_TRY(RatchetStep s, step(suite, leaf_index, type, generation, limits));
    apply(std::move(s));
    return {};
}

// Each change is handed out once, as the sets are cleared, so the caller must store the result. An
// entry without bytes stands for a secret that is gone.
SecretTreeWrites SecretTree::take_writes() {
    SecretTreeWrites out;
    if (head_changed_) {
        tls::Writer w;
        w.u32(leaf_count_);
        // Two empty lists give the head the same layout as tls_write, so tls_read accepts it; the
        // entries go out as separate records.
        w.vec([](tls::Writer&) {});
        w.vec([](tls::Writer&) {});
        out.head = w.take();
    }
    out.entries.reserve(changed_nodes_.size() + changed_leaves_.size());
    for (tm::NodeIndex x : changed_nodes_) {
        const Secret* s = node(x);
        out.entries.push_back(
            {SecretKind::Node, x, s ? std::optional<Bytes>(Bytes(s->begin(), s->end())) : std::nullopt});
    }
    for (tm::LeafIndex i : changed_leaves_) {
        const LeafRatchets* r = leaf(i);
        out.entries.push_back({SecretKind::Leaf, i, r ? std::optional<Bytes>(encode(*r)) : std::nullopt});
    }
    changed_nodes_.clear();
    changed_leaves_.clear();
    head_changed_ = false;
    return out;
}

// Emptied entries count as held in memory too, so a spent secret still in the store is not brought
// back.
void SecretTree::load_all() const {
    if (!store_.scan) return;
    const std::uint32_t width = tm::node_width(leaf_count_);
    // What memory holds is newer than the store.
    store_.scan([&](SecretKind kind, std::uint32_t index, ByteView v) {
        if (kind == SecretKind::Node) {
            if (index >= width) {
                unreadable_ = true;
            } else if (!nodes_.count(index)) {
                auto s = node_record(v);
                unreadable_ = unreadable_ || !s;
                nodes_.emplace(index, std::move(s));
            }
        } else if (index >= leaf_count_) {
            unreadable_ = true;
        } else if (!leaves_.count(index)) {
            auto r = decode<LeafRatchets>(v);
            unreadable_ = unreadable_ || !r.ok();
            if (r.ok()) leaves_.emplace(index, std::move(r).value());
        }
    });
}

// The copy has no store attached and marks each live entry as changed, so its first take_writes
// covers the whole tree. Spent entries can be left out because, without a store, a missing entry
// already reads as gone.
SecretTree SecretTree::whole() const {
    load_all();
    SecretTree t;
    t.leaf_count_ = leaf_count_;
    t.head_changed_ = true;
    t.unreadable_ = unreadable_;
    for (const auto& [x, s] : nodes_)
        if (s) {
            t.nodes_.emplace(x, *s);
            t.changed_nodes_.insert(x);
        }
    for (const auto& [i, r] : leaves_)
        if (r) {
            t.leaves_.emplace(i, *r);
            t.changed_leaves_.insert(i);
        }
    return t;
}

void SecretTree::tls_write(tls::Writer& w) const {
    // Records not asked for so far would otherwise be absent from the output.
    load_all();
    w.u32(leaf_count_);
    w.vec([&](tls::Writer& inner) {
        for (const auto& [x, s] : nodes_) {
            if (!s) continue;
            inner.u32(x);
            inner.opaque(*s);
        }
    });
    w.vec([&](tls::Writer& inner) {
        for (const auto& [i, r] : leaves_) {
            if (!r) continue;
            inner.u32(i);
            tls::write(inner, *r);
        }
    });
}

bool SecretTree::tls_read(tls::Reader& r) {
    std::uint32_t count = 0;
    std::vector<NodeEntry> nodes;
    std::vector<LeafEntry> leaves;
    if (!r.u32(count) || !tls::read(r, nodes) || !tls::read(r, leaves)) return false;
    // Checked before the width is computed, which keeps twice the leaf count within 32 bits.
    if (count > (std::uint32_t{1} << 30)) return r.fail("secret tree: too many leaves");
    const std::uint32_t width = tm::node_width(count);
    *this = SecretTree{};
    leaf_count_ = count;
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        // Indices must rise strictly, which rules out duplicates as well: 1, 3, 3 fails at the
        // third entry.
        if (nodes[k].index >= width || (k > 0 && nodes[k - 1].index >= nodes[k].index))
            return r.fail("secret tree: inconsistent node");
        nodes_.emplace(nodes[k].index, std::move(nodes[k].secret));
        changed_nodes_.insert(nodes[k].index);
    }
    for (std::size_t k = 0; k < leaves.size(); ++k) {
        if (leaves[k].index >= count || (k > 0 && leaves[k - 1].index >= leaves[k].index))
            return r.fail("secret tree: inconsistent leaf");
        leaves_.emplace(leaves[k].index, std::move(leaves[k].ratchets));
        changed_leaves_.insert(leaves[k].index);
    }
    // Entries written inline move to their own records at the next write.
    head_changed_ = !nodes.empty() || !leaves.empty();
    return true;
}

// Key and nonce share one sample of the ciphertext and differ by label. The sample is at most one
// hash long, and a shorter ciphertext is used whole: with a 32-byte hash, 20 bytes of ciphertext
// give a 20-byte sample.
SenderDataKey sender_data_key(const CipherSuite& suite, ByteView sender_data_secret, ByteView ciphertext) {
    ByteView sample = ciphertext.first(std::min(ciphertext.size(), suite.hash_size()));
    return SenderDataKey{
        std::move(suite.expand_with_label(sender_data_secret, "key", sample, suite.aead_key_size())).value(),
        std::move(suite.expand_with_label(sender_data_secret, "nonce", sample, suite.aead_nonce_size()))
            .value()};
}

}  // namespace wexa_mls
