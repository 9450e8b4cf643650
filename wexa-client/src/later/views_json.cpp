// The member tables and codecs of the records of views.hpp.
#include "wexa-client/src/later/views.hpp"

#include "wexa-base/src/json.hpp"

// `preview` is required even though it may be "": a root that is not stored is shown by the empty
// string, not by a missing key.
constexpr auto wexa_client::findings::ThreadSummary::json_fields() {
    namespace j = wexa_base::json;
    using T = ThreadSummary;
    return std::tuple{j::required("conversation", &T::conversation),
                      j::required("root", &T::root),
                      j::required("preview", &T::preview),
                      j::required("replies", &T::replies),
                      j::required("unread", &T::unread),
                      j::required("last_ts", &T::last_ts)};
}
WEXA_JSON_DEFINE(wexa_client::findings::ThreadSummary);

// Mentions and reactions share this one table and are told apart by `kind`. A mention has no
// emoji, so activity fills that member with "" and the key stays required.
constexpr auto wexa_client::findings::ActivityItem::json_fields() {
    namespace j = wexa_base::json;
    using A = ActivityItem;
    return std::tuple{j::required("conversation", &A::conversation),
                      j::required("message", &A::message),
                      j::required("kind", &A::kind),
                      j::required("by", &A::by),
                      j::required("emoji", &A::emoji),
                      j::required("ts", &A::ts),
                      j::required("unread", &A::unread)};
}
WEXA_JSON_DEFINE(wexa_client::findings::ActivityItem);

// The message is nested whole under its own key, not spread beside `conversation`, so its member
// names cannot clash with that key.
constexpr auto wexa_client::findings::SearchHit::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("conversation", &SearchHit::conversation),
                      j::required("message", &SearchHit::message)};
}
WEXA_JSON_DEFINE(wexa_client::findings::SearchHit);
