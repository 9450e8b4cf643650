// The state bundle: the one form in which an account's local state moves to another of its devices,
// by linking and by the backup. Built by Inner::bundle and merged by Inner::import_bundle.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/records/conversation.hpp"
#include "wexa-client/src/records/conversations/contacts.hpp"
#include "wexa-client/src/records/decorations/bundle_rich.hpp"
#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/team/state.hpp"

namespace wexa_client::link {

// The version is read but not checked here; finishing a link refuses one that is not 1.
struct Bundle {
    std::uint8_t v = 1;
    std::map<std::string, Contact> contacts;
    std::map<std::string, ConversationInfo> conversations;
    std::map<std::string, std::vector<Message>> messages;
    rich::BundleRich rich;
    std::optional<later::LaterState> later;  // only when there is a reminder or scheduled message

    WEXA_JSON_OUT_OF_LINE(Bundle);
    static constexpr bool json_array_form = false;
    bool operator==(const Bundle&) const = default;
};

}  // namespace wexa_client::link
