// The check of a reaction's emoji text.
#pragma once

#include <string_view>

namespace wexa_client::rich {

// 1..48 bytes, at most 12 characters, none below U+00A0 (no ASCII, no C0 or C1 control).
bool valid_emoji(std::string_view text);

}  // namespace wexa_client::rich
