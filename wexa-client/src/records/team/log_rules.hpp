// What a team's log means: the state its accepted records build up, the one set of rules that decides
// who may apply which operation, how an operation changes the state, and the predicates other features
// ask of a state. Pure computations on values.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wexa-base/src/json_fields.hpp"

namespace wexa_client::team_log {

// Ordered as the ladder: a lower value stands higher.
enum class TeamRole : std::uint8_t { owner = 0, admin = 1, member = 2, guest = 3 };
enum class Allowed : std::uint8_t { everyone, admins };

}  // namespace wexa_client::team_log

template <>
struct wexa_base::json::EnumTags<wexa_client::team_log::TeamRole> {
    using E = wexa_client::team_log::TeamRole;
    static constexpr std::array<std::pair<E, std::string_view>, 4> tags{
        {{E::owner, "owner"}, {E::admin, "admin"}, {E::member, "member"}, {E::guest, "guest"}}};
};

template <>
struct wexa_base::json::EnumTags<wexa_client::team_log::Allowed> {
    using E = wexa_client::team_log::Allowed;
    static constexpr std::array<std::pair<E, std::string_view>, 2> tags{
        {{E::everyone, "everyone"}, {E::admins, "admins"}}};
    static constexpr E fallback = E::everyone;
};

namespace wexa_client::team_log {

inline constexpr std::size_t kMaxDefaultChannels = 20;
inline constexpr std::uint64_t kMaxDefaultTtl = 31'536'000;  // seconds
inline constexpr std::size_t kMaxIconBytes = 49'152;
inline constexpr std::size_t kMaxGroups = 200;
inline constexpr std::size_t kMaxGroupMembers = 2'000;

// Read field by field: a field that does not read takes its default; only a repeated key fails.
struct TeamSettings {
    Allowed invite = Allowed::everyone;
    Allowed create_public = Allowed::everyone;
    Allowed create_private = Allowed::everyone;
    std::optional<std::uint64_t> default_ttl;  // seconds
    std::vector<std::string> default_channels;
    std::optional<std::string> icon;  // base64

    WEXA_JSON_OUT_OF_LINE(TeamSettings);
    bool operator==(const TeamSettings&) const = default;
};

struct ChannelRules {
    bool public_ = true;
    bool archived = false;
    Allowed posting = Allowed::everyone;
    std::vector<std::string> admins;  // insertion order, no repeats
    std::string creator;
    // Accounts whose seat another account took: given back only by someone who outranks them.
    std::set<std::string> taken;

    WEXA_JSON_OUT_OF_LINE(ChannelRules);
    bool operator==(const ChannelRules&) const = default;
};

// How many chained records each account signed while not an admin: derived from the chain alone,
// so not saved and not part of the state's value (a state read back equals the rebuilt one).
struct Shares {
    std::map<std::string, std::uint32_t, std::less<>> by;
    bool operator==(const Shares&) const { return true; }
};

struct LogState {
    std::string name;
    std::string topic;
    std::map<std::string, TeamRole> roles;  // every account whose role is not member
    TeamSettings settings;
    std::set<std::string> bans;
    std::map<std::string, ChannelRules> channels;
    std::map<std::string, std::vector<std::string>> groups;  // handle to members, ascending
    Shares shares;

    WEXA_JSON_OUT_OF_LINE(LogState);
    bool operator==(const LogState&) const = default;

    TeamRole role(std::string_view account) const;
    bool is_admin(std::string_view account) const;
    // Owners outrank everyone, themselves included; admins outrank members and guests.
    bool outranks(std::string_view a, std::string_view b) const;
    bool can_create(std::string_view account, bool public_) const;
    bool can_invite(std::string_view account) const;
    bool channel_admin(std::string_view channel, std::string_view account) const;
    // Archive state and bans are not looked at here.
    bool can_post(std::string_view channel, std::string_view account) const;
    std::uint32_t share(std::string_view account) const;
};

// The rank used for ordering: owner 0, admin 1, member 2, guest 3.
inline std::uint8_t rank(TeamRole r) {
    return static_cast<std::uint8_t>(r);
}

struct Op;

// Nothing when `actor` may apply `op` to `state`, else the bare refusal phrase.
std::optional<std::string_view> authorize(const LogState& state, std::string_view actor, const Op& op);
// Applies an operation that `authorize` allowed; never refuses.
void apply(LogState& state, std::string_view actor, const Op& op);
// Base64 of a JPEG, PNG or WebP file of 3 to 49,152 bytes, judged by its first bytes.
bool icon_ok(std::string_view b64);

}  // namespace wexa_client::team_log
