// Hex helpers for the tests.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "wexa-base/src/bytes.hpp"

namespace wexa_crypto::test {

// Both letter cases are accepted. An odd length or a character that is not a hex digit throws, and
// empty text gives empty bytes.
inline wexa_base::Bytes unhex(std::string_view s) {
    auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
        throw std::invalid_argument("bad hex");
    };
    if (s.size() % 2) throw std::invalid_argument("odd hex");
    wexa_base::Bytes out;
    out.reserve(s.size() / 2);
    // The first digit is the high half: "4a" gives 4 << 4 | 10 = 0x4a. The even length keeps i + 1
    // in range.
    for (std::size_t i = 0; i < s.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(s[i]) << 4 | nibble(s[i + 1])));
    return out;
}

// Digits come out lowercase, so text compared with the result must be lowercase too.
inline std::string hex(wexa_base::ByteView b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(b.size() * 2);
    for (auto v : b) {
        out.push_back(kDigits[v >> 4]);
        out.push_back(kDigits[v & 15]);
    }
    return out;
}

}  // namespace wexa_crypto::test
