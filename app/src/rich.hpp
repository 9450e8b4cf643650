// What the page may see of stored messages: attachment keys never leave the native side.
#pragma once

#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/ui_event.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace wexa_app_lib::rich {

// Messages as the commands return them: each present attachment's key becomes "".
std::vector<wexa_client::Message> scrub_message(std::vector<wexa_client::Message> messages);

// A batch of UI events: the message of every "message" event loses its attachment key; other kinds pass.
std::vector<wexa_client::UiEvent> scrub(std::vector<wexa_client::UiEvent> events);

// Account to "data:{type};base64,{}" for each stored picture whose bytes decode and open as a JPEG, PNG
// or WebP; anything else is left out.
std::map<std::string, std::string> data_urls(const std::map<std::string, std::string>& pictures);
// Sharing a text with another application: this build has no such target, so nothing is shared.
bool text_share(std::string_view text);

}  // namespace wexa_app_lib::rich
