// The member tables and codecs of the records of rich_state.hpp.
#include "wexa-client/src/records/decorations/rich_state.hpp"

#include "wexa-base/src/json.hpp"

// Saves the rich-content state under two rules: a SavedItem needs all its members, while RichState
// reads each of its own leniently. Receipts, profile and outbox items bring their own codecs, so
// their format is not decided here.
constexpr auto wexa_client::rich::SavedItem::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("conversation", &SavedItem::conversation),
                      j::required("title", &SavedItem::title), j::required("saved_at", &SavedItem::saved_at),
                      j::required("message", &SavedItem::message)};
}
WEXA_JSON_DEFINE(wexa_client::rich::SavedItem);

constexpr auto wexa_client::rich::RichState::json_fields() {
    namespace j = wexa_base::json;
    using R = RichState;
    // If `held` is damaged, the texts held back are lost but `outbox` is still read. A new member
    // needs a line here as well as in the struct, or it is not saved. The last four keys are left
    // out while empty, which works only because a lenient read accepts their absence.
    return std::tuple{j::lenient("saved", &R::saved),
                      j::lenient("receipts", &R::receipts),
                      j::lenient("profile", &R::profile),
                      j::lenient("blob_expiries", &R::blob_expiries),
                      j::lenient("blob_deletes", &R::blob_deletes),
                      j::lenient("ttl_announced", &R::ttl_announced),
                      j::lenient("gaps", &R::gaps),
                      j::lenient("outbox", &R::outbox),
                      j::lenient("lost_welcomes", &R::lost_welcomes),
                      j::lenient("own_echoes", &R::own_echoes),
                      j::lenient("unacked", &R::unacked),
                      j::lenient("leavers", &R::leavers),
                      j::lenient("key_packages", &R::key_packages),
                      j::lenient("held", &R::held),
                      j::lenient("resync_asks", &R::resync_asks, j::Omit::if_empty),
                      j::lenient("resyncs", &R::resyncs, j::Omit::if_empty),
                      j::lenient("resync_seen", &R::resync_seen, j::Omit::if_empty),
                      j::lenient("early", &R::early, j::Omit::if_empty)};
}
WEXA_JSON_DEFINE(wexa_client::rich::RichState);
