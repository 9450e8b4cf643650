// The member tables and codecs of the message and conversation events of ui_event.hpp, and the event
// union; the events of devices, calls, teams, tasks and later items are in ui_event_more_json.cpp.
#include "wexa-client/src/records/ui_event.hpp"

#include "wexa-base/src/json.hpp"

// The order of entries is the order in the text, so "conversation" comes before the larger
// "message".
constexpr auto wexa_client::ui_event::Message::json_fields() {
    return std::tuple{json::required("conversation", &Message::conversation),
                      json::required("message", &Message::message)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Message);

// This same one-field table recurs for removed, settings and pins; each struct needs its own
// because the member pointers are tied to its type.
constexpr auto wexa_client::ui_event::Conversation::json_fields() {
    return std::tuple{json::required("conversation", &Conversation::conversation)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Conversation);

// The list is a plain array of strings beside the conversation.
constexpr auto wexa_client::ui_event::Members::json_fields() {
    return std::tuple{json::required("conversation", &Members::conversation),
                      json::required("members", &Members::members)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Members);

constexpr auto wexa_client::ui_event::Removed::json_fields() {
    return std::tuple{json::required("conversation", &Removed::conversation)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Removed);

// The two optional ids are declared required, not optional, so that they are written as null when
// absent. An alert with only detail "x" becomes
// {"kind":"alert","conversation":null,"account":null,"detail":"x"}.
constexpr auto wexa_client::ui_event::Alert::json_fields() {
    return std::tuple{json::required("conversation", &Alert::conversation),
                      json::required("account", &Alert::account), json::required("detail", &Alert::detail)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Alert);

// Both parts are needed to locate the item, so neither has a default.
constexpr auto wexa_client::ui_event::Reaction::json_fields() {
    return std::tuple{json::required("conversation", &Reaction::conversation),
                      json::required("id", &Reaction::id)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Reaction);

// Uses "ids" in the plural, unlike the single "id" of reaction and edited; the front end has to
// expect an array even for one message.
constexpr auto wexa_client::ui_event::Receipt::json_fields() {
    return std::tuple{json::required("conversation", &Receipt::conversation),
                      json::required("ids", &Receipt::ids)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Receipt);

// Kept the same as the receipt table, so one reader can handle both shapes.
constexpr auto wexa_client::ui_event::Expired::json_fields() {
    return std::tuple{json::required("conversation", &Expired::conversation),
                      json::required("ids", &Expired::ids)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Expired);

constexpr auto wexa_client::ui_event::Settings::json_fields() {
    return std::tuple{json::required("conversation", &Settings::conversation)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Settings);

// The one table in this group without a conversation.
constexpr auto wexa_client::ui_event::Profile::json_fields() {
    return std::tuple{json::required("account", &Profile::account)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Profile);

constexpr auto wexa_client::ui_event::Pins::json_fields() {
    return std::tuple{json::required("conversation", &Pins::conversation)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Pins);

// Same members as reaction, so a receiver must look at "kind" before acting on the id.
constexpr auto wexa_client::ui_event::Edited::json_fields() {
    return std::tuple{json::required("conversation", &Edited::conversation),
                      json::required("id", &Edited::id)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Edited);

// Gives the union the codec that write_event and event_value go through. It works from the variant
// in UiEvent, so an alternative added there also needs its own codec.
WEXA_JSON_DEFINE_UNION(wexa_client::UiEvent);
