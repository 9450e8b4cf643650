// The member tables and codecs of the team payloads of payload.hpp (directory, joins, log, people,
// presence, join requests, task replies and trees).
#include "wexa-client/src/records/payload.hpp"

#include "wexa-base/src/json.hpp"

// Describes each team payload as a tuple of key and member pairs, from which the WEXA_JSON_DEFINE
// below it makes the codec. The definition has to precede that macro because the tuple's type is
// deduced from the body. The choice of helper is the contract: required keys must be there, while
// optional, defaulted and lenient ones let a payload be read without them. Moving a key from a
// looser helper to required would therefore reject payloads that are accepted today.
constexpr auto wexa_client::payload::TaskReply::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &TaskReply::v), required("id", &TaskReply::id),
                      required("key", &TaskReply::key), json::optional("note", &TaskReply::note, Omit::never),
                      required("ts", &TaskReply::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::TaskReply);

constexpr auto wexa_client::payload::TeamDir::json_fields() {
    using namespace payload_fields;
    // With nothing added or removed, both of those keys are left out and the JSON holds just v, ts
    // and channels.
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
    // Only v and ts are required. tasks names its own codec, tree::LenientTasks, so how forgiving
    // the reading of the task list is gets decided there and not in this table.
    return std::tuple{json::required("v", &TaskTree::v), required("ts", &TaskTree::ts),
                      lenient("host", &TaskTree::host),
                      lenient<tree::LenientTasks>("tasks", &TaskTree::tasks)};
}
WEXA_JSON_DEFINE(wexa_client::payload::TaskTree);

constexpr auto wexa_client::payload::TeamLog::json_fields() {
    using namespace payload_fields;
    // recs must be present even if it holds nothing, while a payload without want leaves that
    // member at its default.
    return std::tuple{json::required("v", &TeamLog::v), required("recs", &TeamLog::recs),
                      json::defaulted("want", &TeamLog::want)};
}
WEXA_JSON_DEFINE(wexa_client::payload::TeamLog);

constexpr auto wexa_client::payload::TeamProfile::json_fields() {
    using namespace payload_fields;
    return std::tuple{json::required("v", &TeamProfile::v), required("profile", &TeamProfile::profile),
                      required("ts", &TeamProfile::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::TeamProfile);

constexpr auto wexa_client::payload::Presence::json_fields() {
    using namespace payload_fields;
    // state is lenient where ts is required, so a presence can be read without a usable state but
    // not without its time.
    return std::tuple{json::required("v", &Presence::v), lenient("state", &Presence::state),
                      required("ts", &Presence::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::Presence);

constexpr auto wexa_client::payload::TeamAsk::json_fields() {
    using namespace payload_fields;
    // A request without a note is valid and leaves note at its default; TaskReply treats its own
    // note differently, as an optional whose key is written even when unset.
    return std::tuple{json::required("v", &TeamAsk::v), required("team", &TeamAsk::team),
                      json::defaulted("note", &TeamAsk::note), required("ts", &TeamAsk::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::TeamAsk);

constexpr auto wexa_client::payload::TeamAskFwd::json_fields() {
    using namespace payload_fields;
    // Same shape as TeamAsk, but keyed by account where that one names the team.
    return std::tuple{json::required("v", &TeamAskFwd::v), required("account", &TeamAskFwd::account),
                      json::defaulted("note", &TeamAskFwd::note), required("ts", &TeamAskFwd::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::TeamAskFwd);

constexpr auto wexa_client::payload::TeamAskDone::json_fields() {
    using namespace payload_fields;
    // approved is required, so a missing answer fails to decode and is not taken for a refusal.
    return std::tuple{json::required("v", &TeamAskDone::v), required("account", &TeamAskDone::account),
                      required("approved", &TeamAskDone::approved), required("ts", &TeamAskDone::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::TeamAskDone);

constexpr auto wexa_client::payload::TeamAskReply::json_fields() {
    using namespace payload_fields;
    // Carries team where TeamAskDone carries account. name may be missing and then keeps its
    // default, but approved may not, for the same reason as there.
    return std::tuple{json::required("v", &TeamAskReply::v), required("team", &TeamAskReply::team),
                      json::defaulted("name", &TeamAskReply::name),
                      required("approved", &TeamAskReply::approved), required("ts", &TeamAskReply::ts)};
}
WEXA_JSON_DEFINE(wexa_client::payload::TeamAskReply);
