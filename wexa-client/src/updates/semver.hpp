// Semantic versions (Semantic Versioning 2.0.0): a strict reader and the order of update offers.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexa_client::updates {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // dot-separated pre-release identifiers
    std::vector<std::string> build;  // dot-separated build metadata
};

// Nothing unless the whole text is one version, without a leading "v".
std::optional<Version> parse_version(std::string_view text);

// Precedence, with build metadata as the final tie-break (so 1.0.0+2 ranks above 1.0.0).
std::strong_ordering compare(const Version& a, const Version& b);

// Whether an announced version is offered to a copy running `running` on `channel`: strictly newer,
// and without a pre-release part on exactly "stable".
bool accept_release(std::string_view channel, const Version& running, const Version& announced);

}  // namespace wexa_client::updates
