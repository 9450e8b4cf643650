// The member tables and codecs of the records of log_store.hpp.
#include "wexa-client/src/records/team/log_store.hpp"

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/json_keep.hpp"

// Maps the saved team-log store and its records to JSON so that damage stays local. Recover and
// AuditEntry are strict about most of their keys and fail when one is missing; LogStore then reads
// its maps through Keep, which drops the failed record and goes on. The two tracked maps pass
// through OnMap, which lends the inner map to an ordinary codec.
constexpr auto wexa_client::team_log::Recover::json_fields() {
    namespace j = wexa_base::json;
    using R = Recover;
    return std::tuple{
        j::required("re_add", &R::re_add),     j::required("drop", &R::drop),
        j::required("offender", &R::offender), j::required("due", &R::due),
        j::defaulted("tries", &R::tries),      j::defaulted("removed", &R::removed, j::Omit::if_empty)};
}
WEXA_JSON_DEFINE(wexa_client::team_log::Recover);

constexpr auto wexa_client::team_log::AuditEntry::json_fields() {
    namespace j = wexa_base::json;
    using A = AuditEntry;
    return std::tuple{j::required("ts", &A::ts), j::required("by", &A::by), j::required("action", &A::action),
                      j::required("detail", &A::detail), j::defaulted("conversation", &A::conversation)};
}
WEXA_JSON_DEFINE(wexa_client::team_log::AuditEntry);

namespace {

// Codec C on the map a tracked one holds; read whole, it counts as changed whole.
template <class C>
struct OnMap {
    template <class Map>
    static void write(wexa_base::json::Writer& w, const wexa_base::TrackedMap<Map>& m) {
        C::write(w, m.get());
    }
    template <class Map>
    static wexa_base::json::Status read(const wexa_base::json::Value& v, wexa_base::TrackedMap<Map>& out) {
        // Reading goes into a local map, and the tracked one is assigned only on success, so a
        // failed read leaves `out` and its change marks as they were.
        Map m;
        auto st = C::read(v, m);
        if (st) out = std::move(m);
        return st;
    }
};

}  // namespace

constexpr auto wexa_client::team_log::LogStore::json_fields() {
    namespace j = wexa_base::json;
    using L = LogStore;
    using K = j::Keep<void>;
    // Keep is nested for "audit" because its values are lists: the outer one guards teams, the
    // inner one rows. With three rows of which the second lacks "by", the first and third survive;
    // a single Keep would lose that team's whole list.
    return std::tuple{j::lenient<OnMap<K>>("logs", &L::logs),
                      j::lenient<K>("recover", &L::recover),
                      j::lenient<K>("left", &L::left),
                      j::lenient<K>("strikes", &L::strikes),
                      j::lenient<OnMap<j::Keep<K>>>("audit", &L::audit),
                      j::lenient<K>("log_sent_roster", &L::log_sent_roster),
                      j::lenient<K>("wanted", &L::wanted)};
}
WEXA_JSON_DEFINE(wexa_client::team_log::LogStore);
