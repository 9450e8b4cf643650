// A conversation's MLS group as this device holds it.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"

namespace wexa_client {

// Nothing when the id names no group or this device holds none for it.
inline std::optional<wexa_core::Conversation> held_group(Inner& inner, std::string_view conversation) {
    auto gid = group_id_of(conversation);
    if (!gid) return std::nullopt;
    auto group = inner.device.conversation(*gid);
    if (!group) return std::nullopt;
    return std::move(group).value();
}

}  // namespace wexa_client
