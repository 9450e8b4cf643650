// The member tables and codecs of the records of net.hpp.
#include "wexa-client/src/net/net.hpp"

#include "wexa-base/src/json.hpp"

constexpr auto wexa_client::net::Created::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("id", &Created::id), j::required("expires", &Created::expires),
                      j::required("chunk", &Created::chunk)};
}
WEXA_JSON_DEFINE(wexa_client::net::Created);
