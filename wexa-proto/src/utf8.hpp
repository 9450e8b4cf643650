// Strict UTF-8 decoding for the identity checks and the quoted form.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wexa_proto::utf8 {

// Decodes the code point at s[i] and advances i past it. A byte that does not start a well-formed
// sequence (overlong forms, surrogates and values above U+10FFFF included) gives nullopt and advances i
// by one byte.
std::optional<char32_t> next(std::string_view s, std::size_t& i) noexcept;

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// C0, DEL and C1.
constexpr bool is_control(char32_t c) noexcept {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Marks, embeddings, overrides and isolates that reorder the text shown around them.
constexpr bool is_direction(char32_t c) noexcept {
    return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Outside text made safe to show: control characters and direction marks dropped, the rest kept as
// it is (ill-formed bytes included).
std::string printable(std::string_view s);

// Full Unicode lower-casing (the locale-independent mapping, so a user's locale never changes an
// order or a match). Ill-formed bytes are replaced by U+FFFD.
std::string lower(std::string_view s);
// The same into `out`, replacing what it held; a buffer reused across calls is allocated only as it grows.
void lower_into(std::string_view s, std::string& out);

// Drops characters with the White_Space property at both ends; ill-formed bytes are kept.
std::string_view trim(std::string_view s) noexcept;

}  // namespace wexa_proto::utf8
