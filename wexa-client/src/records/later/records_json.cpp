// The member tables and codecs of the records of records.hpp.
#include "wexa-client/src/records/later/records.hpp"

#include "wexa-base/src/json.hpp"

constexpr auto wexa_client::later::Reminder::json_fields() {
    namespace j = wexa_base::json;
    using R = Reminder;
    // `updated` is required because it decides which device's copy is newer, while a missing note
    // or flag does not stop the record from reading. The "kind" key is not in the table, as
    // Item::to_value adds it afterwards.
    return std::tuple{j::required("id", &R::id),
                      j::required("conversation", &R::conversation),
                      j::required("message", &R::message),
                      j::required("at", &R::at),
                      j::defaulted("note", &R::note),
                      j::defaulted("done", &R::done),
                      j::defaulted("cancelled", &R::cancelled),
                      j::required("updated", &R::updated)};
}
WEXA_JSON_DEFINE(wexa_client::later::Reminder);

constexpr auto wexa_client::later::Scheduled::json_fields() {
    namespace j = wexa_base::json;
    using S = Scheduled;
    // `thread` and `error` keep their keys even without a value, but an empty `by` is left out, so
    // a record whose last changing device is unknown is written without it. `device` is a
    // separate, required member and is not touched by changed_on.
    return std::tuple{j::required("id", &S::id),
                      j::required("conversation", &S::conversation),
                      j::required("text", &S::text),
                      j::optional("thread", &S::thread, j::Omit::never),
                      j::required("at", &S::at),
                      j::required("device", &S::device),
                      j::defaulted("sent", &S::sent),
                      j::defaulted("cancelled", &S::cancelled),
                      j::optional("error", &S::error, j::Omit::never),
                      j::required("updated", &S::updated),
                      j::defaulted("by", &S::by, j::Omit::if_empty)};
}
WEXA_JSON_DEFINE(wexa_client::later::Scheduled);
