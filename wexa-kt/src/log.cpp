/*
 * Turns attestations into Merkle leaf hashes and checks inclusion and consistency proofs against
 * tree heads. A proof arrives as base64 text, is cut into 32-byte hashes by decode_proof, and goes
 * with the decoded roots to inclusion_holds or consistency_holds, which rebuild the roots from the
 * bottom up through node_hash. The verify functions report the first check that fails, while the
 * two walks answer only true or false. The cosign bytes wrap the tree-head bytes, so a size or
 * root that root_hash refuses stops both from being built. No state is kept between calls.
 */
#include "wexa-kt/src/log.hpp"

#include <algorithm>
#include <string_view>

#include "wexa-crypto/src/hash.hpp"
#include "wexa-kt/src/error.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_kt {

namespace {

using wexa_base::Bytes;
using wexa_base::fail;

// The two labels differ, so bytes signed as a tree head can't be read as a cosignature message or
// the other way round. Changing either one changes the signed bytes and breaks existing
// signatures.
constexpr std::string_view kTreeHeadLabel = "WEXA-KT-TREEHEAD-v1";
constexpr std::string_view kCosignLabel = "WEXA-KT-COSIGN-v1";

// One JSON string of the leaf writer: only the quote, the backslash and bytes below 0x20 are escaped, so
// every other byte, invalid UTF-8 included, reaches the hash as the home wrote it.
void put_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : s) {
        // Where char is signed, bytes from 0x80 up would be negative, pass the `< 0x20` test and
        // index kHex out of range.
        const auto b = static_cast<unsigned char>(c);
        switch (b) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case 0x08:
                out += "\\b";
                break;
            case 0x09:
                out += "\\t";
                break;
            case 0x0A:
                out += "\\n";
                break;
            case 0x0C:
                out += "\\f";
                break;
            case 0x0D:
                out += "\\r";
                break;
            default:
                if (b < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[b >> 4]);
                    out.push_back(kHex[b & 0x0F]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

// A proof text as its 32-byte hashes; `length_label` names the proof kind when the length is not whole.
wexa_base::Result<std::vector<Hash>, Error> decode_proof(std::string_view text,
                                                         std::string_view length_label) {
    auto raw = wexa_proto::unb64(text);
    if (!raw.ok()) return fail(Error(Error::Encoding{label::kProof}));
    if (raw->size() % 32 != 0) return fail(Error(Error::Encoding{length_label}));
    // An empty proof gives an empty vector, which is the right audit path for a tree of one leaf.
    std::vector<Hash> out(raw->size() / 32);
    for (std::size_t i = 0; i < out.size(); ++i)
        std::copy_n(raw->begin() + static_cast<std::ptrdiff_t>(i * 32), 32, out[i].begin());
    return out;
}

}  // namespace

Hash leaf_hash(wexa_base::ByteView leaf_bytes) noexcept {
    // The prefix keeps leaves and inner nodes apart: a 64-byte leaf can't hash to the same value
    // as a node over two 32-byte children.
    const std::uint8_t prefix = 0x00;
    return wexa_crypto::Sha256().update({&prefix, 1}).update(leaf_bytes).finish();
}

Hash node_hash(const Hash& left, const Hash& right) noexcept {
    const std::uint8_t prefix = 0x01;
    return wexa_crypto::Sha256().update({&prefix, 1}).update(left).update(right).finish();
}

bool inclusion_holds(const Hash& leaf, std::uint64_t index, std::uint64_t size, const std::vector<Hash>& path,
                     const Hash& root) noexcept {
    // This also refuses size 0, so `size - 1` below can't wrap.
    if (index >= size) return false;
    // The walk of RFC 9162 section 2.1.3.2; running out of tree before the path ends, or the path before
    // the tree, both fail, so only an audit path of exactly the right length can verify.
    std::uint64_t fn = index;
    // fn is the position of the current node and sn that of the last node on the same level; both
    // halve with each level climbed.
    std::uint64_t sn = size - 1;
    Hash r = leaf;
    for (const auto& p : path) {
        if (sn == 0) return false;
        // A right child, or the last node of its level, takes its sibling from the left. With
        // index 4 of size 5, fn and sn are both 4: the single path node goes left, the inner loop
        // skips the levels without a sibling (4, 2, 1), and the final shift brings both to 0.
        if ((fn & 1) != 0 || fn == sn) {
            r = node_hash(p, r);
            while ((fn & 1) == 0 && fn != 0) {
                fn >>= 1;
                sn >>= 1;
            }
        } else {
            r = node_hash(r, p);
        }
        fn >>= 1;
        sn >>= 1;
    }
    return sn == 0 && r == root;
}

bool consistency_holds(std::uint64_t old_size, const Hash& old_root, std::uint64_t new_size,
                       const Hash& new_root, std::vector<Hash> path) {
    // Equal sizes are refused here too; verify_consistency settles them before it calls.
    if (old_size == 0 || old_size >= new_size) return false;
    // The walk of RFC 9162 section 2.1.4.2. A power-of-two old tree is a node of the new one, so its root
    // starts the walk instead of a first proof node.
    if ((old_size & (old_size - 1)) == 0) path.insert(path.begin(), old_root);
    if (path.empty()) return false;
    std::uint64_t fn = old_size - 1;
    std::uint64_t sn = new_size - 1;
    // Climbs to the largest complete subtree that ends at the old tree's last leaf. From 6 to 8
    // leaves, fn and sn go from 5 and 7 to 2 and 3, and the first proof node is the hash over
    // leaves 4 and 5.
    while ((fn & 1) != 0) {
        fn >>= 1;
        sn >>= 1;
    }
    Hash fr = path.front();
    Hash sr = path.front();
    for (std::size_t i = 1; i < path.size(); ++i) {
        const Hash& c = path[i];
        if (sn == 0) return false;
        // A left sibling belongs to both trees, so it enters both roots. A right sibling holds
        // leaves the old tree lacks, so only the new root takes it.
        if ((fn & 1) != 0 || fn == sn) {
            fr = node_hash(c, fr);
            sr = node_hash(c, sr);
            while ((fn & 1) == 0 && fn != 0) {
                fn >>= 1;
                sn >>= 1;
            }
        } else {
            sr = node_hash(sr, c);
        }
        fn >>= 1;
        sn >>= 1;
    }
    return sn == 0 && fr == old_root && sr == new_root;
}

std::string Leaf::bytes() const {
    std::string out;
    // The fixed text and the six quotes take 29 bytes, so 32 is enough unless something is
    // escaped; then the string just grows.
    out.reserve(attestation.body.size() + attestation.kid.size() + attestation.sig.size() + 32);
    out += "{\"body\":";
    put_string(out, attestation.body);
    out += ",\"kid\":";
    put_string(out, attestation.kid);
    out += ",\"sig\":";
    put_string(out, attestation.sig);
    out += '}';
    return out;
}

Hash Leaf::hash() const {
    // The temporary string lives until the end of the full expression, so the view stays valid
    // while leaf_hash reads it.
    return leaf_hash(wexa_base::as_bytes(bytes()));
}

wexa_base::Result<wexa_proto::Attestation, Error> Leaf::verify(const wexa_proto::HomeKeys& keys) const {
    // The body is read ahead of the signature check only to learn its issue time, which the check
    // needs as its clock.
    const auto body = wexa_proto::read_attestation(attestation.body);
    if (!body.ok()) return fail(Error(Error::NotAttestation{"body json"}));
    auto verified = attestation.verify(keys, body->issued);
    if (!verified.ok()) return fail(Error(Error::NotAttestation{verified.error().to_string()}));
    return std::move(verified).value();
}

wexa_base::Result<std::pair<Hash, std::uint64_t>, Error> TreeHead::root_hash() const {
    if (size > kMaxTreeSize) return fail(Error(Error::Encoding{label::kTreeSize}));
    const auto raw = wexa_proto::unb64(root);
    if (!raw.ok()) return fail(Error(Error::Encoding{label::kRoot}));
    // The copy below writes into a 32-byte array, so any other length must stop here.
    if (raw->size() != 32) return fail(Error(Error::Encoding{label::kRootLength}));
    std::pair<Hash, std::uint64_t> out{{}, size};
    std::copy(raw->begin(), raw->end(), out.first.begin());
    return out;
}

wexa_base::Result<Bytes, Error> TreeHead::to_signed_bytes() const {
    WEXA_TRY(const auto root_and_size, root_hash());
    Bytes out;
    out.reserve(60);
    wexa_base::append(out, kTreeHeadLabel);
    out.push_back(0x00);
    wexa_base::put_u64be(out, root_and_size.second);
    wexa_base::append(out, root_and_size.first);
    return out;
}

wexa_base::Result<Bytes, Error> cosign_bytes(const TreeHead& head, std::uint64_t timestamp) {
    WEXA_TRY(const auto head_bytes, head.to_signed_bytes());
    Bytes out;
    out.reserve(86);
    wexa_base::append(out, kCosignLabel);
    out.push_back(0x00);
    wexa_base::put_u64be(out, timestamp);
    wexa_base::append(out, head_bytes);
    return out;
}

wexa_base::Result<void, Error> verify_inclusion(const TreeHead& head, const Leaf& leaf,
                                                const InclusionBundle& bundle) {
    // The index is judged before the proof is decoded, so a bad index is reported even when the
    // proof is garbage too.
    if (bundle.index >= head.size) return fail(Error(Error::IndexOutOfRange{bundle.index}));
    WEXA_TRY(const auto path, decode_proof(bundle.proof, label::kInclusionProof));
    WEXA_TRY(const auto root, head.root_hash());

    if (!inclusion_holds(leaf.hash(), bundle.index, head.size, path, root.first))
        return fail(Error(Error::InclusionFailed{}));
    return {};
}

wexa_base::Result<void, Error> verify_consistency(const TreeHead& old_head, const TreeHead& new_head,
                                                  const ConsistencyBundle& bundle) {
    if (new_head.size < old_head.size) return fail(Error(Error::Backwards{old_head.size, new_head.size}));
    // Equal sizes compare the root texts as received; the bundle is ignored and neither root is
    // decoded.
    if (new_head.size == old_head.size) {
        if (new_head.root == old_head.root) return {};
        return fail(Error(Error::ConsistencyFailed{}));
    }
    // An empty tree is a prefix of any tree, so there is nothing to prove and the roots stay
    // unread.
    if (old_head.size == 0) return {};
    // The bundle must speak of exactly these two heads; this is checked before its proof text is
    // looked at.
    if (bundle.old_size != old_head.size || bundle.new_size != new_head.size)
        return fail(Error(Error::ConsistencyFailed{}));
    WEXA_TRY(auto path, decode_proof(bundle.proof, label::kConsistencyProof));
    // The new root is decoded first, so when both are malformed the error is the new one's.
    WEXA_TRY(const auto new_root, new_head.root_hash());
    WEXA_TRY(const auto old_root, old_head.root_hash());

    if (!consistency_holds(old_head.size, old_root.first, new_head.size, new_root.first, std::move(path)))
        return fail(Error(Error::ConsistencyFailed{}));
    return {};
}

}  // namespace wexa_kt
