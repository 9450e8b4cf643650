/*
 * Checks a home's signed statement about a device and hands back its decoded fields. Verification
 * picks the home's key by id, checks the signature over a fixed prefix plus the raw body, and only
 * then parses the body and tests its home, identity, times and keys. A caller who does not yet
 * know which home's keys to fetch asks for the unverified home first, then verifies with those
 * keys. Parsing and key failures are reduced to the protocol's fixed error words.
 */
#include "wexa-proto/src/attestation.hpp"

#include <algorithm>

#include "wexa-base/src/json.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/identity.hpp"
#include "wexa-proto/src/point.hpp"

namespace wexa_proto {
namespace {

// The error keeps only a view of `word`, so pass one of the encoding_word constants and not a
// temporary string.
Error bad(std::string_view word) {
    return Error::BadEncoding{word};
}

// base64 → exactly 32 bytes → a curve point; `word` names the key in the last failure.
wexa_base::Result<wexa_crypto::ed25519::PublicKey, Error> decode_ed25519(std::string_view text,
                                                                         std::string_view word) {
    WEXA_TRY(const auto bytes, unb64(text));
    // The length must be settled before the copy below, which writes into a fixed-size array.
    if (bytes.size() != wexa_crypto::ed25519::kPublicKeySize)
        return wexa_base::fail(bad(encoding_word::kKey32));
    if (!is_ed25519_point(bytes)) return wexa_base::fail(bad(word));
    wexa_crypto::ed25519::PublicKey key;
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// Drops the JSON reader's detailed message in favour of one fixed word.
wexa_base::Result<Attestation, Error> read_body(std::string_view body) {
    auto att = read_attestation(body);
    if (!att.ok()) return wexa_base::fail(bad(encoding_word::kAttestationJson));
    return std::move(att).value();
}

}  // namespace

wexa_base::Result<Attestation> read_attestation(std::string_view body) {
    return wexa_base::json::read<Attestation>(body);
}

std::string Attestation::account() const {
    return user + "@" + home;
}

std::string Attestation::device_id() const {
    return user + "@" + home + "/" + device;
}

wexa_base::Result<wexa_base::Bytes, Error> Attestation::mls_key_bytes() const {
    return unb64(mls_key);
}

wexa_base::Result<wexa_crypto::ed25519::PublicKey, Error> Attestation::auth_public_key() const {
    return decode_ed25519(auth_key, encoding_word::kAuthKey);
}

wexa_base::Bytes attestation_signed_bytes(std::string_view body) {
    wexa_base::Bytes out;
    // 14 characters plus the zero byte make 15; the explicit length keeps that zero, at which a
    // plain C string would end.
    out.reserve(15 + body.size());
    wexa_base::append(out, std::string_view("WEXA-ATTEST-v1\0", 15));
    wexa_base::append(out, body);
    return out;
}

wexa_base::Result<Attestation, Error> SignedAttestation::verify(const HomeKeys& keys,
                                                                std::uint64_t time) const {
    // With a repeated kid the first entry in the document's order is used and later ones are not
    // tried.
    const auto entry =
        std::find_if(keys.keys.begin(), keys.keys.end(), [&](const HomeKey& k) { return k.kid == kid; });
    if (entry == keys.keys.end()) return wexa_base::fail(Error::UnknownHomeKey{kid});
    WEXA_TRY(const auto home_key, decode_ed25519(entry->ed25519, encoding_word::kHomeKey));

    WEXA_TRY(const auto signature, unb64(sig));
    if (signature.size() != wexa_crypto::ed25519::kSignatureSize)
        return wexa_base::fail(bad(encoding_word::kSignature));
    // The signature covers the body text as received, so this has to come before parsing, and no
    // field is acted on until it passes.
    if (!wexa_crypto::ed25519::verify(home_key, attestation_signed_bytes(body), signature)) {
        return wexa_base::fail(Error::BadSignature{});
    }

    WEXA_TRY(auto att, read_body(body));
    if (att.v != 1) return wexa_base::fail(bad(encoding_word::kAttestationVersion));
    if (att.home != keys.home) return wexa_base::fail(Error::WrongHome{att.home, keys.home});
    const std::string device_id = att.device_id();
    if (!parse_device(device_id).ok()) return wexa_base::fail(Error::InvalidIdentity{device_id});
    // issued may lie up to the tolerance ahead of t; expires is inclusive. Written without t + 300 so a
    // time near 2^64 cannot wrap.
    if (att.issued > time && att.issued - time > kIssuedTolerance) return wexa_base::fail(Error::Expired{});
    // With issued 1000 and expires 2000, times 700 to 2000 pass, while 699 and 2001 fail.
    if (time > att.expires) return wexa_base::fail(Error::Expired{});
    // The decoded key is dropped here; the call only ensures that auth_public_key will succeed on
    // the returned statement.
    WEXA_TRY_VOID(att.auth_public_key());
    WEXA_TRY(const auto mls, att.mls_key_bytes());
    if (mls.size() != kMlsKeySize) return wexa_base::fail(bad(encoding_word::kMlsKey));
    if (att.drop_key) {
        WEXA_TRY(const auto drop, unb64(*att.drop_key));
        if (drop.size() != kDropKeySize) return wexa_base::fail(bad(encoding_word::kDropKey));
    }
    return att;
}

wexa_base::Result<std::string, Error> SignedAttestation::unverified_home() const {
    WEXA_TRY(auto att, read_body(body));
    if (!valid_home(att.home)) return wexa_base::fail(Error::InvalidIdentity{att.home});
    return std::move(att.home);
}

}  // namespace wexa_proto
