// Quotes of messages and the ids that received changes may name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "wexa-client/src/records/message.hpp"

namespace wexa_client::rich {

inline constexpr std::size_t kPreviewChars = 140;

// The quote of a message: the caption of an attachment (its fallback body when the caption is empty),
// else the body; the first 140 characters and "…" when there were more.
std::string preview_of(const Message& m);
// 1..64 ASCII letters, digits, "-" and "_".
bool valid_message_id(std::string_view id);

}  // namespace wexa_client::rich
