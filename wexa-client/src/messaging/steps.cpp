// The round's own steps: the inbox request, the roster rule, and the steps of features this build does not
// have yet.
#include <algorithm>

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/messaging/sync.hpp"
#include "wexa-client/src/net/poll_wake.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {

namespace {

constexpr std::string_view kSync = "wexa_client::sync";

}  // namespace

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
    if (!got && poll.cut()) return Inbox{};
    return got;
}

Roster roster_rule(std::map<std::string, std::string>& record, const std::string& key,
                   const std::string& digest, const std::vector<std::string>& members, std::string_view me,
                   const std::function<Status()>& send, std::string_view area) {
    auto it = record.find(key);
    if (it != record.end() && it->second == digest) return Roster::unchanged;
    if (members.empty() || members.front() != me) {
        record[key] = digest;
        return Roster::recorded;
    }
    if (auto sent = send(); !sent) {
        wexa_base::log::warn(kSync, "{}: {}", area, sent.error().to_string());
        return Roster::failed;
    }
    record[key] = digest;
    return Roster::sent;
}

}  // namespace sync

}  // namespace wexa_client
