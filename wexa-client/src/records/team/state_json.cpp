// The member tables and codecs of the records of state.hpp.
#include "wexa-client/src/records/team/state.hpp"

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/json_keep.hpp"
#include "wexa-client/src/records/later/stored.hpp"

// Lays out the saved team state as JSON, from single records up to TeamState, which nests the
// others. Small records such as JoinJob are mostly strict, and the containers decide what a failed
// one costs: under Keep it is dropped alone, under a plain lenient field it takes the field with
// it. Members added later in a record's life need a lenient or defaulted entry if older saves are
// still to read.
constexpr auto wexa_client::team_people::PeopleState::json_fields() {
    namespace j = wexa_base::json;
    using P = PeopleState;
    // "profiles" and "presence" have no Keep, so a stamped value without its "ts" costs the whole
    // map, not just one account. "share_presence" needs its own codec because its default is true:
    // a value of the wrong type must also end as true.
    return std::tuple{j::lenient("profiles", &P::profiles),
                      j::lenient("presence", &P::presence),
                      j::lenient("my_presence", &P::my_presence),
                      j::defaulted<LenientYes>("share_presence", &P::share_presence),
                      j::lenient("presence_sent", &P::presence_sent),
                      j::lenient("profile_sent_roster", &P::profile_sent_roster)};
}
WEXA_JSON_DEFINE(wexa_client::team_people::PeopleState);

constexpr auto wexa_client::team_asks::JoinRequest::json_fields() {
    namespace j = wexa_base::json;
    using J = JoinRequest;
    return std::tuple{j::required("account", &J::account), j::required("note", &J::note),
                      j::required("via", &J::via), j::required("ts", &J::ts)};
}
WEXA_JSON_DEFINE(wexa_client::team_asks::JoinRequest);

constexpr auto wexa_client::team_asks::MyJoinRequest::json_fields() {
    namespace j = wexa_base::json;
    using M = MyJoinRequest;
    // AskState names no fallback tag, unlike Presence, so an unknown "state" fails the request
    // instead of turning into another answer.
    return std::tuple{j::required("team", &M::team), j::required("name", &M::name),
                      j::required("via", &M::via), j::required("state", &M::state),
                      j::required("ts", &M::ts)};
}
WEXA_JSON_DEFINE(wexa_client::team_asks::MyJoinRequest);

constexpr auto wexa_client::team_asks::AskStore::json_fields() {
    namespace j = wexa_base::json;
    // No Keep here: one pending request without its "note" empties "pending" for every team, while
    // "relays" and "mine" stay.
    return std::tuple{j::lenient("pending", &AskStore::pending), j::lenient("relays", &AskStore::relays),
                      j::lenient("mine", &AskStore::mine)};
}
WEXA_JSON_DEFINE(wexa_client::team_asks::AskStore);

constexpr auto wexa_client::later::LaterState::json_fields() {
    namespace j = wexa_base::json;
    // Reminders and scheduled messages go through their own note codecs from stored.hpp rather
    // than through a plain table.
    return std::tuple{j::lenient<KeepEach<ReminderNote>>("reminders", &LaterState::reminders),
                      j::lenient<KeepEach<ScheduledNote>>("scheduled", &LaterState::scheduled)};
}
WEXA_JSON_DEFINE(wexa_client::later::LaterState);

constexpr auto wexa_client::findings::FindState::json_fields() {
    namespace j = wexa_base::json;
    using Marks = later::KeepEach<later::BookmarkNote>;
    // Two levels, as the map is nested: Keep works on conversations, and Marks on the bookmarks
    // inside one.
    return std::tuple{j::lenient<j::Keep<Marks>>("bookmarks", &FindState::bookmarks),
                      j::lenient("sent_roster", &FindState::sent_roster)};
}
WEXA_JSON_DEFINE(wexa_client::findings::FindState);

constexpr auto wexa_client::team::Pending::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("team", &Pending::team), j::required("ts", &Pending::ts)};
}
WEXA_JSON_DEFINE(wexa_client::team::Pending);

constexpr auto wexa_client::team::JoinJob::json_fields() {
    namespace j = wexa_base::json;
    // A job without "tries" starts again at 0, but without "due" or a target it does not read, and
    // the Keep on TeamState's "jobs" drops it alone.
    return std::tuple{j::required("team", &JoinJob::team), j::required("channel", &JoinJob::channel),
                      j::required("account", &JoinJob::account), j::required("due", &JoinJob::due),
                      j::defaulted("tries", &JoinJob::tries)};
}
WEXA_JSON_DEFINE(wexa_client::team::JoinJob);

constexpr auto wexa_client::team::ChannelRemoval::json_fields() {
    namespace j = wexa_base::json;
    using C = ChannelRemoval;
    // Lenient throughout, so a damaged number does not lose the fact that the channel still holds
    // removed accounts: a bad "due" reads as 0 and the entry stays. "helping" is written only when
    // true.
    return std::tuple{j::lenient("since", &C::since), j::lenient("due", &C::due),
                      j::lenient("tries", &C::tries),
                      j::lenient("helping", &C::helping, j::Omit::if_default)};
}
WEXA_JSON_DEFINE(wexa_client::team::ChannelRemoval);

constexpr auto wexa_client::team::Removal::json_fields() {
    namespace j = wexa_base::json;
    // Empty parts are not written. "channels" has no Keep, but its records tolerate bad fields, so
    // it takes an entry of the wrong shape to empty the map.
    return std::tuple{j::lenient("accounts", &Removal::accounts, j::Omit::if_empty),
                      j::lenient("channels", &Removal::channels, j::Omit::if_empty),
                      j::lenient("owed", &Removal::owed, j::Omit::if_empty)};
}
WEXA_JSON_DEFINE(wexa_client::team::Removal);

constexpr auto wexa_client::team::EarlyDir::json_fields() {
    namespace j = wexa_base::json;
    // The channels stay raw JSON values, so a malformed entry among them does not fail the
    // directory at this point; it is left for the later judging.
    return std::tuple{j::required("device", &EarlyDir::device), j::required("account", &EarlyDir::account),
                      j::required("channels", &EarlyDir::channels)};
}
WEXA_JSON_DEFINE(wexa_client::team::EarlyDir);

constexpr auto wexa_client::team::Early::json_fields() {
    namespace j = wexa_base::json;
    // Keep drops an unreadable directory alone, so the others that wait are still there to be
    // judged.
    return std::tuple{j::lenient("invited_by", &Early::invited_by, j::Omit::if_empty),
                      j::lenient<j::Keep<void>>("dirs", &Early::dirs, j::Omit::if_empty)};
}
WEXA_JSON_DEFINE(wexa_client::team::Early);

constexpr auto wexa_client::team::TeamState::json_fields() {
    namespace j = wexa_base::json;
    using T = TeamState;
    using K = j::Keep<void>;
    // Maps and lists held directly take Keep to guard their entries. The nested states from "log"
    // to "find" read plainly because their own tables already contain the damage. "removals" and
    // "early" are left out when empty, so a missing key means there are none.
    return std::tuple{j::lenient<K>("pending", &T::pending),
                      j::lenient<K>("jobs", &T::jobs),
                      j::lenient<K>("sent_own", &T::sent_own),
                      j::lenient<K>("sent_roster", &T::sent_roster),
                      j::lenient("log", &T::log),
                      j::lenient("people", &T::people),
                      j::lenient("asks", &T::asks),
                      j::lenient("later", &T::later),
                      j::lenient("find", &T::find),
                      j::lenient<K>("removals", &T::removals, j::Omit::if_empty),
                      j::lenient<K>("early", &T::early, j::Omit::if_empty)};
}
// journal_sections_teams.cpp lists these members as the journal's teams section: this trips when one is
// added.
static_assert(std::tuple_size_v<decltype(wexa_client::team::TeamState::json_fields())> == 11);
WEXA_JSON_DEFINE(wexa_client::team::TeamState);
