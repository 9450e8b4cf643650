/*
 * Derives an epoch's secrets and the transcript hashes that tie epochs together. The init and
 * commit secrets give a joiner secret, which is mixed with the PSK secret and then expanded into
 * the epoch's secrets. Members processing a commit start from the init secret, joiners from the
 * joiner secret, and both end in the same helper, so equal inputs give equal epochs. The confirmed
 * hash goes into the interim hash, which starts the next confirmed one.
 */
#include "wexa-mls/src/key_schedule.hpp"

namespace wexa_mls {

namespace {

// An empty psk_secret means that no PSK is used; a block of one hash length stands in, 32 bytes
// with SHA-256.
Secret zeros_if_empty(const CipherSuite& suite, ByteView psk_secret) {
    return psk_secret.empty() ? Secret(suite.hash_size()) : Secret(psk_secret);
}

Secret expand(const CipherSuite& suite, ByteView secret, std::string_view label, ByteView context) {
    auto r = suite.expand_with_label(secret, label, context, suite.hash_size());
    return r.ok() ? std::move(r).value() : Secret(suite.hash_size());
}

KeyScheduleResult from_joiner(const CipherSuite& suite, Secret joiner, ByteView psk_secret,
                              ByteView group_context) {
    Secret psk = zeros_if_empty(suite, psk_secret);
    Secret member = suite.extract(joiner, psk);
    KeyScheduleResult out;
    // Branches off before the group context is mixed in, because a joiner needs this secret to
    // decrypt the group info that carries the context.
    out.welcome_secret = suite.derive_secret(member, "welcome");
    // From here on everything depends on the encoded context, so members who disagree on one byte
    // of it get different secrets.
    Secret epoch = expand(suite, member, "epoch", group_context);
    auto& e = out.epoch;
    e.sender_data_secret = suite.derive_secret(epoch, "sender data");
    e.encryption_secret = suite.derive_secret(epoch, "encryption");
    e.exporter_secret = suite.derive_secret(epoch, "exporter");
    e.external_secret = suite.derive_secret(epoch, "external");
    e.confirmation_key = suite.derive_secret(epoch, "confirm");
    e.membership_key = suite.derive_secret(epoch, "membership");
    e.resumption_psk = suite.derive_secret(epoch, "resumption");
    e.epoch_authenticator = suite.derive_secret(epoch, "authentication");
    // Feeds the next epoch's key_schedule as its init_secret, chaining the epochs.
    e.init_secret = suite.derive_secret(epoch, "init");
    out.joiner_secret = std::move(joiner);
    return out;
}

}  // namespace

KeyScheduleResult key_schedule(const CipherSuite& suite, ByteView init_secret, ByteView commit_secret,
                               ByteView psk_secret, ByteView group_context) {
    // An empty commit_secret stands for a commit without a path.
    Secret commit = commit_secret.empty() ? Secret(suite.hash_size()) : Secret(commit_secret);
    Secret pre_joiner = suite.extract(init_secret, commit);
    return from_joiner(suite, expand(suite, pre_joiner, "joiner", group_context), psk_secret, group_context);
}

KeyScheduleResult key_schedule_from_joiner(const CipherSuite& suite, ByteView joiner_secret,
                                           ByteView psk_secret, ByteView group_context) {
    return from_joiner(suite, Secret(joiner_secret), psk_secret, group_context);
}

// Must repeat the extract and label used in from_joiner, or joiners could not open what the
// committer encrypted.
Secret welcome_secret(const CipherSuite& suite, ByteView joiner_secret, ByteView psk_secret) {
    Secret psk = zeros_if_empty(suite, psk_secret);
    return suite.derive_secret(suite.extract(joiner_secret, psk), "welcome");
}

// The nonce is fixed by the secret, so one welcome secret may encrypt only one group info.
WelcomeKey welcome_key(const CipherSuite& suite, ByteView welcome) {
    auto key = suite.expand_with_label(welcome, "key", {}, suite.aead_key_size());
    auto nonce = suite.expand_with_label(welcome, "nonce", {}, suite.aead_nonce_size());
    return WelcomeKey{std::move(key).value(), std::move(nonce).value()};
}

Result<Secret> export_secret(const CipherSuite& suite, ByteView exporter_secret, ByteView label,
                             ByteView context, std::size_t length) {
    // The KDF label stores the length in 16 bits: 65535 still fits, 65536 would not.
    if (length > 0xffff) return fail(Errc::Limit, "exporter length above 65535");
    // The caller's label separates exports in this step, and the hashed context does so in the
    // next.
    Secret derived = suite.derive_secret(
        exporter_secret, std::string_view(reinterpret_cast<const char*>(label.data()), label.size()));
    return suite.expand_with_label(derived, "exported", suite.hash(context), length);
}

Bytes confirmed_transcript_hash(const CipherSuite& suite, ByteView interim_before,
                                const AuthenticatedContent& ac) {
    tls::Writer w;
    w.raw(interim_before);
    w.u16(static_cast<std::uint16_t>(ac.wire_format));
    tls::write(w, ac.content);
    // The confirmation tag is left out because it is computed over this very hash;
    // interim_transcript_hash adds it afterwards.
    w.opaque(ac.auth.signature);
    return suite.hash(w.bytes());
}

Bytes interim_transcript_hash(const CipherSuite& suite, ByteView confirmed, ByteView confirmation_tag) {
    tls::Writer w;
    // Written without a length prefix, as is the interim hash above; adding one would break
    // agreement with other members.
    w.raw(confirmed);
    w.opaque(confirmation_tag);
    return suite.hash(w.bytes());
}

}  // namespace wexa_mls
