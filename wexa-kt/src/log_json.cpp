// The member tables and codecs of the records of log.hpp.
#include "wexa-kt/src/log.hpp"

#include "wexa-base/src/json.hpp"

// The return type is deduced from the body, so this definition must stand before any code that
// calls it. The strings are the member names on the wire: renaming one breaks the exchange with
// the other side, while renaming the C++ member does not.
constexpr auto wexa_kt::TreeHead::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("size", &TreeHead::size), j::required("root", &TreeHead::root)};
}
WEXA_JSON_DEFINE(wexa_kt::TreeHead);

constexpr auto wexa_kt::Cosignature::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("witness", &Cosignature::witness),
                      j::required("timestamp", &Cosignature::timestamp),
                      j::required("sig", &Cosignature::sig)};
}
WEXA_JSON_DEFINE(wexa_kt::Cosignature);

// The head is a nested object and the cosignatures are an array of objects, so both are read by
// the tables above.
constexpr auto wexa_kt::CosignedTreeHead::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("head", &CosignedTreeHead::head),
                      j::required("cosignatures", &CosignedTreeHead::cosignatures)};
}
WEXA_JSON_DEFINE(wexa_kt::CosignedTreeHead);

constexpr auto wexa_kt::InclusionBundle::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("index", &InclusionBundle::index),
                      j::required("proof", &InclusionBundle::proof)};
}
WEXA_JSON_DEFINE(wexa_kt::InclusionBundle);

// Both sizes travel with the proof because verify_consistency compares them with the heads it is
// given.
constexpr auto wexa_kt::ConsistencyBundle::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("old_size", &ConsistencyBundle::old_size),
                      j::required("new_size", &ConsistencyBundle::new_size),
                      j::required("proof", &ConsistencyBundle::proof)};
}
WEXA_JSON_DEFINE(wexa_kt::ConsistencyBundle);
