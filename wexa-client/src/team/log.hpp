// The derived state of a team's log and the rights it grants, as the rest of the client asks about them,
// plus the stored records of pending undos and audit rows.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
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

struct TeamSettings {
    Allowed invite = Allowed::everyone;
    Allowed create_public = Allowed::everyone;
    Allowed create_private = Allowed::everyone;
    std::optional<std::uint64_t> default_ttl;
    std::vector<std::string> default_channels;
    std::optional<std::string> icon;

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        using S = TeamSettings;
        return std::tuple{j::lenient("invite", &S::invite),
                          j::lenient("create_public", &S::create_public),
                          j::lenient("create_private", &S::create_private),
                          j::lenient("default_ttl", &S::default_ttl),
                          j::lenient("default_channels", &S::default_channels),
                          j::lenient("icon", &S::icon)};
    }
    bool operator==(const TeamSettings&) const = default;
};

struct ChannelRules {
    bool public_ = true;
    bool archived = false;
    Allowed posting = Allowed::everyone;
    std::vector<std::string> admins;  // insertion order, no repeats
    std::string creator;

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        using C = ChannelRules;
        return std::tuple{j::required("public", &C::public_), j::defaulted("archived", &C::archived),
                          j::defaulted("posting", &C::posting), j::defaulted("admins", &C::admins),
                          j::required("creator", &C::creator)};
    }
    bool operator==(const ChannelRules&) const = default;
};

struct LogState {
    std::string name;
    std::string topic;
    std::map<std::string, TeamRole> roles;  // every account whose role is not member
    TeamSettings settings;
    std::set<std::string> bans;
    std::map<std::string, ChannelRules> channels;
    std::map<std::string, std::vector<std::string>> groups;  // handle to members, ascending

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        using L = LogState;
        return std::tuple{j::required("name", &L::name),    j::required("topic", &L::topic),
                          j::required("roles", &L::roles),  j::required("settings", &L::settings),
                          j::required("bans", &L::bans),    j::required("channels", &L::channels),
                          j::required("groups", &L::groups)};
    }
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
};

// The rank used for ordering: owner 0, admin 1, member 2, guest 3.
inline std::uint8_t rank(TeamRole r) {
    return static_cast<std::uint8_t>(r);
}

// A pending undo of an unauthorised membership change, keyed by conversation id in the store.
struct Recover {
    std::set<std::string> re_add;  // accounts to add back
    std::set<std::string> drop;    // device ids to remove
    std::string offender;
    std::uint64_t due = 0;  // Unix ms; 0 for at once
    std::uint8_t tries = 0;

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        using R = Recover;
        return std::tuple{j::required("re_add", &R::re_add), j::required("drop", &R::drop),
                          j::required("offender", &R::offender), j::required("due", &R::due),
                          j::defaulted("tries", &R::tries)};
    }
    bool operator==(const Recover&) const = default;
};

struct AuditEntry {
    std::uint64_t ts = 0;  // Unix ms
    std::string by;
    std::string action;
    std::string detail;
    std::string conversation;

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        using A = AuditEntry;
        return std::tuple{j::required("ts", &A::ts), j::required("by", &A::by),
                          j::required("action", &A::action), j::required("detail", &A::detail),
                          j::defaulted("conversation", &A::conversation)};
    }
    bool operator==(const AuditEntry&) const = default;
};

inline constexpr std::size_t kMaxAudit = 2000;
inline constexpr std::size_t kMaxLeft = 10000;

// Which team governs a conversation: its own group, or a channel registered in its log.
struct Gov {
    struct Team {
        std::string team;
        bool operator==(const Team&) const = default;
    };
    struct Channel {
        std::string team;
        std::string channel;
        bool operator==(const Channel&) const = default;
    };
    std::variant<Team, Channel> value;

    const std::string& team() const {
        return std::visit([](const auto& g) -> const std::string& { return g.team; }, value);
    }
    bool operator==(const Gov&) const = default;
};

}  // namespace wexa_client::team_log
