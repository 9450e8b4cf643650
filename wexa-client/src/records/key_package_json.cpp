// The member tables and codecs of the records of key_package.hpp.
#include "wexa-client/src/records/key_package.hpp"

#include "wexa-base/src/json.hpp"

constexpr auto wexa_client::rich::KeyPackageStock::json_fields() {
    namespace j = wexa_base::json;
    using K = KeyPackageStock;
    return std::tuple{j::lenient("last_top_up", &K::last_top_up), j::lenient("last_upload", &K::last_upload),
                      j::lenient("unpublished", &K::unpublished)};
}
WEXA_JSON_DEFINE(wexa_client::rich::KeyPackageStock);
