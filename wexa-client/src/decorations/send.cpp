/*
 * Turns a conversation id into its MLS group and sends a payload to that group, so that a caller
 * needs to hold only the id. Both functions work on the Inner passed in and keep nothing
 * themselves.
 */
#include "wexa-client/src/decorations/send.hpp"

#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/state/held_group.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"

namespace wexa_client::rich {

std::optional<wexa_core::Conversation> open_group(Inner& inner, std::string_view conversation) {
    return held_group(inner, conversation);
}

Status send_to_members(Inner& inner, std::string_view conversation, const Payload& payload) {
    auto gid = group_id_of(conversation);
    if (!gid) return fail(Error::NotFound{});
    WEXA_TRY(wexa_core::Conversation group, inner.device.conversation(*gid));
    return inner.send_app(conversation, group, write_payload(payload));
}

}  // namespace wexa_client::rich
