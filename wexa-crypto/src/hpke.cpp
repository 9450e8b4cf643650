/*
 * Implements HPKE base mode on top of the HKDF, X25519, X-Wing, SHAKE and AEAD primitives. A setup
 * call runs the KEM to get a shared secret, and key_schedule turns that and the caller's info into
 * the key, base nonce and exporter secret of a Context. Sender and receiver reach the same Context
 * state if suite, info and shared secret agree. The Context then seals or opens messages, with a
 * counter that gives each message its own nonce. The single-shot functions do a setup and one
 * message in a single call. Failures travel as Result values, which WEXA_TRY hands back to the
 * caller.
 */
#include "wexa-crypto/src/hpke.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "wexa-crypto/src/hkdf.hpp"
#include "wexa-crypto/src/keccak.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-crypto/src/x25519.hpp"
#include "wexa-crypto/src/xwing.hpp"

namespace wexa_crypto::hpke {

using wexa_base::Bytes;
using wexa_base::ByteView;
using wexa_base::fail;
using wexa_base::Result;

// Builds contexts for the setup functions (the constructor is private so callers cannot forge one).
struct ContextAccess {
    static Context make(const Suite& suite, SecretBuffer key, SecretBuffer base_nonce,
                        SecretBuffer exporter) {
        return Context(suite, std::move(key), std::move(base_nonce), std::move(exporter));
    }
};

namespace {

// Also the length of the DHKEM shared secret, of the exporter secret, and of the random input
// drawn for new key pairs and DHKEM senders.
constexpr std::size_t kNh = kHkdfSha256Size;  // HKDF-SHA256 is the only KDF
constexpr std::size_t kX25519Size = x25519::kSize;
constexpr std::uint8_t kModeBase = 0x00;

// Big-endian, as the labels need: 0x647A is appended as 64 then 7A. Both peers hash these bytes,
// so the order is part of the protocol.
void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Five bytes, for DHKEM "KEM" 00 20. It keeps the KEM's internal derivations apart from those of
// the key schedule, which use the ten-byte id below.
Bytes kem_suite_id(KemId kem) {
    Bytes id = wexa_base::to_bytes("KEM");
    put_u16(id, static_cast<std::uint16_t>(kem));
    return id;
}

Bytes hpke_suite_id(const Suite& s) {
    Bytes id = wexa_base::to_bytes("HPKE");
    put_u16(id, static_cast<std::uint16_t>(s.kem));
    put_u16(id, static_cast<std::uint16_t>(s.kdf));
    put_u16(id, static_cast<std::uint16_t>(s.aead));
    return id;
}

// LabeledExtract and LabeledExpand over a suite id (the KEM's or the whole suite's).
SecretBuffer labeled_extract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm) {
    // The joined input holds the secret ikm, so it is built in a SecretBuffer; labeled_expand
    // joins public labels and context and uses plain Bytes.
    SecretBuffer labeled;
    labeled.append(wexa_base::as_bytes("HPKE-v1"));
    labeled.append(suite_id);
    labeled.append(wexa_base::as_bytes(label));
    labeled.append(ikm);
    return hkdf_extract(salt, labeled);
}

Result<SecretBuffer, Error> labeled_expand(ByteView suite_id, ByteView prk, std::string_view label,
                                           ByteView info, std::size_t length) {
    // The length is hashed as two bytes, so a larger one would be truncated by the cast: 65536
    // would be encoded as 0.
    if (length > 0xFFFF) return fail(Error::BadOutputLength);
    Bytes labeled;
    put_u16(labeled, static_cast<std::uint16_t>(length));
    wexa_base::append(labeled, wexa_base::as_bytes("HPKE-v1"));
    wexa_base::append(labeled, suite_id);
    wexa_base::append(labeled, label);
    wexa_base::append(labeled, info);
    return hkdf_expand(prk, labeled, length);
}

bool known_kem(KemId kem) {
    return kem == KemId::DhkemX25519 || kem == KemId::XWing;
}

// A key size of 0 is how an unknown AEAD id shows up here. The entry points run this check before
// they use sizes looked up from the suite.
bool known_suite(const Suite& s) {
    return known_kem(s.kem) && s.kdf == KdfId::HkdfSha256 && aead_key_size(s.aead) != 0;
}

// ---- DHKEM(X25519, HKDF-SHA256)

// The all-zero check belongs to DHKEM only; X-Wing calls raw X25519 directly.
Result<x25519::Point, Error> dh_checked(ByteView sk, ByteView pk) {
    // Both views must hold at least 32 bytes, because first<> has no error to return; dhkem_encap
    // and dhkem_decap check the lengths that come from outside.
    auto dh = x25519::x25519(sk.first<kX25519Size>(), pk.first<kX25519Size>());
    static constexpr x25519::Point kZero{};
    // A peer key of small order gives an all-zero result whatever the private key is, so the
    // secret would not depend on that key.
    if (ct_equal(dh, kZero)) return fail(Error::ZeroSharedSecret);
    return dh;
}

// The context is enc followed by pkR, which ties the shared secret to this exchange. Encap and
// decap must pass the two in the same order or their secrets differ.
Result<SecretBuffer, Error> dhkem_extract_and_expand(ByteView dh, ByteView enc, ByteView pkR) {
    const Bytes suite_id = kem_suite_id(KemId::DhkemX25519);
    Bytes kem_context(enc.begin(), enc.end());
    wexa_base::append(kem_context, pkR);
    auto eae_prk = labeled_extract(suite_id, {}, "eae_prk", dh);
    return labeled_expand(suite_id, eae_prk, "shared_secret", kem_context, kNh);
}

// Leaves KeyPair::key empty: dhkem_encap needs just sk and pk for its ephemeral key, and
// derive_key_pair fills in the rest for lasting keys.
KeyPair dhkem_derive(ByteView ikm) {
    const Bytes suite_id = kem_suite_id(KemId::DhkemX25519);
    auto prk = labeled_extract(suite_id, {}, "dkp_prk", ikm);
    // Expanding 32 bytes cannot fail.
    SecretBuffer sk = std::move(labeled_expand(suite_id, prk, "sk", {}, kX25519Size).value());
    auto pk = x25519::x25519_base(sk.fixed<kX25519Size>());
    return {std::move(sk), Bytes(pk.begin(), pk.end())};
}

struct Encapsulated {
    SecretBuffer shared_secret;
    Bytes enc;
};

Result<Encapsulated, Error> dhkem_encap(ByteView pkR, const KeyPair& ephemeral) {
    if (pkR.size() != kX25519Size) return fail(Error::BadKeyLength);
    WEXA_TRY(auto dh, dh_checked(ephemeral.sk, pkR));
    // Kept as a Result and unwrapped after the wipe, so that dh is also wiped when the expansion
    // fails.
    auto ss = dhkem_extract_and_expand(dh, ephemeral.pk, pkR);
    wipe(dh);
    WEXA_TRY(auto shared, std::move(ss));
    return Encapsulated{std::move(shared), ephemeral.pk};
}

Result<SecretBuffer, Error> dhkem_decap(ByteView enc, ByteView skR) {
    if (enc.size() != kX25519Size) return fail(Error::BadCiphertextLength);
    if (skR.size() != kX25519Size) return fail(Error::BadKeyLength);
    WEXA_TRY(auto dh, dh_checked(skR, enc));
    // The sender mixed pkR into the secret, so the receiver recomputes it from its private key
    // instead of asking the caller for it.
    const auto pkR = x25519::x25519_base(skR.first<kX25519Size>());
    auto ss = dhkem_extract_and_expand(dh, enc, pkR);
    wipe(dh);
    return ss;
}

// ---- X-Wing

Result<Encapsulated, Error> xwing_encap(ByteView pkR, ByteView eseed) {
    WEXA_TRY(auto e, xwing::encaps_derand(pkR, eseed));
    // The SecretBuffer is filled before the wipe; the other order would hand on wiped bytes as the
    // shared secret.
    Encapsulated out{SecretBuffer(e.ss), std::move(e.ct)};
    wipe(e.ss);
    return out;
}

Result<SecretBuffer, Error> xwing_decap(ByteView enc, const xwing::SecretKey& skR) {
    WEXA_TRY(auto ss, xwing::decaps(skR, enc));
    SecretBuffer out(ss);
    wipe(ss);
    return out;
}

// ---- Key schedule (base mode: empty psk and psk_id)

// mode || psk_id_hash || info_hash: public inputs only, and a sender to many recipients (a commit's
// path secrets) passes the same info each time, so the last one is kept per thread.
const Bytes& schedule_context(const Bytes& suite_id, ByteView info) {
    // One entry per thread, so no lock is needed. The returned reference points into it and holds
    // until the next call on the same thread, which may overwrite it.
    struct Last {
        Bytes suite_id, info, context;
    };
    thread_local Last last;
    // An empty context means nothing has been computed yet on this thread. The four-iterator
    // std::equal also compares lengths, so an info that is a mere prefix of the last one does not
    // match.
    if (!last.context.empty() && last.suite_id == suite_id &&
        std::equal(info.begin(), info.end(), last.info.begin(), last.info.end()))
        return last.context;
    const auto psk_id_hash = labeled_extract(suite_id, {}, "psk_id_hash", {});
    const auto info_hash = labeled_extract(suite_id, {}, "info_hash", info);
    last.suite_id = suite_id;
    last.info.assign(info.begin(), info.end());
    // The mode byte starts a fresh buffer, giving 1 + 32 + 32 = 65 bytes once both hashes are
    // appended.
    last.context = Bytes{kModeBase};
    wexa_base::append(last.context, psk_id_hash);
    wexa_base::append(last.context, info_hash);
    return last.context;
}

Result<Context, Error> key_schedule(const Suite& suite, ByteView shared_secret, ByteView info) {
    const Bytes suite_id = hpke_suite_id(suite);
    const Bytes& context = schedule_context(suite_id, info);
    // The shared secret goes in as the salt; the input key material is the psk, which is empty in
    // base mode.
    const auto secret = labeled_extract(suite_id, shared_secret, "secret", {});
    WEXA_TRY(auto key, labeled_expand(suite_id, secret, "key", context, aead_key_size(suite.aead)));
    WEXA_TRY(auto base_nonce,
             labeled_expand(suite_id, secret, "base_nonce", context, aead_nonce_size(suite.aead)));
    WEXA_TRY(auto exporter, labeled_expand(suite_id, secret, "exp", context, kNh));
    return ContextAccess::make(suite, std::move(key), std::move(base_nonce), std::move(exporter));
}

// Takes the KEM's Result unopened, so both KEM branches share one path and a failed encapsulation
// returns here before any key is derived.
Result<SenderSetup, Error> finish_sender(const Suite& suite, Result<Encapsulated, Error> encapsulated,
                                         ByteView info) {
    WEXA_TRY(auto e, std::move(encapsulated));
    WEXA_TRY(auto ctx, key_schedule(suite, e.shared_secret, info));
    return SenderSetup{std::move(e.enc), std::move(ctx)};
}

}  // namespace

std::size_t enc_size(KemId kem) noexcept {
    switch (kem) {
        case KemId::DhkemX25519:
            return kX25519Size;
        case KemId::XWing:
            return xwing::kCiphertextSize;
    }
    // Reached for an id outside the enumerators, which a cast from a wire value can produce.
    return 0;
}

std::size_t public_key_size(KemId kem) noexcept {
    switch (kem) {
        case KemId::DhkemX25519:
            return kX25519Size;
        case KemId::XWing:
            return xwing::kPublicKeySize;
    }
    return 0;
}

std::size_t private_key_size(KemId kem) noexcept {
    switch (kem) {
        case KemId::DhkemX25519:
            return kX25519Size;
        case KemId::XWing:
            return xwing::kSecretKeySize;
    }
    return 0;
}

Result<KeyPair, Error> derive_key_pair(KemId kem, ByteView ikm) {
    switch (kem) {
        case KemId::DhkemX25519: {
            KeyPair kp = dhkem_derive(ikm);
            WEXA_TRY(kp.key, PrivateKey::make(kem, kp.sk));
            return kp;
        }
        case KemId::XWing: {
            // The input of any length is stretched with SHAKE256 to a seed. That seed is the
            // stored private key, and keygen_from_seed must read it before it is moved into the
            // result.
            SecretBuffer seed(xwing::kSecretKeySize);
            Shake256 xof;
            xof.absorb(ikm);
            xof.squeeze(seed.span());
            WEXA_TRY(auto kp, xwing::keygen_from_seed(seed));
            // Passing on the key that keygen has already expanded saves PrivateKey from expanding
            // the seed a second time.
            return KeyPair{std::move(seed), std::move(kp.pk), PrivateKey::make(std::move(kp.sk))};
        }
    }
    return fail(Error::UnsupportedAlgorithm);
}

Result<KeyPair, Error> generate_key_pair(KemId kem) {
    if (!known_kem(kem)) return fail(Error::UnsupportedAlgorithm);
    return derive_key_pair(kem, random_secret(kNh));
}

Result<Bytes, Error> public_key(KemId kem, ByteView sk) {
    switch (kem) {
        case KemId::DhkemX25519: {
            if (sk.size() != kX25519Size) return fail(Error::BadKeyLength);
            auto pk = x25519::x25519_base(sk.first<kX25519Size>());
            return Bytes(pk.begin(), pk.end());
        }
        case KemId::XWing:
            return xwing::public_key(sk);
    }
    return fail(Error::UnsupportedAlgorithm);
}

Bytes Context::nonce() const {
    Bytes n(base_nonce_.begin(), base_nonce_.end());
    // XORs the counter, big-endian, into the last eight bytes. At sequence 0 the nonce is the base
    // nonce itself; at 258 (0x0102) the last byte is XORed with 02 and the one before it with 01.
    // The base nonce must be at least eight bytes long.
    for (std::size_t i = 0; i < sizeof(seq_); ++i)
        n[n.size() - 1 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
    return n;
}

Result<Bytes, Error> Context::seal(ByteView aad, ByteView plaintext) {
    // Stops one short of the end: another increment would wrap the counter to 0 and repeat nonces
    // under the same key.
    if (seq_ == std::numeric_limits<std::uint64_t>::max()) return fail(Error::MessageLimitReached);
    WEXA_TRY(auto ct, aead_seal(suite_.aead, key_, nonce(), aad, plaintext));
    // Reached after a successful seal, since WEXA_TRY returns early on an error and leaves the
    // number unused.
    ++seq_;
    return ct;
}

Result<Bytes, Error> Context::open(ByteView aad, ByteView ciphertext) {
    if (seq_ == std::numeric_limits<std::uint64_t>::max()) return fail(Error::MessageLimitReached);
    WEXA_TRY(auto pt, aead_open(suite_.aead, key_, nonce(), aad, ciphertext));
    // A message that fails to open leaves the counter alone, so a corrupted one does not put the
    // receiver out of step with the genuine message that follows.
    ++seq_;
    return pt;
}

// Does not touch the counter, so exports can be mixed with seal and open in any order and repeat
// exactly. The length is hashed in too, so a 16-byte export is not the start of a 32-byte one with
// the same context.
Result<SecretBuffer, Error> Context::export_secret(ByteView exporter_context, std::size_t length) const {
    if (length > kHkdfSha256MaxOutput) return fail(Error::BadOutputLength);
    return labeled_expand(hpke_suite_id(suite_), exporter_secret_, "sec", exporter_context, length);
}

std::size_t sender_seed_size(KemId kem) noexcept {
    switch (kem) {
        case KemId::DhkemX25519:
            return kNh;
        case KemId::XWing:
            return xwing::kEncapsSeedSize;
    }
    return 0;
}

Result<SenderSetup, Error> setup_base_sender(const Suite& suite, ByteView pkR, ByteView info) {
    // Checked here as well as in the callee, so that no randomness is drawn for an unknown suite,
    // whose seed size could be 0.
    if (!known_suite(suite)) return fail(Error::UnsupportedAlgorithm);
    return setup_base_sender_derand(suite, pkR, info, random_secret(sender_seed_size(suite.kem)));
}

Result<SenderSetup, Error> setup_base_sender_derand(const Suite& suite, ByteView pkR, ByteView info,
                                                    ByteView ikmE) {
    if (!known_suite(suite)) return fail(Error::UnsupportedAlgorithm);
    switch (suite.kem) {
        case KemId::DhkemX25519:
            // ikmE is input to the key derivation here, not the ephemeral private key itself. The
            // derived pair is a temporary that lives until finish_sender returns.
            return finish_sender(suite, dhkem_encap(pkR, dhkem_derive(ikmE)), info);
        case KemId::XWing:
            // ikmE goes to the encapsulation directly, with no derivation step before it.
            return finish_sender(suite, xwing_encap(pkR, ikmE), info);
    }
    return fail(Error::UnsupportedAlgorithm);
}

Result<PrivateKey, Error> PrivateKey::make(KemId kem, ByteView sk) {
    PrivateKey key;
    key.kem_ = kem;
    switch (kem) {
        case KemId::DhkemX25519:
            if (sk.size() != kX25519Size) return fail(Error::BadKeyLength);
            key.dhkem_ = SecretBuffer(sk);
            return key;
        case KemId::XWing: {
            // Expands the seed once here; later decaps with this object reuse the result.
            WEXA_TRY(key.xwing_, xwing::SecretKey::from_seed(sk));
            return key;
        }
    }
    return fail(Error::UnsupportedAlgorithm);
}

PrivateKey PrivateKey::make(xwing::SecretKey sk) {
    PrivateKey key;
    key.kem_ = KemId::XWing;
    key.xwing_ = std::move(sk);
    return key;
}

ByteView PrivateKey::bytes() const noexcept {
    // A default object has the DHKEM id and an empty dhkem_, which is why it yields an empty view.
    return kem_ == KemId::XWing ? xwing_.seed() : dhkem_.view();
}

Result<SecretBuffer, Error> PrivateKey::decap(ByteView enc) const {
    switch (kem_) {
        case KemId::DhkemX25519:
            return dhkem_decap(enc, dhkem_);
        case KemId::XWing:
            return xwing_decap(enc, xwing_);
    }
    return fail(Error::UnsupportedAlgorithm);
}

Result<Context, Error> setup_base_receiver(const Suite& suite, ByteView enc, const PrivateKey& skR,
                                           ByteView info) {
    if (!known_suite(suite)) return fail(Error::UnsupportedAlgorithm);
    // decap picks its algorithm by the key's own KEM, not the suite's, so a mismatch has to be
    // caught before it.
    if (skR.kem() != suite.kem) return fail(Error::BadKeyLength);
    WEXA_TRY(auto ss, skR.decap(enc));
    return key_schedule(suite, ss, info);
}

Result<Context, Error> setup_base_receiver(const Suite& suite, ByteView enc, ByteView skR, ByteView info) {
    if (!known_suite(suite)) return fail(Error::UnsupportedAlgorithm);
    // Rejects a wrong-sized enc before the work of expanding an X-Wing key.
    if (enc.size() != enc_size(suite.kem)) return fail(Error::BadCiphertextLength);
    WEXA_TRY(auto key, PrivateKey::make(suite.kem, skR));
    // The argument is now a PrivateKey, so this calls the overload above and does not recurse.
    return setup_base_receiver(suite, enc, key, info);
}

Result<Sealed, Error> seal_base(const Suite& suite, ByteView pkR, ByteView info, ByteView aad,
                                ByteView plaintext) {
    if (!known_suite(suite)) return fail(Error::UnsupportedAlgorithm);
    return seal_base_derand(suite, pkR, info, aad, plaintext, random_secret(sender_seed_size(suite.kem)));
}

Result<Sealed, Error> seal_base_derand(const Suite& suite, ByteView pkR, ByteView info, ByteView aad,
                                       ByteView plaintext, ByteView ikmE) {
    WEXA_TRY(auto setup, setup_base_sender_derand(suite, pkR, info, ikmE));
    // The context is fresh and dropped on return, so this message uses sequence 0. Calling again
    // with the same ikmE, pkR and info would rebuild the same key and nonce, so each message needs
    // new randomness.
    WEXA_TRY(auto ct, setup.ctx.seal(aad, plaintext));
    return Sealed{std::move(setup.enc), std::move(ct)};
}

Result<Bytes, Error> open_base(const Suite& suite, ByteView enc, ByteView skR, ByteView info, ByteView aad,
                               ByteView ciphertext) {
    // Builds a PrivateKey from the bare bytes on each call; a receiver opening many messages with
    // an X-Wing key saves that work with the overload below.
    WEXA_TRY(auto ctx, setup_base_receiver(suite, enc, skR, info));
    return ctx.open(aad, ciphertext);
}

Result<Bytes, Error> open_base(const Suite& suite, ByteView enc, const PrivateKey& skR, ByteView info,
                               ByteView aad, ByteView ciphertext) {
    WEXA_TRY(auto ctx, setup_base_receiver(suite, enc, skR, info));
    return ctx.open(aad, ciphertext);
}

}  // namespace wexa_crypto::hpke
