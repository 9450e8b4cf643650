// The member tables and codecs of the records of ws_state.hpp.
#include "wexa-client/src/records/team/ws_state.hpp"

#include "wexa-base/src/json.hpp"

// The tasks use the ordinary list codec, not LenientTasks, so the cut at 1000 elements made by
// lenient_tasks does not apply in this table.
constexpr auto wexa_client::tree::TaskTree::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("ts", &TaskTree::ts), j::defaulted("host", &TaskTree::host),
                      j::defaulted("from", &TaskTree::from), j::defaulted("tasks", &TaskTree::tasks)};
}
WEXA_JSON_DEFINE(wexa_client::tree::TaskTree);

// Both times are required, but their range is not checked here: 1440 fits the 16-bit type and is
// caught later by WorkspacePrefs::sanitized or lenient_sanitized.
constexpr auto wexa_client::workspace::Dnd::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("start_min", &Dnd::start_min), j::required("end_min", &Dnd::end_min),
                      j::lenient("except", &Dnd::except)};
}
WEXA_JSON_DEFINE(wexa_client::workspace::Dnd);

// The label is taken as it stands; control characters and excess length are removed when sanitized
// runs system_label on it.
constexpr auto wexa_client::workspace::SystemGrant::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("granted", &SystemGrant::granted),
                      j::required("label", &SystemGrant::label),
                      j::defaulted("notify", &SystemGrant::notify)};
}
WEXA_JSON_DEFINE(wexa_client::workspace::SystemGrant);

// Each member is declared lenient, and none of the count or length limits is applied while
// reading. A record from outside therefore has to pass through sanitized or lenient_sanitized
// before its limits can be relied on.
constexpr auto wexa_client::workspace::WorkspacePrefs::json_fields() {
    namespace j = wexa_base::json;
    using P = WorkspacePrefs;
    return std::tuple{j::lenient("enabled", &P::enabled),
                      j::lenient("default_direct", &P::default_direct),
                      j::lenient("default_group", &P::default_group),
                      j::lenient("default_channel", &P::default_channel),
                      j::lenient("people", &P::people),
                      j::lenient("keywords", &P::keywords),
                      j::lenient("dnd", &P::dnd),
                      j::lenient("sections", &P::sections),
                      j::lenient("systems", &P::systems),
                      j::lenient("updated", &P::updated)};
}
WEXA_JSON_DEFINE(wexa_client::workspace::WorkspacePrefs);

// The three parts are separate lenient members, and the preferences nest their own table under
// "prefs".
constexpr auto wexa_client::workspace::WsState::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::lenient("prefs", &WsState::prefs),
                      j::lenient("meta_announced", &WsState::meta_announced),
                      j::lenient("trees", &WsState::trees)};
}
WEXA_JSON_DEFINE(wexa_client::workspace::WsState);
