/*
 * Signs framed content and wraps it for sending, either in the clear with a membership tag or
 * encrypted, and undoes both. Sending starts with sign_content, whose result goes to
 * to_public_message or encrypt_private; the wire format chosen at signing must match. Receiving
 * only recovers an AuthenticatedContent, and the caller still runs verify_content_signature on it.
 * In a private message the content is sealed first and the sender data second, under a key derived
 * from the content's ciphertext, so the receiver opens them in the opposite order.
 */
#include "wexa-mls/src/protect.hpp"

#include <algorithm>
#include <array>

#include "wexa-crypto/src/random.hpp"

namespace wexa_mls {

namespace {

Bytes sender_data_aad(const PrivateMessage& pm) {
    tls::Writer w;
    w.opaque(pm.group_id);
    w.u64(pm.epoch);
    w.u8(static_cast<std::uint8_t>(pm.content_type));
    return w.take();
}

// Binds these header fields to the content's ciphertext, so changing one of them makes the open
// fail. The sender data's version above leaves out authenticated_data.
Bytes content_aad(const PrivateMessage& pm) {
    tls::Writer w;
    w.opaque(pm.group_id);
    w.u64(pm.epoch);
    w.u8(static_cast<std::uint8_t>(pm.content_type));
    w.opaque(pm.authenticated_data);
    return w.take();
}

// XORs the guard into the first four bytes, e.g. 0x5a with guard byte 0x0f gives 0x55. Sender and
// receiver apply it alike. Should a key and nonce be used twice, say after state was restored from
// a copy, different guards still give different nonces.
Bytes guarded_nonce(ByteView nonce, const std::array<std::uint8_t, 4>& guard) {
    Bytes n(nonce.begin(), nonce.end());
    for (std::size_t i = 0; i < guard.size() && i < n.size(); ++i) n[i] ^= guard[i];
    return n;
}

// The tag covers the signed bytes and the auth part, so a commit's confirmation tag must be in
// place before this runs.
Bytes membership_input(const AuthenticatedContent& ac, ByteView group_context) {
    tls::Writer w;
    w.raw(framed_content_tbs(ac.wire_format, ac.content, group_context));
    ac.auth.write(w, ac.content.content_type());
    return w.take();
}

// Half the vector limit for each of the two fields leaves room for the framing around them.
bool too_long(const FramedContent& c) {
    if (c.authenticated_data.size() > tls::kMaxVectorLength / 2) return true;
    const auto* app = std::get_if<ApplicationData>(&c.body);
    return app && app->data.size() > tls::kMaxVectorLength / 2;
}

}  // namespace

Result<AuthenticatedContent> sign_content(const CipherSuite& suite, WireFormat wf, FramedContent content,
                                          ByteView group_context, ByteView signature_private_key) {
    if (too_long(content)) return fail(Errc::Limit, "message too long");
    AuthenticatedContent ac;
    ac.wire_format = wf;
    ac.content = std::move(content);
    WEXA_TRY(ac.auth.signature, suite.sign_with_label(signature_private_key, "FramedContentTBS",
                                                      framed_content_tbs(wf, ac.content, group_context)));
    return ac;
}

bool verify_content_signature(const CipherSuite& suite, const AuthenticatedContent& ac,
                              ByteView group_context, ByteView signature_public_key) {
    return suite.verify_with_label(signature_public_key, "FramedContentTBS",
                                   framed_content_tbs(ac.wire_format, ac.content, group_context),
                                   ac.auth.signature);
}

Result<PublicMessage> to_public_message(const CipherSuite& suite, const AuthenticatedContent& ac,
                                        ByteView membership_key, ByteView group_context) {
    // The wire format is among the signed bytes, so content signed for the other form would fail
    // its signature check at the receiver.
    if (ac.wire_format != WireFormat::PublicMessage)
        return fail(Errc::Invalid, "content not signed for a public message");
    if (ac.content.content_type() == ContentType::Application)
        return fail(Errc::Invalid, "application data in a public message");
    // The tag starts empty and stays so for other sender types, which do not hold the membership
    // key.
    PublicMessage pm{ac.content, ac.auth, {}};
    if (ac.content.sender.type == SenderType::Member)
        pm.membership_tag = suite.mac(membership_key, membership_input(ac, group_context));
    return pm;
}

Result<AuthenticatedContent> from_public_message(const CipherSuite& suite, const PublicMessage& pm,
                                                 ByteView membership_key, ByteView group_context) {
    if (pm.content.content_type() == ContentType::Application)
        return fail(Errc::Invalid, "application data in a public message");
    // The wire format is set here, so a signature that was made for a private message will not
    // verify on this content.
    AuthenticatedContent ac{WireFormat::PublicMessage, pm.content, pm.auth};
    if (pm.content.sender.type == SenderType::Member &&
        !suite.verify_mac(membership_key, membership_input(ac, group_context), pm.membership_tag))
        return fail(Errc::Invalid, "membership tag");
    return ac;
}

Result<PrivateMessage> encrypt_private(const CipherSuite& suite, const AuthenticatedContent& ac,
                                       SecretTree& tree, ByteView sender_data_secret, std::size_t padding) {
    const FramedContent& c = ac.content;
    if (ac.wire_format != WireFormat::PrivateMessage)
        return fail(Errc::Invalid, "content not signed for a private message");
    if (c.sender.type != SenderType::Member) return fail(Errc::Invalid, "private messages come from members");
    if (too_long(c)) return fail(Errc::Limit, "message too long");

    PrivateMessage pm;
    pm.group_id = c.group_id;
    pm.epoch = c.epoch;
    pm.content_type = c.content_type();
    pm.authenticated_data = c.authenticated_data;

    // The sender is not part of this plaintext; it travels in the sender data.
    tls::Writer body;
    write_content_body(body, c.body);
    ac.auth.write(body, c.content_type());
    Bytes plaintext = body.take();
    // With 100 bytes and padding 64 the remainder is 36, so the size becomes 100 + 64 - 36 = 128;
    // a size already on a multiple stays.
    if (padding > 0 && plaintext.size() % padding != 0)
        plaintext.resize(plaintext.size() + padding - plaintext.size() % padding, 0);

    RatchetType type =
        c.content_type() == ContentType::Application ? RatchetType::Application : RatchetType::Handshake;
    // The generation goes into the sender data, since the receiver needs it to derive the same
    // key.
    WEXA_TRY(KeyNonce kn, tree.next_for_sending(suite, c.sender.index, type));
    SenderData sd{c.sender.index, kn.generation, {}};
    wexa_crypto::random_bytes(sd.reuse_guard);

    auto ct = suite.seal(kn.key, guarded_nonce(kn.nonce, sd.reuse_guard), content_aad(pm), plaintext);
    // Wiped before the result is looked at, so that the failure path is covered too.
    wexa_crypto::wipe(plaintext);
    if (!ct.ok()) return wexa_base::fail(ct.error());
    pm.ciphertext = std::move(ct).value();

    // Needs the finished ciphertext, hence its place after the content seal.
    SenderDataKey sk = sender_data_key(suite, sender_data_secret, pm.ciphertext);
    WEXA_TRY(pm.encrypted_sender_data, suite.seal(sk.key, sk.nonce, sender_data_aad(pm), encode(sd)));
    return pm;
}

Result<SenderData> open_sender_data(const CipherSuite& suite, const PrivateMessage& pm,
                                    ByteView sender_data_secret) {
    SenderDataKey sk = sender_data_key(suite, sender_data_secret, pm.ciphertext);
    auto sd_bytes = suite.open(sk.key, sk.nonce, sender_data_aad(pm), pm.encrypted_sender_data);
    if (!sd_bytes.ok()) return fail(Errc::Crypto, "sender data: decryption failed");
    return decode<SenderData>(*sd_bytes);
}

Result<std::uint32_t> private_message_sender(const CipherSuite& suite, const PrivateMessage& pm,
                                             ByteView sender_data_secret) {
    WEXA_TRY(SenderData sd, open_sender_data(suite, pm, sender_data_secret));
    return sd.leaf_index;
}

Result<DecryptedMessage> decrypt_private(const CipherSuite& suite, const PrivateMessage& pm,
                                         const SecretTree& tree, ByteView sender_data_secret,
                                         const RatchetLimits& limits) {
    WEXA_TRY(SenderData sd, open_sender_data(suite, pm, sender_data_secret));
    return decrypt_private(suite, pm, tree, sd, limits);
}

Result<DecryptedMessage> decrypt_private(const CipherSuite& suite, const PrivateMessage& pm,
                                         const SecretTree& tree, const SenderData& sd,
                                         const RatchetLimits& limits) {
    // The index comes out of the message and is checked before it selects a ratchet.
    if (sd.leaf_index >= tree.leaf_count()) return fail(Errc::Invalid, "sender data: leaf out of range");

    RatchetType type =
        pm.content_type == ContentType::Application ? RatchetType::Application : RatchetType::Handshake;
    // The tree is const, so the advanced ratchet comes back in step and a message that fails
    // further down uses up no key.
    WEXA_TRY(RatchetStep step, tree.step(suite, sd.leaf_index, type, sd.generation, limits));
    const KeyNonce& kn = step.key;
    auto pt = suite.open(kn.key, guarded_nonce(kn.nonce, sd.reuse_guard), content_aad(pm), pm.ciphertext);
    if (!pt.ok()) return fail(Errc::Crypto, "content: decryption failed");

    DecryptedMessage out;
    out.step = std::move(step);
    AuthenticatedContent& ac = out.content;
    ac.wire_format = WireFormat::PrivateMessage;
    ac.content.group_id = pm.group_id;
    ac.content.epoch = pm.epoch;
    ac.content.sender = Sender{SenderType::Member, sd.leaf_index};
    ac.content.authenticated_data = pm.authenticated_data;

    tls::Reader r(*pt);
    bool ok = read_content_body(r, pm.content_type, ac.content.body) && ac.auth.read(r, pm.content_type);
    // rest points into the plaintext, so the padding is examined before the wipe, and both errors
    // are reported after it.
    ByteView rest = r.rest();
    bool zero_padding = std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0; });
    wexa_crypto::wipe(pt.value());
    if (!ok) return fail(Errc::Decode, "private content: " + r.error());
    if (!zero_padding) return fail(Errc::Decode, "private content: non-zero padding");
    return out;
}

}  // namespace wexa_mls
