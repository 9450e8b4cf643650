// Disappearing-message timers: their labels and the expiry time of a message sent under one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wexa_client {
struct Message;
}

namespace wexa_client::rich {

// The presets a user can set, in seconds.
inline constexpr std::uint64_t kTtlPresets[] = {300, 3600, 86400, 604800, 2419200};

// "off", a preset's name, else "{} seconds".
std::string ttl_label(const std::optional<std::uint64_t>& ttl);
// The time a message with this timer disappears: none without one; min(ts, now) + ttl, saturating.
std::optional<std::uint64_t> expiry_ms(std::uint64_t ts, std::optional<std::uint64_t> ttl);
// When a stored message disappears: its `expires_ms`, else `ts` plus its timer; none without either.
std::optional<std::uint64_t> expiry_of(const Message& m);
// Messages in all lists.
std::size_t stored_count(const std::map<std::string, std::vector<Message>>& messages);

}  // namespace wexa_client::rich
