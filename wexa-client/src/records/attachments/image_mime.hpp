// The media type of an image recognised by its first bytes.
#pragma once

#include <optional>
#include <string_view>

#include "wexa-base/src/bytes.hpp"

namespace wexa_client::attachments {

// "image/jpeg", "image/png" or "image/webp"; none for anything else.
std::optional<std::string_view> image_mime(wexa_base::ByteView bytes);

}  // namespace wexa_client::attachments
