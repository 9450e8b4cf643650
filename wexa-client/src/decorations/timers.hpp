// Disappearing-message timers: their labels and the expiry time of a message sent under one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wexa_client::rich {

// The presets a user can set, in seconds.
inline constexpr std::uint64_t kTtlPresets[] = {300, 3600, 86400, 604800, 2419200};

// "off", a preset's name, else "{} seconds".
std::string ttl_label(const std::optional<std::uint64_t>& ttl);
// The time a message with this timer disappears: none without one; min(ts, now) + ttl, saturating.
std::optional<std::uint64_t> expiry_ms(std::uint64_t ts, std::optional<std::uint64_t> ttl);

}  // namespace wexa_client::rich
