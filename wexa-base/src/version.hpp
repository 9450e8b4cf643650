// The program's version, as the window, the page and the User-Agent show it.
#pragma once

#include <string_view>

namespace wexa_base {

inline constexpr std::string_view kVersion = "0.14.9";

}  // namespace wexa_base
