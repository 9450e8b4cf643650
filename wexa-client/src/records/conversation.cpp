/*
 * Converts a conversation record to JSON text and back; text that cannot be read comes back as an
 * error Result.
 */
#include "wexa-client/src/records/conversation.hpp"

#include "wexa-base/src/json.hpp"

namespace wexa_client {

std::string write_conversation(const ConversationInfo& c) {
    return json::write(c);
}

wexa_base::Result<ConversationInfo> read_conversation(std::string_view text) {
    return json::read<ConversationInfo>(text);
}

}  // namespace wexa_client
