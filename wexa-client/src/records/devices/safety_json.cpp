// The member tables and codecs of the records of safety.hpp.
#include "wexa-client/src/records/devices/safety.hpp"

#include "wexa-base/src/json.hpp"

constexpr auto wexa_client::SafetyCode::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("words", &SafetyCode::words), j::required("digits", &SafetyCode::digits),
                      j::defaulted("changes", &SafetyCode::changes, j::Omit::if_empty)};
}
WEXA_JSON_DEFINE(wexa_client::SafetyCode);
