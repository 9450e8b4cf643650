// The rich section's members in a journal record (journal_sections.cpp).
#include "wexa-client/src/state/journal_parts.hpp"

namespace wexa_client::journal::parts {

namespace {

// The members listed below must be all the section's saved members: these trip when one is added.
static_assert(sizeof(rich::RichState) == 952 && sizeof(profile::ProfileState) == 192 &&
              sizeof(receipts::ReceiptsState) == 168);

// One table serves both writing and reading, so a key changed here changes the name in new records
// and the name looked for in old ones alike. The row's kind sets how much a change costs: one
// altered entry of "others" writes that entry alone, while one altered item of "outbox" writes the
// whole outbox.
const auto& members() {
    static const auto table = std::tuple{
        ByKey{"saved", WEXA_PART(saved)},
        // When the last flush began is never saved.
        Within{"receipts", WEXA_PART(receipts),
               std::tuple{Whole{"settings", WEXA_PART(settings)},
                          ByChange{"pending_delivered", WEXA_PART(pending_delivered)},
                          ByChange{"pending_read", WEXA_PART(pending_read)}}},
        Within{"profile", WEXA_PART(profile),
               std::tuple{Whole{"mine", WEXA_PART(mine)}, Whole{"from_home", WEXA_PART(from_home)},
                          ByKey{"others", WEXA_PART(others)}, ByKey{"announced", WEXA_PART(announced)},
                          Whole{"removed_at", WEXA_PART(removed_at)}}},
        Whole{"blob_expiries", WEXA_PART(blob_expiries)}, Whole{"blob_deletes", WEXA_PART(blob_deletes)},
        ByKey{"ttl_announced", WEXA_PART(ttl_announced)}, ByKey{"gaps", WEXA_PART(gaps)},
        Whole{"outbox", WEXA_PART(outbox)}, Whole{"lost_welcomes", WEXA_PART(lost_welcomes)},
        Whole{"own_echoes", WEXA_PART(own_echoes)}, Whole{"unacked", WEXA_PART(unacked)},
        ByKey{"leavers", WEXA_PART(leavers)}, Whole{"key_packages", WEXA_PART(key_packages)},
        ByKey{"held", WEXA_PART(held)}, ByKey{"resync_asks", WEXA_PART(resync_asks)},
        Whole{"resyncs", WEXA_PART(resyncs)}, ByKey{"resync_seen", WEXA_PART(resync_seen)},
        ByKey{"early", WEXA_PART(early)}};
    return table;
}

}  // namespace

// `disk` is not const because the steps queued in `pending` update it later, once the record is
// written. Until they run, another comparison still starts from the old copy, so changes whose
// write failed are found again.
void diff_rich(Obj& out, rich::RichState& disk, const rich::RichState& now, Pending& pending) {
    diff_members(members(), out, disk, now, pending);
}

// Expects `state` to hold what the earlier records left, since a record carries only the members
// that changed.
JStatus apply_rich(const json::Value& v, rich::RichState& state, Way way) {
    return apply_members(members(), v, state, way);
}

}  // namespace wexa_client::journal::parts
