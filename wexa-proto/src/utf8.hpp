// Strict UTF-8 decoding for the identity checks and the quoted form.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace wexa_proto::utf8 {

// Decodes the code point at s[i] and advances i past it. A byte that does not start a well-formed
// sequence (overlong forms, surrogates and values above U+10FFFF included) gives nullopt and advances i
// by one byte.
std::optional<char32_t> next(std::string_view s, std::size_t& i) noexcept;

}  // namespace wexa_proto::utf8
