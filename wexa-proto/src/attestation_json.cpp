// The member tables and codecs of the records of attestation.hpp.
#include "wexa-proto/src/attestation.hpp"

#include "wexa-base/src/json.hpp"

// Pairs each JSON key with its member. The return type is deduced, so the table has to be defined
// before anything that uses it, which is why it stands above its WEXA_JSON_DEFINE.
constexpr auto wexa_proto::Attestation::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("v", &Attestation::v),
                      j::required("home", &Attestation::home),
                      j::required("user", &Attestation::user),
                      j::required("user_id", &Attestation::user_id),
                      j::required("device", &Attestation::device),
                      j::required("auth_key", &Attestation::auth_key),
                      j::required("mls_key", &Attestation::mls_key),
                      j::optional("drop_key", &Attestation::drop_key),
                      j::required("issued", &Attestation::issued),
                      j::required("expires", &Attestation::expires)};
}
WEXA_JSON_DEFINE(wexa_proto::Attestation);

constexpr auto wexa_proto::HomeKey::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("kid", &HomeKey::kid), j::required("ed25519", &HomeKey::ed25519)};
}
WEXA_JSON_DEFINE(wexa_proto::HomeKey);

// The elements of `keys` are records themselves, read through HomeKey's own table.
constexpr auto wexa_proto::HomeKeys::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("home", &HomeKeys::home), j::required("keys", &HomeKeys::keys)};
}
WEXA_JSON_DEFINE(wexa_proto::HomeKeys);

constexpr auto wexa_proto::SignedAttestation::json_fields() {
    namespace j = wexa_base::json;
    // The body is a JSON string that itself holds JSON text. Declaring it as a plain string keeps
    // the exact characters the signature was made over; a nested record would lose their spacing
    // and key order.
    return std::tuple{j::required("body", &SignedAttestation::body),
                      j::required("kid", &SignedAttestation::kid),
                      j::required("sig", &SignedAttestation::sig)};
}
WEXA_JSON_DEFINE(wexa_proto::SignedAttestation);
