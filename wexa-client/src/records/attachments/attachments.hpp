// The small attachment rules the send path needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wexa-client/src/records/attachments/records.hpp"

namespace wexa_client::attachments {

// The copy that leaves the device: the local flags cleared.
Attachment wire(const Attachment& a);
// The plain-text body that accompanies an attachment.
std::string fallback_body(const Attachment& a);
// The blob's lifetime on the server under a message timer.
std::optional<std::uint64_t> blob_ttl(std::optional<std::uint64_t> ttl);
// Blob ids name files in the attachment cache: exactly 64 hex characters.
bool valid_blob_id(std::string_view id);

}  // namespace wexa_client::attachments
