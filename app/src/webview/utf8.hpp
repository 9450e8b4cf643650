// UTF-8 checks for text that comes from outside (URL paths, environment entries).
#pragma once

#include <string>
#include <string_view>

namespace wexa_app_lib::utf8 {

// Length of the valid sequence at the start of `s`, or 0 when it is not one.
std::size_t sequence(std::string_view s);

bool valid(std::string_view s);

// Valid sequences copied; every byte that starts no valid sequence becomes U+FFFD.
std::string lossy(std::string_view s);

// Without white space (the Unicode property) at either end; bytes that are not UTF-8 stay.
std::string trim(std::string_view s);

}  // namespace wexa_app_lib::utf8
