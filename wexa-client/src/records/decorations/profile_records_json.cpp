// The member tables and codecs of the records of profile_records.hpp.
#include "wexa-client/src/records/decorations/profile_records.hpp"

#include "wexa-base/src/json.hpp"

// Stores pictures in two layers: an Avatar needs both its data and its stamp, while the
// ProfileState around it reads each member leniently.
constexpr auto wexa_client::profile::Avatar::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("b64", &Avatar::b64), j::required("ts", &Avatar::ts)};
}
WEXA_JSON_DEFINE(wexa_client::profile::Avatar);

constexpr auto wexa_client::profile::ProfileState::json_fields() {
    namespace j = wexa_base::json;
    using P = ProfileState;
    // A damaged `mine` is lost alone; `others` and `announced` are still read, although `others`
    // holds the same Avatar record.
    return std::tuple{j::lenient("mine", &P::mine), j::lenient("from_home", &P::from_home),
                      j::lenient("others", &P::others), j::lenient("announced", &P::announced),
                      j::lenient("removed_at", &P::removed_at)};
}
WEXA_JSON_DEFINE(wexa_client::profile::ProfileState);
