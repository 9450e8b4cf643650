/*
 * Serves an append-only Merkle log of attestations through heads, proofs and pages, and can
 * falsify them on request. append stores an attestation and its hash in step, so a position means
 * the same leaf in leaves_ and tree_. The query methods check their parameters, take mu_, settle
 * the size to serve once with served_size, and answer for that prefix of the log. set_faults
 * changes what is served, while leaves_ and tree_ stay as they were.
 */
#include "home/src/kt_log.hpp"

#include <algorithm>
#include <charconv>

#include "wexa-base/src/json.hpp"
#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-kt/src/witness.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_home {

namespace {

using wexa_kt::Hash;

// The largest power of two below n, for n of at least 2: 5 gives 4, and 8 gives 4 as well. RFC
// 6962 divides a tree there.
std::uint64_t split(std::uint64_t n) {
    std::uint64_t k = 1;
    while (k * 2 < n) k *= 2;
    return k;
}

bool power_of_two(std::uint64_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}

// A decimal query parameter: digits only, no sign, no leading zeros, in range.
Answer<std::uint64_t> number(const std::map<std::string, std::string>& query, const std::string& name) {
    const auto it = query.find(name);
    if (it == query.end()) return refuse(400, "missing " + name);
    const std::string& s = it->second;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || (s.size() > 1 && s[0] == '0'))
        return refuse(400, "malformed " + name);
    return v;
}

template <class T>
http::Reply ok(const T& record) {
    return http::json_reply(200, wexa_proto::write_json(record));
}

}  // namespace

// The key is a plain SHA-256 of the leaf's bytes, taken apart from the Leaf::hash() that goes into
// the tree. Base64 of 32 bytes takes 44 characters, the length index insists on.
std::string kt_lookup_key(const wexa_proto::SignedAttestation& attestation) {
    return wexa_proto::b64(wexa_crypto::sha256(wexa_base::as_bytes(wexa_kt::Leaf{attestation}.bytes())));
}

// levels[l][i] holds the root of the full subtree of 2^l leaves starting at leaf i * 2^l. The
// fourth leaf completes a pair on level 0, its parent completes one on level 1, and the new node
// on level 2 is alone, which ends the loop.
void KtLog::Tree::push(const Hash& leaf) {
    if (levels.empty()) levels.emplace_back();
    levels[0].push_back(leaf);
    // Each completed pair completes the subtree above it.
    for (std::size_t l = 0; levels[l].size() % 2 == 0; ++l) {
        // The new level is added before row is bound, because growing levels may move the rows.
        if (levels.size() == l + 1) levels.emplace_back();
        const auto& row = levels[l];
        levels[l + 1].push_back(wexa_kt::node_hash(row[row.size() - 2], row.back()));
    }
}

// The RFC 6962 recursion; its left parts are aligned complete subtrees, read from the levels.
Hash KtLog::Tree::root(std::uint64_t start, std::uint64_t n) const {
    if (n == 0) return wexa_crypto::sha256({});
    if (power_of_two(n)) {
        std::size_t l = 0;
        while ((std::uint64_t{1} << l) < n) ++l;
        // Relies on start being a multiple of n: seven leaves split into 0 to 3, 4 to 5 and 6,
        // read at levels[2][0], levels[1][2] and levels[0][6].
        return levels[l][start >> l];
    }
    const auto k = split(n);
    return wexa_kt::node_hash(root(start, k), root(start + k, n - k));
}

// m counts from start. Siblings are added after the recursion, so the list runs from the leaf up:
// leaf 2 of 5 yields leaf 3, then the root of leaves 0 and 1, then leaf 4.
void KtLog::Tree::path(std::uint64_t m, std::uint64_t start, std::uint64_t n, std::vector<Hash>& out) const {
    if (n <= 1) return;
    const auto k = split(n);
    if (m < k) {
        path(m, start, k, out);
        out.push_back(root(start + k, n - k));
    } else {
        path(m - k, start + k, n - k, out);
        out.push_back(root(start, k));
    }
}

void KtLog::Tree::proof(std::uint64_t m, std::uint64_t start, std::uint64_t n, bool whole,
                        std::vector<Hash>& out) const {
    if (m == n) {
        // While whole is true the range is the old tree itself, whose root the client already has.
        // From 4 to 7 leaves the proof is just the root of leaves 4 to 6; from 3 to 7, leaf 2 is
        // added here first because its range is only part of the old tree.
        if (!whole) out.push_back(root(start, n));
        return;
    }
    const auto k = split(n);
    if (m <= k) {
        proof(m, start, k, whole, out);
        out.push_back(root(start + k, n - k));
    } else {
        proof(m - k, start + k, n - k, false, out);
        out.push_back(root(start, k));
    }
}

KtLog::KtLog(std::vector<wexa_base::Bytes> witness_seeds) {
    for (auto& seed : witness_seeds) {
        auto pair = wexa_crypto::ed25519::from_seed(seed);
        if (!pair) continue;  // the config reader checks the length
        witnesses_.push_back({std::move(seed), pair->pub, wexa_kt::key_id(pair->pub)});
    }
}

void KtLog::append(const wexa_proto::SignedAttestation& attestation) {
    std::lock_guard l(mu_);
    const auto hash = wexa_kt::Leaf{attestation}.hash();
    // The index is read before leaves_ grows, and emplace keeps the first position when the same
    // attestation is appended again.
    by_lookup_key_.emplace(kt_lookup_key(attestation), leaves_.size());
    if (!forked_.levels.empty()) forked_.push(hash);
    leaves_.push_back(attestation);
    tree_.push(hash);
}

std::vector<std::pair<std::string, std::string>> KtLog::witnesses() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& w : witnesses_) out.emplace_back(w.id, wexa_proto::b64(w.pub));
    return out;
}

void KtLog::set_faults(KtFaults faults) {
    std::lock_guard l(mu_);
    // The size is frozen only on the change from off to on, so setting stale again does not move
    // it.
    if (faults.stale && !faults_.stale) frozen_size_ = leaves_.size();
    if (faults.forked && !faults_.forked) {
        // The log as if its first leaf had been another one all along.
        forked_ = {};
        for (std::size_t i = 0; i < leaves_.size(); ++i) {
            auto h = wexa_kt::Leaf{leaves_[i]}.hash();
            if (i == 0) h[0] ^= 0x01;
            forked_.push(h);
        }
    }
    if (!faults.forked) forked_ = {};
    faults_ = faults;
}

std::uint64_t KtLog::size() const {
    std::lock_guard l(mu_);
    return leaves_.size();
}

// Callers hold mu_. The faults add up: frozen at 10 with backwards set, a log of 15 serves 9.
std::uint64_t KtLog::served_size() const {
    std::uint64_t n = faults_.stale ? frozen_size_ : leaves_.size();
    if (faults_.backwards && n > 0) --n;
    return n;
}

const KtLog::Tree& KtLog::served_tree() const {
    return faults_.forked ? forked_ : tree_;
}

std::string KtLog::encode_proof(const std::vector<Hash>& hashes) const {
    wexa_base::Bytes raw;
    for (const auto& h : hashes) wexa_base::append(raw, h);
    // Three hashes make 96 bytes, so byte 48, in the second hash, is altered; an empty proof has
    // nothing to alter.
    if (faults_.bad_proof && !raw.empty()) raw[raw.size() / 2] ^= 0x01;
    return wexa_proto::b64(raw);
}

Answer<http::Reply> KtLog::cosigned(std::uint64_t now) const {
    std::lock_guard l(mu_);
    const auto n = served_size();
    wexa_kt::CosignedTreeHead out{{n, wexa_proto::b64(served_tree().root(0, n))}, {}};
    if (faults_.witness == KtFaults::Witness::dropped) return ok(out);
    const auto message = wexa_kt::cosign_bytes(out.head, now).value();
    for (const auto& w : witnesses_) {
        auto sig = wexa_crypto::ed25519::sign(w.seed, message).value();
        if (faults_.witness == KtFaults::Witness::bad_signature) sig[0] ^= 0x01;
        std::string id = w.id;
        if (faults_.witness == KtFaults::Witness::unknown_key) id = std::string(16, '0');
        out.cosignatures.push_back({std::move(id), now, wexa_proto::b64(sig)});
    }
    return ok(out);
}

Answer<http::Reply> KtLog::inclusion(const std::map<std::string, std::string>& query) const {
    WEXA_TRY(const auto m, number(query, "index"));
    std::lock_guard l(mu_);
    const auto n = served_size();
    if (m >= n) return refuse(404, "index out of range");
    std::vector<Hash> path;
    served_tree().path(m, 0, n, path);
    return ok(wexa_kt::InclusionBundle{m, encode_proof(path)});
}

Answer<http::Reply> KtLog::consistency(const std::map<std::string, std::string>& query) const {
    WEXA_TRY(const auto old_size, number(query, "old"));
    WEXA_TRY(const auto new_size, number(query, "new"));
    std::lock_guard l(mu_);
    // The new size has to be the one served now, so a client holding a head from before the latest
    // append is refused.
    if (old_size > new_size || new_size != served_size()) return refuse(400, "sizes out of range");
    std::vector<Hash> proof;
    // An old size of 0 must not reach proof, whose recursion would not end for it; like equal
    // sizes, it is answered with an empty proof.
    if (old_size > 0 && old_size < new_size) served_tree().proof(old_size, 0, new_size, true, proof);
    return ok(wexa_kt::ConsistencyBundle{old_size, new_size, encode_proof(proof)});
}

Answer<http::Reply> KtLog::index(const std::map<std::string, std::string>& query) const {
    const auto key = query.find("leaf");
    if (key == query.end() || key->second.size() != 44) return refuse(400, "malformed leaf");
    std::lock_guard l(mu_);
    const auto it = by_lookup_key_.find(key->second);
    // A leaf beyond the served size is reported as missing although the log holds it, in keeping
    // with the head.
    if (it == by_lookup_key_.end() || it->second >= served_size()) return refuse(404, "no such leaf");
    return ok(KtIndexAnswer{it->second});
}

Answer<http::Reply> KtLog::leaves(const std::map<std::string, std::string>& query) const {
    WEXA_TRY(const auto from, number(query, "from"));
    WEXA_TRY(const auto limit, number(query, "limit"));
    std::lock_guard l(mu_);
    const auto n = served_size();
    // from is tested first because n - from would wrap below zero; an n of 10 and a from of 8
    // allow at most two leaves.
    const auto end = from >= n ? from : from + std::min({limit, kMaxPage, n - from});
    std::vector<KtLeafItem> page;
    for (auto i = from; i < end; ++i) {
        if (faults_.gap && i == from + 1) continue;
        page.push_back({i, leaves_[i]});
    }
    if (faults_.substituted && !page.empty()) page.front().attestation.body += " ";
    return ok(page);
}

}  // namespace wexa_home
