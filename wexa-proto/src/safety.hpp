// Safety numbers: a per-account digest over the account's keys, rendered as twelve five-digit groups
// or eighteen word indices, with the two parties ordered so both sides see the same result.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "wexa-base/src/bytes.hpp"

namespace wexa_proto {

using SafetyDigest = std::array<std::uint8_t, 64>;

struct SafetyParty {
    std::string_view account;                // not validated here
    std::span<const wexa_base::Bytes> keys;  // any order; duplicates count
};

inline constexpr int kSafetyIterations = 5200;
inline constexpr std::size_t kSafetyWordCount = 18;

SafetyDigest safety_digest(std::string_view account, std::span<const wexa_base::Bytes> keys);
// "ddddd ddddd ..." (12 groups, 71 characters).
std::string safety_number(const SafetyParty& a, const SafetyParty& b);
// Indices into the BIP-39 English list (wordlist.hpp).
std::array<std::uint16_t, kSafetyWordCount> safety_word_indices(const SafetyParty& a, const SafetyParty& b);

}  // namespace wexa_proto
