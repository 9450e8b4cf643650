// Conversation ids are the lower-case hex of their MLS group ids.
#pragma once

#include <optional>
#include <string_view>

#include "wexa-base/src/bytes.hpp"

namespace wexa_client {

// The MLS group id of a conversation id (its lower-case hex); none for any other text.
std::optional<wexa_base::Bytes> group_id_of(std::string_view conversation);

}  // namespace wexa_client
