#include "wexa-client/src/records/attachments/attachments.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace wexa_client::attachments {

Attachment wire(const Attachment& a) {
    Attachment w = a;
    w.downloaded = false;
    w.owner = false;
    return w;
}

std::string fallback_body(const Attachment& a) {
    std::string label;
    // The note wins over the MIME type: a "voice" note is labelled as such whatever its type.
    if (a.note == "gif")
        label = "[GIF]";
    else if (a.note == "voice")
        label = "[voice message]";
    else if (a.note == "video")
        label = "[video message]";
    else if (a.mime.starts_with("image/"))
        label = "[photo]";
    else if (a.mime.starts_with("video/"))
        label = "[video]";
    else
        label = fmt::format("[file: {}]", a.name);
    if (a.caption && !a.caption->empty()) return fmt::format("{} {}", label, *a.caption);
    return label;
}

std::optional<std::uint64_t> blob_ttl(std::optional<std::uint64_t> ttl) {
    if (!ttl) return std::nullopt;
    constexpr std::uint64_t kSteps[] = {3600, 86400, 604800};
    // Adds an hour's margin, unless that would overflow, then rounds up to a step: 3600 becomes
    // 7200 and yields 86400. Anything past the last step gets 2592000.
    std::uint64_t x = *ttl > std::numeric_limits<std::uint64_t>::max() - 3600 ? *ttl : *ttl + 3600;
    for (std::uint64_t s : kSteps)
        if (x <= s) return s;
    return 2592000;
}

bool valid_blob_id(std::string_view id) {
    return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace wexa_client::attachments
