// The round's own steps: the inbox request, the roster rule, and the steps of features this build does not
// have yet.
#include <algorithm>
#include <ranges>
#include <set>

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/messaging/sync.hpp"
#include "wexa-client/src/net/poll_wake.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {

namespace sync {

std::string inbox_path(std::uint64_t wait) {
    return "/v1/inbox?wait=" + std::to_string(std::min(wait, kMaxWait));
}

Result<Inbox> inbox(const net::Api& api, std::uint64_t wait) {
    wait = std::min(wait, kMaxWait);
    net::PollWake poll(api.device_id(), now_ms() + wait * 1000);
    // Something fell due before the poll would end: an empty batch, so the round runs now.
    if (poll.cut()) return Inbox{};
    auto got = api.signed_get<Inbox>(inbox_path(wait), net::kInboxAnswerLimit);
    // Only the transfer that the cut ended; a failure the home answered stays one.
    if (!got && poll.cut() && got.error().is<Error::Network>()) return Inbox{};
    return got;
}

std::string served_key(std::string_view key) {
    return std::string(key) + " devices";
}

std::optional<std::set<std::string>> served_devices(const std::map<std::string, std::string>& record,
                                                    const std::string& key) {
    auto s = record.find(served_key(key));
    if (s == record.end()) return std::nullopt;
    std::set<std::string> served;
    for (auto part : std::views::split(std::string_view(s->second), '\n'))
        if (!std::ranges::empty(part)) served.emplace(part.begin(), part.end());
    return served;
}

void note_served(std::map<std::string, std::string>& record, const std::string& key,
                 const std::string& digest, const std::vector<std::string>& devices) {
    record[key] = digest;
    std::string list;
    for (const auto& d : devices) list += (list.empty() ? "" : "\n") + d;
    record[served_key(key)] = std::move(list);
}

void note_served(std::map<std::string, std::string>& record, const std::string& key,
                 const std::vector<std::string>& members) {
    note_served(record, key, workspace::devices_digest(members), members);
}

namespace {

// Whether `me` speaks for the new roster. With no served devices on record: a device that recorded
// only a digest (written before the devices were kept) cannot tell the newcomers, so it speaks; a
// device with no record at all keeps the first-member rule.
bool elected(const std::map<std::string, std::string>& record, const std::string& key,
             const std::vector<std::string>& members, std::string_view me) {
    if (members.empty()) return false;
    auto served = served_devices(record, key);
    if (!served) return record.contains(key) || members.front() == me;
    for (const auto& d : members)
        if (served->contains(d)) return d == me;
    return members.front() == me;  // none of the served devices is left
}

}  // namespace

Roster roster_rule(std::map<std::string, std::string>& record, const std::string& key,
                   const std::string& digest, const std::vector<std::string>& members, std::string_view me,
                   const std::function<Status()>& send, std::string_view area, bool holds,
                   std::string_view target) {
    auto it = record.find(key);
    if (it != record.end() && it->second == digest) return Roster::unchanged;
    if (!holds) return Roster::lacking;
    if (!elected(record, key, members, me)) {
        note_served(record, key, digest, members);
        return Roster::recorded;
    }
    if (auto sent = send(); !sent) {
        wexa_base::log::warn(target, "{}: {}", area, sent.error().to_string());
        return Roster::failed;
    }
    note_served(record, key, digest, members);
    return Roster::sent;
}

}  // namespace sync

}  // namespace wexa_client
