// The BIP-39 English word list ("abandon" first), used for safety words and recovery phrases.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace wexa_proto {

inline constexpr std::size_t kWordListSize = 2048;

std::span<const std::string_view, kWordListSize> bip39_english() noexcept;

}  // namespace wexa_proto
