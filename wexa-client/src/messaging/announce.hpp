// What members tell newcomers beyond the roster rule of sync.hpp: the adder's greeting, the own team
// profile a new own device waits for, team directories kept until a team's metadata comes, and
// own-device records whose send failed. Each takes the locked client state.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "wexa-client/src/records/error.hpp"
#include "wexa-client/src/records/ui_event.hpp"

namespace wexa_base::json {
class Value;
}
namespace wexa_core {
class Conversation;
}

namespace wexa_client {

class Client;
struct Inner;

namespace announce {

// Right after adding devices: the metadata and the timer to the group, each recorded as announced only
// once it went out (the round's steps retry what did not).
Status greet_newcomers(Inner& in, std::string_view conversation, wexa_core::Conversation& group);
// The conversation's timer as a settings payload to the group.
Status announce_timer(Inner& in, std::string_view conversation, wexa_core::Conversation& group);

// An own_sync record to the account's other devices (Inner::send_own); false when the send failed,
// true also when no other own device shares a conversation.
bool send_own(Inner& in, std::string_view what, const wexa_base::json::Value& data,
              std::optional<std::string_view> prefer = std::nullopt);
// The workspace preferences' last change has not reached the other own devices.
bool prefs_unsent(const Inner& in);
void set_prefs_unsent(Inner& in, bool unsent);

// A device that joined a team beside its other own devices waits a while for the stored own profile
// before a change may start from an empty one.
bool profile_awaited(const Inner& in, std::string_view team);
void await_profile(Inner& in, std::string_view team, const wexa_core::Conversation& group);
// The own profile (or word that there is none) came from another own device.
void own_profile_heard(Inner& in, std::string_view team);
// The own profile's last change has not been sent to the team.
bool profile_unsent(const Inner& in, std::string_view team);
struct OwnProfile {
    bool awaited = false;
    bool unsent = false;
};
OwnProfile own_profile(const Client& c, std::string_view team);

// A team_dir that reached a conversation whose metadata has not made it a team yet: kept (in memory)
// until it has; false when the conversation cannot be a team at all.
bool keep_dir(Inner& in, std::string_view conversation, std::string_view device, std::string_view account,
              const std::vector<wexa_base::json::Value>& channels, const std::vector<std::string>& added,
              const std::vector<std::string>& removed);
// Those kept for the conversation, taken in once its metadata came.
std::vector<UiEvent> replay_dirs(Inner& in, std::string_view conversation);
// How many directories are kept for the conversation (for tests).
std::size_t kept_dirs(const Inner& in, std::string_view conversation);

}  // namespace announce

}  // namespace wexa_client
