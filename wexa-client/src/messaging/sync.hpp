// The pieces of the sync round that need no client state: the inbox request and the roster rule of the
// steps that re-send shared state after a membership change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/error.hpp"

namespace wexa_client::sync {

inline constexpr std::uint64_t kMaxWait = 55;
// Ids whose items were handled but not yet acknowledged; the oldest are forgotten beyond this.
inline constexpr std::size_t kMaxUnacked = 10'000;

// One inbox item as the server lists it. The payload stays text so that one item that is not base64
// costs only itself, not the whole batch.
struct InboxItem {
    std::int64_t id{};
    std::string payload;
    std::string from;  // the sending device the home named; empty when none
    WEXA_JSON_OUT_OF_LINE(InboxItem);
    bool operator==(const InboxItem&) const = default;
};
struct Inbox {
    std::vector<InboxItem> items;
    WEXA_JSON_OUT_OF_LINE(Inbox);
    bool operator==(const Inbox&) const = default;
};

// "/v1/inbox?wait=N" with N capped at 55.
std::string inbox_path(std::uint64_t wait);
// The signed long poll; needs no client state. It ends early, as an empty batch, when something of
// the device falls due before it would end (net::PollWake).
Result<Inbox> inbox(const net::Api& api, std::uint64_t wait);

// The roster rule: one device re-sends a conversation's shared state whenever its member devices
// change; the others only note the roster. The one elected is the first member device, in byte order,
// among those the roster was last served to, so a newcomer that sorts first (and holds nothing yet) is
// never the one counted on; every member that was served computes the same choice.
enum class Roster : std::uint8_t { unchanged, recorded, sent, failed, lacking };
// `record` maps the conversation (or team) to the digest it was last handled at, and `key` + " devices"
// to the devices of that roster, one a line; `members` are the devices that may be elected (a group's
// member devices, or an account's own among them). `send` runs only on the elected device; on failure nothing
// is recorded, so the next round tries again. A device that does not hold the value (`holds` false)
// sends nothing and records nothing: it is served by another.
Roster roster_rule(std::map<std::string, std::string>& record, const std::string& key,
                   const std::string& digest, const std::vector<std::string>& members, std::string_view me,
                   const std::function<Status()>& send, std::string_view area, bool holds = true,
                   std::string_view target = "wexa_client::sync");
// The key of the served devices beside a digest.
std::string served_key(std::string_view key);
// Notes the roster `digest` as served to `devices` (sorted): a value received, or sent to the group.
void note_served(std::map<std::string, std::string>& record, const std::string& key,
                 const std::string& digest, const std::vector<std::string>& devices);
// The same for a whole group's member devices.
void note_served(std::map<std::string, std::string>& record, const std::string& key,
                 const std::vector<std::string>& members);
// The devices the roster was last served to; nothing when none were recorded.
std::optional<std::set<std::string>> served_devices(const std::map<std::string, std::string>& record,
                                                    const std::string& key);

}  // namespace wexa_client::sync
