/*
 * Binds a cipher suite id to concrete primitives and adds the MLS labelling on top of them. An id
 * enters through CipherSuite::get, which admits three suites; after that the id only selects the
 * AEAD and the KEM, while hashing, MACs, key derivation and signatures are the same for all three.
 * Labelled operations first serialise label and context into one byte string and then call the
 * primitive, so both sides must build identical bytes. Failures of the primitives are mostly
 * returned as Errc::Crypto errors.
 */
#include "wexa-mls/src/suite.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "wexa-crypto/src/aead.hpp"
#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-crypto/src/hkdf.hpp"
#include "wexa-crypto/src/hpke.hpp"
#include "wexa-crypto/src/random.hpp"

namespace wexa_mls {

namespace hpke = wexa_crypto::hpke;

namespace {

constexpr std::string_view kLabelPrefix = "MLS 1.0 ";

// Adds the protocol prefix for signing and HPKE labels; expand_with_label writes the same bytes
// piecewise instead.
Bytes labelled(std::string_view label) {
    Bytes out = wexa_base::to_bytes(kLabelPrefix);
    wexa_base::append(out, label);
    return out;
}

// label<V> || content<V>: SignContent, EncryptContext and RefHashInput share this shape.
Bytes label_and_value(ByteView label, ByteView value) {
    tls::Writer w;
    w.opaque(label);
    w.opaque(value);
    return w.take();
}

// Every id other than the AES suite falls through to ChaCha20-Poly1305. That is right only for the
// ids CipherSuite::get admits, so a new suite with another AEAD needs its own case here.
wexa_crypto::AeadId aead_of(std::uint16_t id) {
    return id == kSuiteX25519Aes128 ? wexa_crypto::AeadId::Aes128Gcm : wexa_crypto::AeadId::ChaCha20Poly1305;
}

// The KEM is the only other part that varies; an id that is not the X-Wing suite gets X25519.
hpke::Suite hpke_of(std::uint16_t id) {
    return hpke::Suite{id == kSuiteXWing ? hpke::KemId::XWing : hpke::KemId::DhkemX25519,
                       hpke::KdfId::HkdfSha256, aead_of(id)};
}

Error crypto_error(wexa_crypto::Error e) {
    return Error{Errc::Crypto, std::string(wexa_crypto::to_string(e)), 0};
}

}  // namespace

// Also names suites that CipherSuite::get refuses, so an error or log can still describe them.
// Unknown ids become padded hex, for example 10 gives 0x000a.
std::string suite_name(std::uint16_t id) {
    switch (id) {
        case 0x0001:
            return "MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519";
        case 0x0002:
            return "MLS_128_DHKEMP256_AES128GCM_SHA256_P256";
        case 0x0003:
            return "MLS_128_DHKEMX25519_CHACHA20POLY1305_SHA256_Ed25519";
        case 0x0004:
            return "MLS_256_DHKEMX448_AES256GCM_SHA512_Ed448";
        case 0x0005:
            return "MLS_256_DHKEMP521_AES256GCM_SHA512_P521";
        case 0x0006:
            return "MLS_256_DHKEMX448_CHACHA20POLY1305_SHA512_Ed448";
        case 0x0007:
            return "MLS_256_DHKEMP384_AES256GCM_SHA384_P384";
        case kSuiteXWing:
            return "MLS_128_XWING_CHACHA20POLY1305_SHA256_Ed25519";
        default:
            return fmt::format("0x{:04x}", id);
    }
}

// The gate for suite ids: the helpers above fall back to a default for ids they do not know, so
// unsupported ones have to be stopped here.
Result<CipherSuite> CipherSuite::get(std::uint16_t id) {
    if (id != kSuiteX25519Aes128 && id != kSuiteX25519ChaCha && id != kSuiteXWing) return fail_suite(id);
    return CipherSuite(id);
}

std::size_t CipherSuite::aead_key_size() const {
    return wexa_crypto::aead_key_size(aead_of(id_));
}
std::size_t CipherSuite::aead_nonce_size() const {
    return wexa_crypto::aead_nonce_size(aead_of(id_));
}

std::size_t CipherSuite::hpke_public_key_size() const {
    return hpke::public_key_size(hpke_of(id_).kem);
}

Bytes CipherSuite::hash(ByteView data) const {
    auto d = wexa_crypto::sha256(data);
    return Bytes(d.begin(), d.end());
}

Bytes CipherSuite::mac(ByteView key, ByteView data) const {
    auto d = wexa_crypto::hmac_sha256(key, data);
    return Bytes(d.begin(), d.end());
}

bool CipherSuite::verify_mac(ByteView key, ByteView data, ByteView tag) const {
    // The tag is recomputed and compared through ct_equal rather than ==, whose running time may
    // depend on where the first difference lies.
    return wexa_crypto::ct_equal(mac(key, data), tag);
}

Secret CipherSuite::extract(ByteView salt, ByteView ikm) const {
    // An empty salt is the all-zero string of hash length, which HKDF treats the same way.
    return wexa_crypto::hkdf_extract(salt, ikm);
}

Secret CipherSuite::expand(ByteView prk, ByteView info, std::size_t length) const {
    auto r = wexa_crypto::hkdf_expand(prk, info, length);
    // Callers pass hash-length PRKs and lengths within HKDF's range; anything else is a bug.
    if (!r.ok()) return Secret(length);
    return std::move(r).value();
}

namespace {
// HKDF-Expand past 255 blocks: the same HMAC chain, with the one-byte block counter wrapping. The
// first 8160 bytes equal standard HKDF-Expand; only exports longer than that (up to 65535 bytes) use
// the continuation.
Secret long_expand(ByteView prk, ByteView info, std::size_t length) {
    Secret out;
    Bytes block;
    std::uint8_t counter = 0;
    while (out.size() < length) {
        // The block is still empty in the first round, so the first input is just info and
        // counter, as HKDF requires.
        Bytes input = block;
        wexa_base::append(input, info);
        // Incremented before use, so the first block gets 1 and block 255 gets 255. Block 256
        // wraps to 0 and block 257 uses 1 again, but the inputs still differ through the chained
        // previous block.
        input.push_back(++counter);
        auto t = wexa_crypto::hmac_sha256(prk, input);
        // The input contains the previous output block, which is key material, so it is cleared
        // each round.
        wexa_crypto::wipe(input);
        block.assign(t.begin(), t.end());
        wexa_crypto::wipe(t);
        // The last block is cut to what is missing: a length of 8161 takes 255 full blocks of 32
        // bytes and one byte of the 256th.
        out.append(ByteView(block).first(std::min(block.size(), length - out.size())));
    }
    wexa_crypto::wipe(block);
    return out;
}
}  // namespace

Result<Secret> CipherSuite::expand_with_label(ByteView secret, std::string_view label, ByteView context,
                                              std::size_t length) const {
    // The length is written into the info as 16 bits, so a larger one would be truncated by the
    // cast below.
    if (length > 0xffff) return fail(Errc::Limit, "derived length above 65535");
    tls::Writer w;
    w.u16(static_cast<std::uint16_t>(length));
    // One length covers prefix and label together, matching the encoding of the joined string
    // without building it. For "key" that is 8 + 3 = 11.
    w.varint(kLabelPrefix.size() + label.size());
    w.raw(wexa_base::as_bytes(kLabelPrefix));
    w.raw(wexa_base::as_bytes(label));
    w.opaque(context);
    // Standard HKDF stops at this limit, so only longer requests take the continuation. The info
    // bytes are the same on both routes.
    if (length > wexa_crypto::kHkdfSha256MaxOutput) return long_expand(secret, w.bytes(), length);
    auto r = wexa_crypto::hkdf_expand(secret, w.bytes(), length);
    if (!r.ok()) return wexa_base::fail(crypto_error(r.error()));
    return std::move(r).value();
}

// Expansion with an empty context to exactly one hash length, so the result can itself serve as
// the secret of a further derivation.
Secret CipherSuite::derive_secret(ByteView secret, std::string_view label) const {
    auto r = expand_with_label(secret, label, {}, hash_size());
    return r.ok() ? std::move(r).value() : Secret(hash_size());
}

// The generation number is the whole context, four bytes wide, so one secret and label give a
// different output for each generation.
Secret CipherSuite::derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation,
                                       std::size_t length) const {
    tls::Writer g;
    g.u32(generation);
    auto r = expand_with_label(secret, label, g.bytes(), length);
    return r.ok() ? std::move(r).value() : Secret(length);
}

// The label is hashed as given, without the "MLS 1.0 " prefix that the signing functions add, so
// callers must pass the complete string.
Bytes CipherSuite::ref_hash(std::string_view label, ByteView value) const {
    return hash(label_and_value(wexa_base::as_bytes(label), value));
}

Result<Bytes> CipherSuite::seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) const {
    auto r = wexa_crypto::aead_seal(aead_of(id_), key, nonce, aad, plaintext);
    if (!r.ok()) return wexa_base::fail(crypto_error(r.error()));
    return std::move(r).value();
}

Result<Bytes> CipherSuite::open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) const {
    auto r = wexa_crypto::aead_open(aead_of(id_), key, nonce, aad, ciphertext);
    if (!r.ok()) return wexa_base::fail(crypto_error(r.error()));
    return std::move(r).value();
}

// The private key kept here is the Ed25519 seed, which is what signature_key_from_private expects
// back.
SignatureKeyPair CipherSuite::generate_signature_key() const {
    auto kp = wexa_crypto::ed25519::generate();
    return SignatureKeyPair{std::move(kp.seed), Bytes(kp.pub.begin(), kp.pub.end())};
}

// Recomputes the public half from the seed, which lets load_signature_key compare it with the key
// it was asked for.
Result<SignatureKeyPair> CipherSuite::signature_key_from_private(ByteView private_key) const {
    auto kp = wexa_crypto::ed25519::from_seed(private_key);
    if (!kp.ok()) return wexa_base::fail(crypto_error(kp.error()));
    return SignatureKeyPair{std::move(kp->seed), Bytes(kp->pub.begin(), kp->pub.end())};
}

Result<Bytes> CipherSuite::sign_with_label(ByteView private_key, std::string_view label,
                                           ByteView content) const {
    auto sig = wexa_crypto::ed25519::sign(private_key, label_and_value(labelled(label), content));
    if (!sig.ok()) return wexa_base::fail(crypto_error(sig.error()));
    return Bytes(sig->begin(), sig->end());
}

// Writes only the label half of the signed content. The caller must append the content with its
// length, as label_and_value does, for a signature from sign_prepared to pass verify_with_label.
void CipherSuite::write_sign_label(tls::Writer& w, std::string_view label) {
    w.opaque(labelled(label));
}

// Signs the bytes exactly as handed over and adds no label, so they must already start with what
// write_sign_label produces.
Result<Bytes> CipherSuite::sign_prepared(ByteView private_key, ByteView sign_content) const {
    auto sig = wexa_crypto::ed25519::sign(private_key, sign_content);
    if (!sig.ok()) return wexa_base::fail(crypto_error(sig.error()));
    return Bytes(sig->begin(), sig->end());
}

bool CipherSuite::verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                                    ByteView signature) const {
    return wexa_crypto::ed25519::verify(public_key, label_and_value(labelled(label), content), signature);
}

// Deterministic: the same input keying material gives the same pair under one KEM, so the input
// must be kept as secret as the private key.
Result<HpkeKeyPair> CipherSuite::derive_key_pair(ByteView ikm) const {
    auto kp = hpke::derive_key_pair(hpke_of(id_).kem, ikm);
    if (!kp.ok()) return wexa_base::fail(crypto_error(kp.error()));
    return HpkeKeyPair{std::move(kp->sk), std::move(kp->pk)};
}

HpkeKeyPair CipherSuite::generate_key_pair() const {
    Secret ikm = wexa_crypto::random_secret(hash_size());
    auto kp = derive_key_pair(ikm);
    return kp.ok() ? std::move(kp).value() : HpkeKeyPair{};
}

Result<HpkeCiphertext> CipherSuite::encrypt_with_label(ByteView public_key, std::string_view label,
                                                       ByteView context, ByteView plaintext) const {
    // Draws a fresh seed for each call, sized for the suite's KEM, and leaves the work to the
    // overload below.
    return encrypt_with_label(public_key, label, context, plaintext,
                              wexa_crypto::random_secret(encryption_seed_size()));
}

std::size_t CipherSuite::encryption_seed_size() const {
    return hpke::sender_seed_size(hpke_of(id_).kem);
}

// The seed replaces the randomness of the encapsulation, so equal inputs give equal ciphertexts.
// Use a seed for one encryption only: repeating it for the same recipient, label and context
// repeats the AEAD key and nonce.
Result<HpkeCiphertext> CipherSuite::encrypt_with_label(ByteView public_key, std::string_view label,
                                                       ByteView context, ByteView plaintext,
                                                       ByteView seed) const {
    Bytes info = label_and_value(labelled(label), context);
    // The additional data is empty because label and context are already bound through the info.
    auto s = hpke::seal_base_derand(hpke_of(id_), public_key, info, {}, plaintext, seed);
    if (!s.ok()) return wexa_base::fail(crypto_error(s.error()));
    return HpkeCiphertext{std::move(s->enc), std::move(s->ct)};
}

Result<Secret> CipherSuite::decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                                               ByteView kem_output, ByteView ciphertext) const {
    // Must rebuild the sender's info byte for byte; a different label or context derives another
    // key and the open fails.
    Bytes info = label_and_value(labelled(label), context);
    auto p = hpke::open_base(hpke_of(id_), kem_output, private_key, info, {}, ciphertext);
    if (!p.ok()) return wexa_base::fail(crypto_error(p.error()));
    // The plaintext is copied into a Secret first, and the buffer it was decrypted into is then
    // wiped so no second copy lingers.
    Secret out(*p);
    wexa_crypto::wipe(p.value());
    return out;
}

Bytes CipherSuite::random(std::size_t n) const {
    return wexa_crypto::random(n);
}

}  // namespace wexa_mls
