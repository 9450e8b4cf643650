// The reach check of Inner::unreached over some of a conversation's member accounts.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wexa_core {
class Conversation;
}

namespace wexa_proto {
struct DeviceRecord;
}

namespace wexa_client {
struct Inner;
}

namespace wexa_client::reach {

// Conversations with more other member accounts are not checked after every send: the check asks
// the home once per account.
inline constexpr std::size_t kMaxChecked = 32;

// The other member accounts of the group; with `only`, those of them in it.
std::set<std::string> accounts_of(const Inner& in, const wexa_core::Conversation& group,
                                  const std::set<std::string>* only = nullptr);
// What the home's list of the account's devices does to its pins.
void note_listing(Inner& in, const std::string& account, const std::vector<wexa_proto::DeviceRecord>& listed);
// Inner::unreached over `accounts` without the once-a-minute cache.
std::vector<std::string> check(Inner& in, std::string_view conversation, const wexa_core::Conversation& group,
                               const std::set<std::string>& accounts);

}  // namespace wexa_client::reach
