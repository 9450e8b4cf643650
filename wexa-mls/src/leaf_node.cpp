/*
 * Encodes, decodes, signs and checks the leaf that stands for a member in the tree. write_content
 * produces the bytes shared by the wire form and the signed form: tls_write appends the signature
 * to them, while to_be_signed appends the group binding instead. sign_leaf_node and
 * validate_leaf_node both go through to_be_signed, so signer and checker get the same bytes only
 * when they agree on group id and leaf index. tls_read accepts what parses; the rules on content
 * are applied by validate_leaf_node.
 */
#include "wexa-mls/src/leaf_node.hpp"

#include <algorithm>

namespace wexa_mls {

void LeafNode::write_content(tls::Writer& w) const {
    w.opaque(encryption_key);
    w.opaque(signature_key);
    tls::write(w, credential);
    tls::write(w, capabilities);
    w.u8(static_cast<std::uint8_t>(source));
    // Lifetime and parent_hash go out only for their own source, so a value left over in the other
    // field is neither sent nor signed.
    if (source == LeafNodeSource::KeyPackage) tls::write(w, lifetime);
    if (source == LeafNodeSource::Commit) w.opaque(parent_hash);
    tls::write(w, extensions);
}

Bytes LeafNode::to_be_signed(ByteView group_id, std::uint32_t leaf_index) const {
    tls::Writer w;
    write_content(w);
    // A key-package leaf is signed before it has a place in a group, so both arguments are ignored
    // for it.
    if (source != LeafNodeSource::KeyPackage) {
        w.opaque(group_id);
        w.u32(leaf_index);
    }
    return w.take();
}

void LeafNode::tls_write(tls::Writer& w) const {
    write_content(w);
    w.opaque(signature);
}

bool LeafNode::tls_read(tls::Reader& r) {
    if (!r.opaque(encryption_key) || !r.opaque(signature_key) || !tls::read(r, credential) ||
        !tls::read(r, capabilities))
        return false;
    std::uint8_t s = 0;
    if (!r.u8(s)) return false;
    // The raw byte is matched rather than cast, which keeps source within its three values.
    switch (s) {
        case 1:
            source = LeafNodeSource::KeyPackage;
            if (!tls::read(r, lifetime)) return false;
            break;
        case 2:
            source = LeafNodeSource::Update;
            break;
        case 3:
            source = LeafNodeSource::Commit;
            if (!r.opaque(parent_hash)) return false;
            break;
        default:
            return r.fail("unknown leaf node source");
    }
    return tls::read(r, extensions) && r.opaque(signature);
}

Status sign_leaf_node(const CipherSuite& suite, LeafNode& leaf, ByteView signature_private_key,
                      ByteView group_id, std::uint32_t leaf_index) {
    WEXA_TRY(leaf.signature, suite.sign_with_label(signature_private_key, "LeafNodeTBS",
                                                   leaf.to_be_signed(group_id, leaf_index)));
    return {};
}

namespace {
template <class T>
bool contains(const std::vector<T>& v, T x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}
}  // namespace

Status validate_leaf_node(const CipherSuite& suite, const LeafNode& leaf, const LeafContext& ctx) {
    if (leaf.encryption_key.size() != suite.hpke_public_key_size())
        return fail(Errc::Invalid, "leaf node: encryption key size");
    if (leaf.signature_key.size() != suite.signature_public_key_size())
        return fail(Errc::Invalid, "leaf node: signature key size");
    if (leaf.source != ctx.source) return fail(Errc::Invalid, "leaf node: wrong source");
    const Capabilities& caps = leaf.capabilities;
    if (!contains(caps.versions, kMls10))
        return fail(Errc::Invalid, "leaf node: protocol version not supported");
    if (!contains(caps.cipher_suites, suite.id()))
        return fail(Errc::Invalid, "leaf node: cipher suite not supported");
    if (!contains(caps.credentials, static_cast<std::uint16_t>(leaf.credential.type)))
        return fail(Errc::Invalid, "leaf node: credential type not in capabilities");
    for (const auto& e : leaf.extensions)
        if (!is_default_extension(e.type) && !contains(caps.extensions, e.type))
            return fail(Errc::Invalid, "leaf node: extension not in capabilities");
    // Without a time in ctx, neither the span nor the expiry is checked.
    if (leaf.source == LeafNodeSource::KeyPackage && ctx.now) {
        const Lifetime& l = leaf.lifetime;
        // The order test comes first because the subtraction is unsigned and would wrap for a
        // reversed pair. The extra hour makes the longest accepted span 7,776,000 + 3,600 =
        // 7,779,600 seconds.
        if (l.not_before > l.not_after || l.not_after - l.not_before > kMaxLeafLifetime + 3600)
            return fail(Errc::Invalid, "leaf node: lifetime too long");
        if (*ctx.now < l.not_before || *ctx.now > l.not_after)
            return fail(Errc::Invalid, "leaf node: expired or not yet valid");
    }
    if (!suite.verify_with_label(leaf.signature_key, "LeafNodeTBS",
                                 leaf.to_be_signed(ctx.group_id, ctx.leaf_index), leaf.signature))
        return fail(Errc::Invalid, "leaf node: signature");
    return {};
}

}  // namespace wexa_mls
