// The per-round housekeeping of rich content: expiry, blob queues, receipts, announcements, one save.
#include <algorithm>

#include "wexa-base/src/log.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {

namespace {

// Runs the recurring work on rich content in a fixed order and returns the events of the expiry
// sweep. The two blob steps work through queues kept in the state, at most ten entries each a
// round, and remove an entry only once the server has settled it. What fails stays queued for a
// later round.
constexpr std::string_view kRich = "wexa_client::rich";
constexpr std::size_t kBlobBatch = 10;

// A blob the server does not know counts as done; otherwise its entry would be retried for ever.
bool gone(const Status& s) {
    return s.ok() || s.error().is<Error::NotFound>();
}

}  // namespace

void Inner::blob_delete_step() {
    // A copy, because the loop erases from the queue while it runs.
    const std::vector<std::string> batch(
        rich.blob_deletes.begin(), rich.blob_deletes.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                   kBlobBatch, rich.blob_deletes.size())));
    for (const auto& id : batch) {
        // A copy queued twice went with its first answer.
        if (std::find(rich.blob_deletes.begin(), rich.blob_deletes.end(), id) == rich.blob_deletes.end())
            continue;
        Status s = api.blob_delete(id);
        if (!gone(s)) {
            wexa_base::log::debug(kRich, "blob delete: {}", s.error().to_string());
            // The first failure ends the step, and this id and those after it stay queued.
            return;
        }
        std::erase(rich.blob_deletes, id);
    }
}

void Inner::blob_expiry_step() {
    const std::vector<std::pair<std::string, std::uint64_t>> batch(
        rich.blob_expiries.begin(), rich.blob_expiries.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                     kBlobBatch, rich.blob_expiries.size())));
    for (const auto& [id, at] : batch) {
        if (std::none_of(rich.blob_expiries.begin(), rich.blob_expiries.end(),
                         [&](const auto& e) { return e.first == id; }))
            continue;
        auto r = api.blob_expire(id, at);
        // Only success or the error matters here, so the value of the answer is dropped.
        Status s = r ? Status{} : Status(fail(r.error()));
        if (!gone(s)) return;
        std::erase_if(rich.blob_expiries, [&](const auto& e) { return e.first == id; });
    }
}

std::vector<UiEvent> Inner::rich_step() {
    const std::size_t deletes = rich.blob_deletes.size();
    std::vector<UiEvent> events = sweep_expired();
    blob_delete_step();
    blob_expiry_step();
    // Unforced, so the spacing between flushes holds even when rounds follow closely.
    receipts_flush(false);
    ttl_announce_step();
    profile_step();
    // The queue length from the start of the round shows whether blob deletions were added or
    // settled. receipts_flush and profile_step save their own changes.
    if (!events.empty() || rich.blob_deletes.size() != deletes)
        if (auto s = save(); !s) wexa_base::log::warn(kRich, "rich: save: {}", s.error().to_string());
    return events;
}

}  // namespace wexa_client
