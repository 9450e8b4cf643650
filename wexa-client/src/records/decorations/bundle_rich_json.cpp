// The member tables and codecs of the records of bundle_rich.hpp.
#include "wexa-client/src/records/decorations/bundle_rich.hpp"

#include "wexa-base/src/json.hpp"

// Writes and reads the rich part of the state bundle. All its keys are lenient, so a damaged
// avatar, for instance, does not cost the saved messages beside it.
constexpr auto wexa_client::rich::BundleRich::json_fields() {
    namespace j = wexa_base::json;
    using B = BundleRich;
    return std::tuple{j::lenient("saved", &B::saved), j::lenient("settings", &B::settings),
                      j::lenient("profiles", &B::profiles), j::lenient("my_avatar", &B::my_avatar),
                      j::lenient("ws", &B::ws)};
}
WEXA_JSON_DEFINE(wexa_client::rich::BundleRich);
