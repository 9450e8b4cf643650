// Pieces of starting and joining conversations that tests reach directly.
#pragma once

#include <string>
#include <vector>

#include "wexa-client/src/records/error.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {

struct Inner;

// Sends the Welcome of a new group's first commit to its devices, tagged with the commit; on failure
// the staged commit is discarded. A commit without a Welcome is "protocol: no welcome".
Status send_first_welcome(Inner& in, wexa_core::Conversation& group, const wexa_core::Commit& commit,
                          const std::vector<std::string>& to);

}  // namespace wexa_client
