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

// A device that joined a team beside its other own devices waits for the stored own profile, or word
// that there is none, before a change may start from it.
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

// A team_dir that reached a conversation whose metadata has not made it a team yet: kept (in the saved
// state) until it has; false when the conversation cannot be a team at all.
bool keep_dir(Inner& in, std::string_view conversation, std::string_view device, std::string_view account,
              const std::vector<wexa_base::json::Value>& channels);
// The account whose commit let this device into the conversation: a team's line "Invited by", now or
// once its metadata makes it one.
void welcomed_by(Inner& in, std::string_view conversation, std::string_view account);
// The team's lines for a commit of another account that added or took out these accounts.
void roster_lines(Inner& in, std::string_view team, std::string_view by,
                  const std::vector<std::string>& added, const std::vector<std::string>& removed);
// Out of a workspace, its channels this device was removed from leave the list (a new invitation
// brings back those it adds to); their events.
std::vector<UiEvent> forget_dead_channels(Inner& in, std::string_view team);
// Those kept for the conversation, taken in once its metadata came.
std::vector<UiEvent> replay_dirs(Inner& in, std::string_view conversation);
// How many directories are kept for the conversation (for tests).
std::size_t kept_dirs(const Inner& in, std::string_view conversation);

}  // namespace announce

}  // namespace wexa_client
