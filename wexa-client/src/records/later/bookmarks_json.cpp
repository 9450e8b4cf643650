// The member tables and codecs of the records of bookmarks.hpp.
#include "wexa-client/src/records/later/bookmarks.hpp"

#include "wexa-base/src/json.hpp"

constexpr auto wexa_client::findings::Bookmark::json_fields() {
    namespace j = wexa_base::json;
    using B = Bookmark;
    // The table accepts a record with both `url` and `message`, or neither; that exactly one is
    // set is for valid() to check. `ts` is required because it decides between two copies.
    return std::tuple{j::required("id", &B::id),
                      j::required("title", &B::title),
                      j::optional("url", &B::url, j::Omit::never),
                      j::optional("message", &B::message, j::Omit::never),
                      j::defaulted("on", &B::on),
                      j::defaulted("by", &B::by),
                      j::required("ts", &B::ts)};
}
WEXA_JSON_DEFINE(wexa_client::findings::Bookmark);
