// The member tables and codecs of the device, call, notification, team, task and later events of
// ui_event.hpp.
#include "wexa-client/src/records/ui_event.hpp"

#include "wexa-base/src/json.hpp"

// The return type is deduced, so it is known only from this definition onward. That is why the
// table stands above the WEXA_JSON_DEFINE line of its type, an order each later pair keeps.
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

// Each key is spelled apart from the member it points at, so renaming a member in C++ leaves the
// key alone, while editing the string changes the format.
constexpr auto wexa_client::ui_event::Notify::json_fields() {
    return std::tuple{json::required("conversation", &Notify::conversation),
                      json::required("id", &Notify::id), json::required("loud", &Notify::loud),
                      json::required("reason", &Notify::reason)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Notify);

// The table lists no fields, yet the function is still defined, with an empty tuple, so that this
// type has the same shape as the others.
constexpr auto wexa_client::ui_event::Workspace::json_fields() {
    return std::tuple<>{};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Workspace);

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

// A key paired with the wrong member pointer still compiles, so check each pair when editing:
// "message" and "id" are separate values here.
constexpr auto wexa_client::ui_event::Reminder::json_fields() {
    return std::tuple{json::required("conversation", &Reminder::conversation),
                      json::required("message", &Reminder::message), json::required("id", &Reminder::id)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Reminder);

// Empty like the table of Workspace. A first field would replace the explicit std::tuple<> with a
// braced list, whose types are then deduced.
constexpr auto wexa_client::ui_event::Later::json_fields() {
    return std::tuple<>{};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Later);

constexpr auto wexa_client::ui_event::Bookmarks::json_fields() {
    return std::tuple{json::required("conversation", &Bookmarks::conversation)};
}
WEXA_JSON_DEFINE(wexa_client::ui_event::Bookmarks);
