// Group messages that arrived for a group this device does not hold (yet): a commit that overtook the
// Welcome that adds this device, or what was sent in the group before that Welcome came. They are kept,
// bounded, until a Welcome for the group is taken, and then read in their order through the same
// checks as live ones; nothing is trusted for having been kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wexa-base/src/json_fields.hpp"

namespace wexa_client::early {

// Per group and in all, counted in stored (base64) bytes; the oldest go first.
inline constexpr std::size_t kPerGroup = 64;
inline constexpr std::size_t kGroupBytes = std::size_t{1} << 20;
inline constexpr std::size_t kTotal = 256;
inline constexpr std::size_t kTotalBytes = std::size_t{4} << 20;
// A lost Welcome is sent again every round its sender's device runs: a week covers a sender that
// was away for a few days in between.
inline constexpr std::uint64_t kKeepMs = std::uint64_t{7} * 24 * 3600 * 1000;

struct Held {
    std::string message;   // base64 of the MLS message as it came
    std::uint64_t at = 0;  // Unix ms of its arrival

    WEXA_JSON_OUT_OF_LINE(Held);
    bool operator==(const Held&) const = default;
};

// Conversation (hex group id) to its messages in arrival order.
using Hold = std::map<std::string, std::vector<Held>>;

struct Kept {
    bool kept = false;        // false: the message alone is over the group's bytes
    std::size_t dropped = 0;  // older messages dropped to make room
};
// Keeps the message at the end of its group's list, dropping the oldest (of the group, then of all)
// while a bound is passed.
Kept hold(Hold& h, const std::string& conversation, Held held);
// Drops what has been kept longer than kKeepMs; how many went.
std::size_t expire(Hold& h, std::uint64_t now_ms);
// Takes the group's messages out, in arrival order.
std::vector<Held> take(Hold& h, const std::string& conversation);

}  // namespace wexa_client::early
