// Group messages that arrived for a group this device does not hold (yet): a commit that overtook the
// Welcome that adds this device, or what was sent in the group before that Welcome came. They are kept,
// bounded, until a Welcome for the group is taken, and then read in their order through the same
// checks as live ones; nothing is trusted for having been kept.
//
// None can be opened before its Welcome, so the only sender known is the device the home names for a
// signed send. The bounds are split by it: each sending account has a share, and every message that
// names no sender (sealed, or from a home that names none) falls in one stranger share, so no one
// sender, member or stranger, can push out what another sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wexa-base/src/json_fields.hpp"

namespace wexa_client::early {

// Counted in messages and in stored (base64) bytes. A commit of a group at its member limit (about
// 2.1 MB of base64) fits a share; a group holds it beside two other shares at their largest message.
inline constexpr std::size_t kPerShare = 64;
inline constexpr std::size_t kShareBytes = std::size_t{4} << 20;
inline constexpr std::size_t kPerGroup = 64;
inline constexpr std::size_t kGroupBytes = std::size_t{8} << 20;
inline constexpr std::size_t kTotal = 256;
inline constexpr std::size_t kTotalBytes = std::size_t{16} << 20;
// A lost Welcome is sent again every round its sender's device runs: a week covers a sender that
// was away for a few days in between.
inline constexpr std::uint64_t kKeepMs = std::uint64_t{7} * 24 * 3600 * 1000;

struct Held {
    std::string message;   // base64 of the MLS message as it came
    std::uint64_t at = 0;  // Unix ms of its arrival
    std::string from;      // the sending device the home named; empty when none

    WEXA_JSON_OUT_OF_LINE(Held);
    bool operator==(const Held&) const = default;
};

// Conversation (hex group id) to its messages in arrival order.
using Hold = std::map<std::string, std::vector<Held>>;

// The share a message counts against: its sender's account, or "" for the stranger share.
std::string share_of(const Held& held);

struct Kept {
    bool kept = false;        // false: the message went (over a bound of its own share or group)
    std::size_t dropped = 0;  // messages that went, the new one included
};
// Keeps the message at the end of its group's list. Past its share's bound the share's newest goes
// (the new message: a flood costs the flooder); past its group's bound or the bound in all, the
// newest of the largest share there goes, never one of a share under its part.
Kept hold(Hold& h, const std::string& conversation, Held held);
// Drops what has been kept longer than kKeepMs; how many went.
std::size_t expire(Hold& h, std::uint64_t now_ms);
// Takes the group's messages out, in arrival order.
std::vector<Held> take(Hold& h, const std::string& conversation);

}  // namespace wexa_client::early
