// The member tables and codecs of the records of link.hpp.
#include "wexa-client/src/records/devices/link.hpp"

#include "wexa-base/src/json.hpp"

// The return type is deduced, so the compiler must have seen this body before anything uses the
// table; it has to stay above the WEXA_JSON_DEFINE of the same record. Each entry pairs a key with
// a member pointer, so renaming a member leaves the JSON key as it is.
constexpr auto wexa_client::link::Pending::json_fields() {
    namespace j = wexa_base::json;
    // The text form writes the keys in the order of these entries.
    return std::tuple{j::required("device", &Pending::device), j::required("code", &Pending::code),
                      j::required("b_public", &Pending::b_public),
                      j::required("auth_key", &Pending::auth_key)};
}
WEXA_JSON_DEFINE(wexa_client::link::Pending);

constexpr auto wexa_client::link::Offer::json_fields() {
    namespace j = wexa_base::json;
    // The key "public" is a reserved word in C++, so the member carries a trailing underscore.
    // `request` may have no value, and Omit::never keeps its key in the output even then.
    return std::tuple{j::required("link_id", &Offer::link_id), j::required("secret", &Offer::secret),
                      j::required("public", &Offer::public_), j::required("expires", &Offer::expires),
                      j::optional("request", &Offer::request, j::Omit::never)};
}
WEXA_JSON_DEFINE(wexa_client::link::Offer);

constexpr auto wexa_client::link::GivenUp::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("conversation", &GivenUp::conversation),
                      j::required("error", &GivenUp::error)};
}
WEXA_JSON_DEFINE(wexa_client::link::GivenUp);

constexpr auto wexa_client::link::Job::json_fields() {
    namespace j = wexa_base::json;
    // A job reads only if the first six keys are present. `sealed` and `given_up` may be missing,
    // and they are left out again on writing when default or empty, so a job with nothing given up
    // has no "given_up" key.
    return std::tuple{j::required("device", &Job::device),
                      j::required("b_public", &Job::b_public),
                      j::required("link_id", &Job::link_id),
                      j::required("todo", &Job::todo),
                      j::required("total", &Job::total),
                      j::required("bundle_sent", &Job::bundle_sent),
                      j::defaulted("sealed", &Job::sealed, j::Omit::if_default),
                      j::defaulted("given_up", &Job::given_up, j::Omit::if_empty)};
}
WEXA_JSON_DEFINE(wexa_client::link::Job);

constexpr auto wexa_client::link::Incoming::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("link_id", &Incoming::link_id), j::required("secret", &Incoming::secret),
                      j::required("public", &Incoming::public_), j::required("a_device", &Incoming::a_device),
                      j::required("expires", &Incoming::expires)};
}
WEXA_JSON_DEFINE(wexa_client::link::Incoming);

constexpr auto wexa_client::link::LinkState::json_fields() {
    namespace j = wexa_base::json;
    // No member has to be present on reading, yet a state without an offer or an incoming link
    // still writes both of those keys.
    return std::tuple{j::optional("offer", &LinkState::offer, j::Omit::never),
                      j::defaulted("jobs", &LinkState::jobs),
                      j::optional("incoming", &LinkState::incoming, j::Omit::never)};
}
WEXA_JSON_DEFINE(wexa_client::link::LinkState);

constexpr auto wexa_client::link::Request::json_fields() {
    namespace j = wexa_base::json;
    // `v` is required like the rest, so a request that does not state it fails to read.
    return std::tuple{j::required("v", &Request::v), j::required("link_id", &Request::link_id),
                      j::required("attestation", &Request::attestation),
                      j::required("b_public", &Request::b_public)};
}
WEXA_JSON_DEFINE(wexa_client::link::Request);

constexpr auto wexa_client::link::LinkOffer::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("qr", &LinkOffer::qr), j::required("expires", &LinkOffer::expires)};
}
WEXA_JSON_DEFINE(wexa_client::link::LinkOffer);

constexpr auto wexa_client::link::LinkRequest::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("device", &LinkRequest::device), j::required("code", &LinkRequest::code)};
}
WEXA_JSON_DEFINE(wexa_client::link::LinkRequest);
