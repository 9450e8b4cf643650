// The member tables and codecs of the records of outbox.hpp.
#include "wexa-client/src/records/messaging/outbox.hpp"

#include "wexa-base/src/json.hpp"

// Maps one entry of the outbox list to JSON, with a table that the codec line below it turns into
// the reader and writer.
constexpr auto wexa_client::outbox::OutboxView::json_fields() {
    namespace j = wexa_base::json;
    using V = OutboxView;
    // Shared by the four optional members, so that text, name, mime and size keep their keys even
    // when empty.
    constexpr auto n = j::Omit::never;
    return std::tuple{j::required("id", &V::id),           j::required("conversation", &V::conversation),
                      j::required("created", &V::created), j::required("tries", &V::tries),
                      j::required("error", &V::error),     j::optional("text", &V::text, n),
                      j::optional("name", &V::name, n),    j::optional("mime", &V::mime, n),
                      j::optional("size", &V::size, n)};
}
WEXA_JSON_DEFINE(wexa_client::outbox::OutboxView);
