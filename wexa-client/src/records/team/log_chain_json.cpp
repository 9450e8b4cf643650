// The member tables and codecs of the records of log_chain.hpp.
#include "wexa-client/src/records/team/log_chain.hpp"

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/json_keep.hpp"

constexpr auto wexa_client::team_log::TeamLog::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::defaulted<j::Keep<void>>("recs", &TeamLog::recs),
                      j::defaulted("chain", &TeamLog::chain), j::defaulted("state", &TeamLog::state)};
}
WEXA_JSON_DEFINE(wexa_client::team_log::TeamLog);
