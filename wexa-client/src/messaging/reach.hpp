// The reach check of Inner::unreached over some of a conversation's member accounts.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wexa-client/src/records/error.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_core {
class Conversation;
}

namespace wexa_proto {
struct DeviceRecord;
}

namespace wexa_client {
struct Inner;
class Client;
namespace net {
class Api;
}
}  // namespace wexa_client

namespace wexa_client::reach {

// Conversations with more other member accounts are not checked after every send: the check asks
// the home once per account.
inline constexpr std::size_t kMaxChecked = 32;

// The other member accounts of the group; with `only`, those of them in it.
std::set<std::string> accounts_of(const Inner& in, const wexa_core::Conversation& group,
                                  const std::set<std::string>* only = nullptr);
// At most this many device-list requests of one check run at once.
inline constexpr std::size_t kParallel = 16;

using Lists = std::map<std::string, Result<std::vector<wexa_proto::DeviceRecord>>>;

// A check of the conversation is due: of every other member account, or with `only` of those alone.
void want(Inner& in, std::string_view conversation, const std::set<std::string>* only = nullptr);
// The device lists of the accounts, asked in parallel without the client lock.
Lists fetch(const net::Api& api, const std::set<std::string>& accounts);
// What the lists say of `accounts` against the group's member devices: the accounts none of whose
// listed devices is a member. Each is told once by an alert and its pins brought up to date.
std::vector<std::string> apply(Inner& in, std::string_view conversation,
                               const std::vector<std::string>& members, const std::set<std::string>& accounts,
                               const Lists& lists);
// Starts the check job when a check is due and none runs: the requests without the lock, each
// result applied under it in one short step, the messages waiting for it updated and shown.
void kick(const Client& client);
// Whether, within `bound`, no check of the client is due or under way: waits for check jobs to end.
bool settled(const Client& client, std::chrono::milliseconds bound);
// What the home's list of the account's devices does to its pins.
void note_listing(Inner& in, const std::string& account, const std::vector<wexa_proto::DeviceRecord>& listed);

}  // namespace wexa_client::reach
