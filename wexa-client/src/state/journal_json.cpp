// The member tables and codecs of the records of journal.hpp.
#include "wexa-client/src/state/journal.hpp"

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/later/stored.hpp"

constexpr auto wexa_client::journal::MessageOp::json_fields() {
    namespace j = wexa_base::json;
    using O = MessageOp;
    return std::tuple{j::required("c", &O::c), j::required("k", &O::k), j::defaulted("i", &O::i),
                      j::defaulted("id", &O::id), j::defaulted("m", &O::m)};
}
WEXA_JSON_DEFINE(wexa_client::journal::MessageOp);

constexpr auto wexa_client::journal::LaterOps::json_fields() {
    namespace j = wexa_base::json;
    using O = LaterOps;
    // As in the state: an entry that does not read is left out with a warning, not the whole record.
    return std::tuple{j::required<later::KeepEach<later::ReminderNote>>("reminders", &O::reminders),
                      j::required<later::KeepEach<later::ScheduledNote>>("scheduled", &O::scheduled),
                      j::required("reminders_gone", &O::reminders_gone),
                      j::required("scheduled_gone", &O::scheduled_gone)};
}
WEXA_JSON_DEFINE(wexa_client::journal::LaterOps);
