// The member tables and codecs of the message, group and call payloads of payload.hpp, and the payload
// union; the decoration and team payloads have their own files beside this one.
#include "wexa-client/src/records/payload.hpp"

#include "wexa-base/src/json.hpp"

// Ties each struct's members to their JSON keys and sets, key by key, how strict reading is and
// when writing may drop the key. A table must stand above the WEXA_JSON_DEFINE that uses it, since
// its return type is deduced from its body. The union's codec comes last, after the codecs of the
// payloads defined here.
constexpr auto wexa_client::payload::Text::json_fields() {
    using namespace payload_fields;
    // The last four keys each pass a rule for leaving them out, so a message with no thread,
    // mentions or request and a default fwd is written without them. fwd also names json::NullOr
    // as its codec in place of the default one.
    return std::tuple{json::required("v", &Text::v),
                      required("id", &Text::id),
                      required("ts", &Text::ts),
                      required("body", &Text::body),
                      json::optional("ttl", &Text::ttl),
                      json::optional("reply", &Text::reply),
                      json::optional("att", &Text::att),
                      json::defaulted<json::NullOr<>>("fwd", &Text::fwd, Omit::if_default),
                      lenient("thread", &Text::thread, Omit::if_absent),
                      lenient("mentions", &Text::mentions, Omit::if_empty),
                      lenient("request", &Text::request, Omit::if_absent)};
}
WEXA_JSON_DEFINE(wexa_client::payload::Text);

constexpr auto wexa_client::payload::Meta::json_fields() {
    using namespace payload_fields;
    // Only v and title are required; the lenient keys drop out when absent or, for set, when
    // empty. The key "public" maps to public_ because public is a C++ keyword and cannot name a
    // member.
    return std::tuple{json::required("v", &Meta::v),
                      required("title", &Meta::title),
                      lenient("kind", &Meta::kind, Omit::if_absent),
                      lenient("topic", &Meta::topic, Omit::if_absent),
                      lenient("archived", &Meta::archived, Omit::if_absent),
                      lenient("ts", &Meta::ts, Omit::if_absent),
                      lenient("set", &Meta::set, Omit::if_empty),
                      lenient("team", &Meta::team, Omit::if_absent),
                      lenient("public", &Meta::public_, Omit::if_absent)};
}
WEXA_JSON_DEFINE(wexa_client::payload::Meta);

constexpr auto wexa_client::payload::Leave::json_fields() {
    using namespace payload_fields;
    // With a single field the braces still make a one-element tuple, the same shape the other
    // tables return.
    return std::tuple{json::required("v", &Leave::v)};
}
WEXA_JSON_DEFINE(wexa_client::payload::Leave);

constexpr auto wexa_client::payload::Recovery::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &Recovery::v), required("pk", &Recovery::pk)};
}
WEXA_JSON_DEFINE(wexa_client::payload::Recovery);

constexpr auto wexa_client::payload::Call::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &Call::v), required("s", &Call::s)};
}
WEXA_JSON_DEFINE(wexa_client::payload::Call);

constexpr auto wexa_client::payload::CallRec::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &CallRec::v), required("call", &CallRec::call),
                      required("on", &CallRec::on), required("ts", &CallRec::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::CallRec);

// Tables in the neighbouring .cpp files cannot be called from here, as their deduced return types
// are unknown, so those payloads are reachable only through their codecs.
WEXA_JSON_DEFINE_UNION(wexa_client::Payload);
