// History lines the client writes itself: renames, topic changes, archiving, removals, refusals.
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {

Message Inner::push_system(std::string_view conversation, std::string text, std::uint64_t stamp) {
    Message m;
    m.id = rand_hex(8);
    m.ts = stamp;
    m.system = std::move(text);
    // The record's last_ts and unread stay as they are: a system line is not news.
    add_message(conversation, m);
    return m;
}

}  // namespace wexa_client
