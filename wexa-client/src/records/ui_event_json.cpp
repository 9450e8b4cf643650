// The member tables and codecs of the records of ui_event.hpp.
#include "wexa-client/src/records/ui_event.hpp"

#include "wexa-base/src/json.hpp"

constexpr auto wexa_client::ui_event::Message::json_fields() {
    return std::tuple{json::required("conversation", &Message::conversation),
                      json::required("message", &Message::message)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Message);

constexpr auto wexa_client::ui_event::Conversation::json_fields() {
    return std::tuple{json::required("conversation", &Conversation::conversation)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Conversation);

constexpr auto wexa_client::ui_event::Members::json_fields() {
    return std::tuple{json::required("conversation", &Members::conversation),
                      json::required("members", &Members::members)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Members);

constexpr auto wexa_client::ui_event::Removed::json_fields() {
    return std::tuple{json::required("conversation", &Removed::conversation)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Removed);

constexpr auto wexa_client::ui_event::Alert::json_fields() {
    return std::tuple{json::required("conversation", &Alert::conversation),
                      json::required("account", &Alert::account), json::required("detail", &Alert::detail)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Alert);

constexpr auto wexa_client::ui_event::LinkProgress::json_fields() {
    return std::tuple{json::required("device", &LinkProgress::device),
                      json::required("done", &LinkProgress::done),
                      json::required("total", &LinkProgress::total)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::LinkProgress);

constexpr auto wexa_client::ui_event::LinkDone::json_fields() {
    return std::tuple{json::required("device", &LinkDone::device)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::LinkDone);

constexpr auto wexa_client::ui_event::Call::json_fields() {
    return std::tuple{json::required("call", &Call::call)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Call);

constexpr auto wexa_client::ui_event::Reaction::json_fields() {
    return std::tuple{json::required("conversation", &Reaction::conversation),
                      json::required("id", &Reaction::id)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Reaction);

constexpr auto wexa_client::ui_event::Receipt::json_fields() {
    return std::tuple{json::required("conversation", &Receipt::conversation),
                      json::required("ids", &Receipt::ids)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Receipt);

constexpr auto wexa_client::ui_event::Expired::json_fields() {
    return std::tuple{json::required("conversation", &Expired::conversation),
                      json::required("ids", &Expired::ids)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Expired);

constexpr auto wexa_client::ui_event::Settings::json_fields() {
    return std::tuple{json::required("conversation", &Settings::conversation)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Settings);

constexpr auto wexa_client::ui_event::Profile::json_fields() {
    return std::tuple{json::required("account", &Profile::account)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Profile);

constexpr auto wexa_client::ui_event::Notify::json_fields() {
    return std::tuple{json::required("conversation", &Notify::conversation),
                      json::required("id", &Notify::id), json::required("loud", &Notify::loud),
                      json::required("reason", &Notify::reason)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Notify);

constexpr auto wexa_client::ui_event::Workspace::json_fields() {
    return std::tuple<>{};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Workspace);

constexpr auto wexa_client::ui_event::Pins::json_fields() {
    return std::tuple{json::required("conversation", &Pins::conversation)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Pins);

constexpr auto wexa_client::ui_event::Answer::json_fields() {
    return std::tuple{json::required("conversation", &Answer::conversation),
                      json::required("id", &Answer::id), json::required("answer", &Answer::answer),
                      json::required("accepted", &Answer::accepted)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Answer);

constexpr auto wexa_client::ui_event::Team::json_fields() {
    return std::tuple{json::required("team", &Team::team)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Team);

constexpr auto wexa_client::ui_event::TaskTree::json_fields() {
    return std::tuple{json::required("conversation", &TaskTree::conversation)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::TaskTree);

constexpr auto wexa_client::ui_event::Edited::json_fields() {
    return std::tuple{json::required("conversation", &Edited::conversation),
                      json::required("id", &Edited::id)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Edited);

constexpr auto wexa_client::ui_event::Reminder::json_fields() {
    return std::tuple{json::required("conversation", &Reminder::conversation),
                      json::required("message", &Reminder::message), json::required("id", &Reminder::id)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Reminder);

constexpr auto wexa_client::ui_event::Later::json_fields() {
    return std::tuple<>{};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Later);

constexpr auto wexa_client::ui_event::Bookmarks::json_fields() {
    return std::tuple{json::required("conversation", &Bookmarks::conversation)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Bookmarks);

WEXA_JSON_DEFINE_UNION(wexa_client::UiEvent);
