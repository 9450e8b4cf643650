// Reaching a conversation's group from its id, for the decorations that send.
#pragma once

#include <optional>
#include <string_view>

#include "wexa-client/src/records/error.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {
struct Inner;
}

namespace wexa_client::rich {

// The group of a conversation; none when the id is no group id or this device holds no such group.
std::optional<wexa_core::Conversation> open_group(Inner& inner, std::string_view conversation);
// The payload to every other member device: "not found" for an id that is no group id, the MLS error
// for a group this device does not hold, else what the send answers.
Status send_to_members(Inner& inner, std::string_view conversation, const Payload& payload);

}  // namespace wexa_client::rich
