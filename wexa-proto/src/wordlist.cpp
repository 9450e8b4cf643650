#include "wexa-proto/src/wordlist.hpp"

#include <array>

namespace wexa_proto {
namespace {

// Generated at configure time from the system's list after its SHA-256 was checked.
constexpr std::array<std::string_view, kWordListSize> kWords = {
#include "wexa-proto/bip39_english.inc"
};

}  // namespace

std::span<const std::string_view, kWordListSize> bip39_english() noexcept {
    return kWords;
}

}  // namespace wexa_proto
