// The member tables and codecs of the records of sync.hpp.
#include "wexa-client/src/messaging/sync.hpp"

#include "wexa-base/src/json.hpp"

// Ties the JSON names of an inbox item and of the batch holding it to their struct members, so an
// inbox answer can be decoded; an empty `from` is left out when written.
constexpr auto wexa_client::sync::InboxItem::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("id", &InboxItem::id), j::required("payload", &InboxItem::payload),
                      j::lenient("from", &InboxItem::from, j::Omit::if_empty)};
}
WEXA_JSON_DEFINE(wexa_client::sync::InboxItem);

constexpr auto wexa_client::sync::Inbox::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("items", &Inbox::items)};
}
WEXA_JSON_DEFINE(wexa_client::sync::Inbox);
