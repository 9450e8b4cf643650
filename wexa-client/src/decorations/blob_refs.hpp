// What the decorations ask of the attachment cache before a cached file goes.
#pragma once

#include <string_view>

namespace wexa_client {
struct Inner;
}

namespace wexa_client::rich {

// Whether a stored message or a saved item still names the blob.
bool blob_in_use(const Inner& inner, std::string_view blob);
// Deletes the cached file of the blob; a missing file or a malformed id is no error.
void drop_cached_blob(const Inner& inner, std::string_view blob);
// Queues a blob this device uploaded for deletion on the server, once, unless a stored message or saved
// item still names it (a forwarded copy shares the blob); then drops the cached file when unused.
void release_blob(Inner& inner, std::string_view blob, bool owner);

}  // namespace wexa_client::rich
