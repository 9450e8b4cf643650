// Whether an arriving text notifies the user, why, and whether it makes a sound. Pure functions of the
// message, its conversation, the workspace preferences and the clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wexa-client/src/records/conversation.hpp"
#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/team/ws_state.hpp"

namespace wexa_client::notify {

// A positive decision: "request", "person", "mention", "keyword" or "message".
struct Due {
    std::string reason;
    bool loud = false;
    bool operator==(const Due&) const = default;
};

inline Due due(bool loud, std::string reason) {
    return Due{std::move(reason), loud};
}

// Whether an account's task requests may be answered: not a granted system, allowed, or refused now
// with the reason.
struct Grant {
    enum class Kind : std::uint8_t { not_system, allowed, refused };
    Kind kind = Kind::not_system;
    std::string reason;
    bool operator==(const Grant&) const = default;
};

// Whether any keyword occurs in the body as a whole word, ignoring case; neighbours that are letters,
// digits or "_" make an occurrence part of a longer word.
bool keyword_hit(const std::vector<std::string>& keywords, std::string_view body);

// `minute` is the local minute of the day, 0 to 1439.
std::optional<Due> notify_decision(const workspace::WorkspacePrefs& prefs,
                                   const ConversationInfo& conversation, const Message& message,
                                   std::string_view me, std::uint64_t now_ms, std::uint32_t minute);

// The local minute of the day from the system's time zone.
std::uint32_t local_minute();

// What the desktop notification of a decision shows and plays.
std::string_view desktop_body(std::string_view reason);
std::optional<std::string_view> desktop_sound(bool loud);

}  // namespace wexa_client::notify
