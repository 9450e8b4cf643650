// The member tables and codecs of the records of rich_records.hpp.
#include "wexa-client/src/records/decorations/rich_records.hpp"

#include "wexa-base/src/json.hpp"

// Gives a reply's quote reference and a reaction their JSON form, with each member required, since
// neither record has an optional part.
constexpr auto wexa_client::rich::ReplyRef::json_fields() {
    // `json` needs no local alias here: rich_records.hpp declares it in the namespace that
    // encloses the record.
    return std::tuple{json::required("id", &ReplyRef::id), json::required("from", &ReplyRef::from),
                      json::required("preview", &ReplyRef::preview)};
}
WEXA_JSON_DEFINE(wexa_client::rich::ReplyRef);

constexpr auto wexa_client::rich::Reaction::json_fields() {
    return std::tuple{json::required("emoji", &Reaction::emoji), json::required("ts", &Reaction::ts)};
}
WEXA_JSON_DEFINE(wexa_client::rich::Reaction);
