// The member tables and codecs of the records of feed.hpp.
#include "wexa-client/src/updates/feed.hpp"

#include "wexa-base/src/json.hpp"

constexpr auto wexa_client::updates::FeedPlatform::json_fields() {
    namespace j = wexa_base::json;
    // Both members are required, so a platform entry lacking its signature is refused when read.
    return std::tuple{j::required("url", &FeedPlatform::url),
                      j::required("signature", &FeedPlatform::signature)};
}
WEXA_JSON_DEFINE(wexa_client::updates::FeedPlatform);

constexpr auto wexa_client::updates::Feed::json_fields() {
    namespace j = wexa_base::json;
    // notes is declared optional to match its std::optional type; version and platforms must be
    // present.
    return std::tuple{j::required("version", &Feed::version), j::optional("notes", &Feed::notes),
                      j::required("platforms", &Feed::platforms)};
}
WEXA_JSON_DEFINE(wexa_client::updates::Feed);
