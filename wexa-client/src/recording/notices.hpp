// Who keeps a call from being recorded: participants whose apps did not declare that they show
// recording notices.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wexa-client/src/records/calls/records.hpp"

namespace wexa_client::calls {

// Participants other than `me` whose rec_notice is false, in participant order.
std::vector<CallPeer> rec_blockers(const CallInfo& call, std::string_view me);
// The refusal naming them, by account (else device id), sorted by bytes, each once.
std::string rec_blocked_text(const std::vector<CallPeer>& blockers);

}  // namespace wexa_client::calls
