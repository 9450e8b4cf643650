/*
 * Turns a conversation id back into group id bytes, or nothing if it is malformed.
 */
#include "wexa-client/src/records/group_id.hpp"

#include "wexa-base/src/encoding.hpp"

namespace wexa_client {

std::optional<wexa_base::Bytes> group_id_of(std::string_view conversation) {
    if (conversation.size() % 2 != 0) return std::nullopt;
    // Upper-case digits are refused, so "0a" passes and "0A" does not.
    for (char c : conversation)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    auto bytes = wexa_base::unhex(conversation);
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

}  // namespace wexa_client
