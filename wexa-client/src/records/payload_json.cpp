// The member tables and codecs of the records of payload.hpp.
#include "wexa-client/src/records/payload.hpp"

#include "wexa-base/src/json.hpp"

constexpr auto wexa_client::payload::Text::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &Text::v),
                      required("id", &Text::id),
                      required("ts", &Text::ts),
                      required("body", &Text::body),
                      json::optional("ttl", &Text::ttl),
                      json::optional("reply", &Text::reply),
                      json::optional("att", &Text::att),
                      json::defaulted<json::NullOr<>>("fwd", &Text::fwd, Omit::if_default),
                      lenient("thread", &Text::thread, Omit::if_absent),
                      lenient("mentions", &Text::mentions, Omit::if_empty),
                      lenient("request", &Text::request, Omit::if_absent)};
}
WEXA_JSON_DEFINE(wexa_client::payload::Text);

constexpr auto wexa_client::payload::Meta::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &Meta::v),
                      required("title", &Meta::title),
                      lenient("kind", &Meta::kind, Omit::if_absent),
                      lenient("topic", &Meta::topic, Omit::if_absent),
                      lenient("archived", &Meta::archived, Omit::if_absent),
                      lenient("ts", &Meta::ts, Omit::if_absent),
                      lenient("set", &Meta::set, Omit::if_empty),
                      lenient("team", &Meta::team, Omit::if_absent),
                      lenient("public", &Meta::public_, Omit::if_absent)};
}
WEXA_JSON_DEFINE(wexa_client::payload::Meta);

constexpr auto wexa_client::payload::Leave::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &Leave::v)};
}
WEXA_JSON_DEFINE(wexa_client::payload::Leave);

constexpr auto wexa_client::payload::Recovery::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &Recovery::v), required("pk", &Recovery::pk)};
}
WEXA_JSON_DEFINE(wexa_client::payload::Recovery);

constexpr auto wexa_client::payload::Call::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &Call::v), required("s", &Call::s)};
}
WEXA_JSON_DEFINE(wexa_client::payload::Call);

constexpr auto wexa_client::payload::CallRec::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &CallRec::v), required("call", &CallRec::call),
                      required("on", &CallRec::on), required("ts", &CallRec::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::CallRec);

constexpr auto wexa_client::payload::Reaction::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &Reaction::v), required("id", &Reaction::id),
                      json::optional("emoji", &Reaction::emoji, Omit::never), required("ts", &Reaction::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::Reaction);

constexpr auto wexa_client::payload::Receipt::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &Receipt::v), required("kind", &Receipt::kind),
                      required("ids", &Receipt::ids), required("ts", &Receipt::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::Receipt);

constexpr auto wexa_client::payload::Settings::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &Settings::v), json::optional("ttl", &Settings::ttl, Omit::never),
                      required("ts", &Settings::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::Settings);

constexpr auto wexa_client::payload::Profile::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &Profile::v),
                      json::optional("avatar", &Profile::avatar, Omit::never), required("ts", &Profile::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::Profile);

constexpr auto wexa_client::payload::OwnSync::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &OwnSync::v), required("what", &OwnSync::what),
                      required("data", &OwnSync::data), required("ts", &OwnSync::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::OwnSync);

constexpr auto wexa_client::payload::Pin::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &Pin::v), required("id", &Pin::id), required("on", &Pin::on),
                      required("ts", &Pin::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::Pin);

constexpr auto wexa_client::payload::TaskReply::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &TaskReply::v), required("id", &TaskReply::id),
                      required("key", &TaskReply::key), json::optional("note", &TaskReply::note, Omit::never),
                      required("ts", &TaskReply::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::TaskReply);

constexpr auto wexa_client::payload::TeamDir::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &TeamDir::v), required("ts", &TeamDir::ts),
                      required("channels", &TeamDir::channels),
                      lenient("added", &TeamDir::added, Omit::if_empty),
                      lenient("removed", &TeamDir::removed, Omit::if_empty)};
}
WEXA_JSON_DEFINE(wexa_client::payload::TeamDir);

constexpr auto wexa_client::payload::TeamJoin::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &TeamJoin::v), required("channel", &TeamJoin::channel),
                      required("ts", &TeamJoin::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::TeamJoin);

constexpr auto wexa_client::payload::TaskTree::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &TaskTree::v), required("ts", &TaskTree::ts),
                      lenient("host", &TaskTree::host),
                      lenient<tree::LenientTasks>("tasks", &TaskTree::tasks)};
}
WEXA_JSON_DEFINE(wexa_client::payload::TaskTree);

constexpr auto wexa_client::payload::TeamLog::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &TeamLog::v), required("recs", &TeamLog::recs),
                      json::defaulted("want", &TeamLog::want)};
}
WEXA_JSON_DEFINE(wexa_client::payload::TeamLog);

constexpr auto wexa_client::payload::MsgEdit::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &MsgEdit::v), required("id", &MsgEdit::id),
                      required("body", &MsgEdit::body), required("ts", &MsgEdit::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::MsgEdit);

constexpr auto wexa_client::payload::MsgDelete::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &MsgDelete::v), required("id", &MsgDelete::id),
                      required("ts", &MsgDelete::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::MsgDelete);

constexpr auto wexa_client::payload::TeamProfile::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &TeamProfile::v), required("profile", &TeamProfile::profile),
                      required("ts", &TeamProfile::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::TeamProfile);

constexpr auto wexa_client::payload::Presence::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &Presence::v), lenient("state", &Presence::state),
                      required("ts", &Presence::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::Presence);

constexpr auto wexa_client::payload::TeamAsk::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &TeamAsk::v), required("team", &TeamAsk::team),
                      json::defaulted("note", &TeamAsk::note), required("ts", &TeamAsk::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::TeamAsk);

constexpr auto wexa_client::payload::TeamAskFwd::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &TeamAskFwd::v), required("account", &TeamAskFwd::account),
                      json::defaulted("note", &TeamAskFwd::note), required("ts", &TeamAskFwd::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::TeamAskFwd);

constexpr auto wexa_client::payload::TeamAskDone::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &TeamAskDone::v), required("account", &TeamAskDone::account),
                      required("approved", &TeamAskDone::approved), required("ts", &TeamAskDone::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::TeamAskDone);

constexpr auto wexa_client::payload::TeamAskReply::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &TeamAskReply::v), required("team", &TeamAskReply::team),
                      json::defaulted("name", &TeamAskReply::name),
                      required("approved", &TeamAskReply::approved), required("ts", &TeamAskReply::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::TeamAskReply);

constexpr auto wexa_client::payload::Bookmarks::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &Bookmarks::v), required("items", &Bookmarks::items)};
}
WEXA_JSON_DEFINE(wexa_client::payload::Bookmarks);

WEXA_JSON_DEFINE_UNION(wexa_client::Payload);
