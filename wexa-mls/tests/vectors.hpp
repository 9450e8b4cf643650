// Helpers for the official vector files: loading, hex, and picking the suites the engine runs.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "wexa-base/src/bytes.hpp"

namespace wexa_mls::test {

// EXPECT_TRUE reports a missing file by name but does not stop, because the ASSERT forms need a
// function returning void; parse then throws on the unreadable stream.
inline nlohmann::json load_vectors(const std::string& name) {
    std::ifstream in(std::string(WEXA_TEST_DATA) + "/mls/" + name);
    EXPECT_TRUE(in.good()) << name;
    return nlohmann::json::parse(in);
}

inline wexa_base::Bytes hex(std::string_view s) {
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    wexa_base::Bytes out;
    // Two digits make one byte, high half first: "1f" gives 1 * 16 + 15 = 31.
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nib(s[i]) * 16 + nib(s[i + 1])));
    return out;
}
inline wexa_base::Bytes hex(const nlohmann::json& j) {
    return hex(std::string_view(j.get_ref<const std::string&>()));
}
// A string literal converts equally well to a string_view and to json, so without this overload
// hex("00") would be ambiguous.
inline wexa_base::Bytes hex(const char* s) {
    return hex(std::string_view(s));
}

// Takes the JSON string's own characters as bytes, with no hex decoding.
inline wexa_base::Bytes text(const nlohmann::json& j) {
    return wexa_base::to_bytes(j.get_ref<const std::string&>());
}

inline wexa_base::Bytes bytes(wexa_base::ByteView b) {
    return wexa_base::Bytes(b.begin(), b.end());
}

// Writes lower-case digits, so compare with vector text in lower case or compare the decoded
// bytes.
inline std::string to_hex(wexa_base::ByteView b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto x : b) {
        s.push_back(d[x >> 4]);
        s.push_back(d[x & 15]);
    }
    return s;
}

// The suites whose vectors the engine must pass.
inline bool runs_suite(const nlohmann::json& c) {
    auto s = c.at("cipher_suite").get<int>();
    return s == 1 || s == 3;
}

}  // namespace wexa_mls::test
