// Byte strings shared by every layer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wexa_base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Borrows the characters without copying, so the text must outlive the view.
inline ByteView as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}
// Copies; a negative char wraps to 128-255.
inline Bytes to_bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
inline std::string to_string(ByteView b) {
    return std::string(as_text(b));
}

// The view must not point into out, since a vector cannot insert a range of itself.
inline void append(Bytes& out, ByteView b) {
    out.insert(out.end(), b.begin(), b.end());
}
inline void append(Bytes& out, std::string_view s) {
    out.insert(out.end(), s.begin(), s.end());
}

// Highest byte first: 0x01020304 appends 01 02 03 04.
inline void put_u32be(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
// Always eight bytes: 258 appends six zeros, then 01 02.
inline void put_u64be(Bytes& out, std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

}  // namespace wexa_base
