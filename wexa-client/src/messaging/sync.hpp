// The pieces of the sync round that need no client state: the inbox request and the roster rule of the
// steps that re-send shared state after a membership change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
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

// The roster rule: one device (the first member) re-sends a conversation's shared state whenever its
// member devices change; the others only note the roster.
enum class Roster : std::uint8_t { unchanged, recorded, sent, failed };
// `record` maps the conversation (or team) to the digest it was last handled at. `send` runs only on
// the leader; on failure nothing is recorded, so the next round tries again.
Roster roster_rule(std::map<std::string, std::string>& record, const std::string& key,
                   const std::string& digest, const std::vector<std::string>& members, std::string_view me,
                   const std::function<Status()>& send, std::string_view area);

}  // namespace wexa_client::sync
