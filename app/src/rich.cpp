#include "app/src/rich.hpp"

namespace wexa_app_lib::rich {

namespace {
void drop_key(wexa_client::Message& m) {
    if (m.att) m.att->key.clear();
}
}  // namespace

std::vector<wexa_client::Message> scrub_message(std::vector<wexa_client::Message> messages) {
    for (auto& m : messages) drop_key(m);
    return messages;
}

std::vector<wexa_client::UiEvent> scrub(std::vector<wexa_client::UiEvent> events) {
    for (auto& e : events) {
        if (auto* msg = std::get_if<wexa_client::UiEvent::Message>(&e.value)) drop_key(msg->message);
    }
    return events;
}

bool text_share(std::string_view) {
    return false;
}

}  // namespace wexa_app_lib::rich
