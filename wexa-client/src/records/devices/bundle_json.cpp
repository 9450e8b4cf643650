// The member tables and codecs of the records of bundle.hpp.
#include "wexa-client/src/records/devices/bundle.hpp"

#include "wexa-base/src/json.hpp"

// Defines the JSON form of the state bundle. Version, contacts, conversations and messages are
// required, whereas `rich` and `later` are lenient, so damage in these extras does not cost the
// history.
constexpr auto wexa_client::link::Bundle::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("v", &Bundle::v),
                      j::required("contacts", &Bundle::contacts),
                      j::required("conversations", &Bundle::conversations),
                      j::required("messages", &Bundle::messages),
                      j::lenient("rich", &Bundle::rich),
                      j::lenient("later", &Bundle::later, j::Omit::if_absent)};
}
WEXA_JSON_DEFINE(wexa_client::link::Bundle);
