// All persisted team data: channel joins, directory digests, team logs, people, join requests,
// reminders and bookmarks. Every member reads leniently.
//
// The records of join requests are kept as JSON values here until their feature reads them into its
// own types; the value is kept whole, so nothing is lost across a save.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "wexa-base/src/json_fields.hpp"
#include "wexa-base/src/json_value.hpp"
#include "wexa-client/src/records/later/bookmarks.hpp"
#include "wexa-client/src/records/later/records.hpp"
#include "wexa-client/src/records/team/log_store.hpp"
#include "wexa-client/src/records/team/people_records.hpp"

namespace wexa_client::team_people {

// A value with the time its author set it.
template <class T>
struct Stamped {
    T v{};
    std::uint64_t ts = 0;  // Unix ms

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::required("v", &Stamped::v), j::required("ts", &Stamped::ts)};
    }
    bool operator==(const Stamped&) const = default;
};

// A boolean as itself; every other value, and a missing key, as true.
struct LenientYes {
    static void write(wexa_base::json::Writer& w, bool b);
    static wexa_base::Status read(const wexa_base::json::Value& v, bool& out);
};
bool lenient_yes(const wexa_base::json::Value& v);

template <class T>
using ByTeam = std::map<std::string, std::map<std::string, Stamped<T>>>;  // team, account

struct PeopleState {
    ByTeam<MemberProfile> profiles;
    ByTeam<Presence> presence;
    Presence my_presence = Presence::offline;
    bool share_presence = true;
    std::uint64_t presence_sent = 0;  // Unix ms
    std::map<std::string, std::string> profile_sent_roster;

    WEXA_JSON_OUT_OF_LINE(PeopleState);
    bool operator==(const PeopleState&) const = default;
};

}  // namespace wexa_client::team_people

namespace wexa_client::team_asks {

enum class AskState : std::uint8_t { pending, approved, denied };

// A request to join a team as its members keep it. Read strictly.
struct JoinRequest {
    std::string account;
    std::string note;
    std::string via;       // the member who relayed it
    std::uint64_t ts = 0;  // Unix ms

    WEXA_JSON_OUT_OF_LINE(JoinRequest);
    bool operator==(const JoinRequest&) const = default;
};

// A request this account made. Read strictly.
struct MyJoinRequest {
    std::string team;
    std::string name;  // as the answer gave it
    std::string via;   // the 1:1 conversation it went through
    AskState state = AskState::pending;
    std::uint64_t ts = 0;  // Unix ms

    WEXA_JSON_OUT_OF_LINE(MyJoinRequest);
    bool operator==(const MyJoinRequest&) const = default;
};

inline constexpr std::size_t kMaxPendingAsks = 200;  // per team
inline constexpr std::size_t kMaxMyAsks = 100;

// Each field reads as a whole: one bad element empties that field alone.
struct AskStore {
    std::map<std::string, std::map<std::string, JoinRequest>> pending;  // team, requester
    std::map<std::string, std::map<std::string, std::string>> relays;   // team, requester to 1:1 conversation
    std::vector<MyJoinRequest> mine;                                    // oldest first

    WEXA_JSON_OUT_OF_LINE(AskStore);
    bool operator==(const AskStore&) const = default;
};

}  // namespace wexa_client::team_asks

template <>
struct wexa_base::json::EnumTags<wexa_client::team_asks::AskState> {
    using E = wexa_client::team_asks::AskState;
    static constexpr std::array<std::pair<E, std::string_view>, 3> tags{
        {{E::pending, "pending"}, {E::approved, "approved"}, {E::denied, "denied"}}};
};

namespace wexa_client::later {

struct LaterState {
    std::map<std::string, Reminder> reminders;   // by id
    std::map<std::string, Scheduled> scheduled;  // by id

    WEXA_JSON_OUT_OF_LINE(LaterState);
    // Only an object is a later state; anything else in a bundle counts as none.
    static constexpr bool json_array_form = false;
    bool operator==(const LaterState&) const = default;
};

}  // namespace wexa_client::later

namespace wexa_client::findings {

struct FindState {
    std::map<std::string, std::map<std::string, Bookmark>> bookmarks;  // conversation, bookmark id
    std::map<std::string, std::string> sent_roster;                    // conversation to roster digest

    WEXA_JSON_OUT_OF_LINE(FindState);
    bool operator==(const FindState&) const = default;
};

}  // namespace wexa_client::findings

namespace wexa_client::team {

// A channel join this account asked for.
struct Pending {
    std::string team;
    std::uint64_t ts = 0;  // Unix ms

    WEXA_JSON_OUT_OF_LINE(Pending);
    bool operator==(const Pending&) const = default;
};

// A queued addition of another account to a channel.
struct JoinJob {
    std::string team;
    std::string channel;
    std::string account;
    std::uint64_t due = 0;  // Unix ms
    std::uint8_t tries = 0;

    WEXA_JSON_OUT_OF_LINE(JoinJob);
    bool operator==(const JoinJob&) const = default;
};

// A channel that still holds accounts removed from its workspace.
struct ChannelRemoval {
    std::uint64_t since = 0;  // Unix ms, when this device first saw it
    std::uint64_t due = 0;    // Unix ms, the next try of this device
    std::uint32_t tries = 0;
    // This device's account was added to the channel only to remove them: it leaves once they are out.
    bool helping = false;

    WEXA_JSON_OUT_OF_LINE(ChannelRemoval);
    bool operator==(const ChannelRemoval&) const = default;
};

// Who must leave a team's channels besides the log's bans, and what is still to do.
struct Removal {
    // Taken out of the workspace by another member; those who left it themselves keep their channels.
    std::set<std::string> accounts;
    std::map<std::string, ChannelRemoval> channels;  // by channel
    // The other way: by channel, accounts an invitation still owes adding (a failed add to a default
    // channel), added by a later round.
    std::map<std::string, std::set<std::string>> owed;

    WEXA_JSON_OUT_OF_LINE(Removal);
    bool operator==(const Removal&) const = default;
};

inline constexpr std::size_t kMaxRemoved = 10000;  // accounts per team

// A received team_dir as it came, for judging later.
struct EarlyDir {
    std::string device;  // the sender's
    std::string account;
    std::vector<wexa_base::json::Value> channels;

    WEXA_JSON_OUT_OF_LINE(EarlyDir);
    bool operator==(const EarlyDir&) const = default;
};

// What came for a team before its metadata (the directories wait) or before its log (they were taken
// as a team without one takes them, and are judged again by the log's rules once it comes).
struct Early {
    std::string invited_by;      // the account whose commit let this device in
    std::vector<EarlyDir> dirs;  // oldest first

    WEXA_JSON_OUT_OF_LINE(Early);
    bool operator==(const Early&) const = default;
};

struct TeamState {
    std::map<std::string, Pending> pending;  // by channel
    std::vector<JoinJob> jobs;
    std::map<std::string, std::string> sent_own;     // team to digest
    std::map<std::string, std::string> sent_roster;  // team to digest
    team_log::LogStore log;
    team_people::PeopleState people;
    team_asks::AskStore asks;
    later::LaterState later;
    findings::FindState find;
    std::map<std::string, Removal> removals;  // by team
    std::map<std::string, Early> early;       // by conversation

    WEXA_JSON_OUT_OF_LINE(TeamState);
    bool operator==(const TeamState&) const = default;
};

}  // namespace wexa_client::team
