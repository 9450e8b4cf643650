/*
 * Lets go of an attachment's blob once nothing refers to it, queueing the server deletion for an
 * owner and removing the local copy.
 */
#include "wexa-client/src/decorations/blob_refs.hpp"

#include <algorithm>
#include <system_error>

#include "wexa-client/src/records/attachments/attachments.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client::rich {

bool blob_in_use(const Inner& inner, std::string_view blob) {
    return inner.blob_referenced(blob);
}

void drop_cached_blob(const Inner& inner, std::string_view blob) {
    inner.remove_local_blob(blob);
}

void release_blob(Inner& inner, std::string_view blob, bool owner) {
    // The message being deleted must have given up its attachment by now, as on_delete sees to, or
    // it would itself count as a reference.
    if (blob_in_use(inner, blob)) return;
    auto& queue = inner.rich.blob_deletes;
    if (owner && std::find(queue.begin(), queue.end(), blob) == queue.end()) queue.emplace_back(blob);
    drop_cached_blob(inner, blob);
}

}  // namespace wexa_client::rich
