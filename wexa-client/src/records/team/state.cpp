/*
 * Reads a boolean that counts as true unless it is plainly false, and writes it back as an
 * ordinary boolean.
 */
#include "wexa-client/src/records/team/state.hpp"

#include "wexa-base/src/json_value.hpp"

namespace wexa_client::team_people {

void LenientYes::write(wexa_base::json::Writer& w, bool b) {
    w.boolean(b);
}

wexa_base::Status LenientYes::read(const wexa_base::json::Value& v, bool& out) {
    // Only a JSON false gives false: null, 0 and the string "false" all give true.
    out = v.is_bool() ? v.as_bool() : true;
    return {};
}

bool lenient_yes(const wexa_base::json::Value& v) {
    bool out = true;
    (void)LenientYes::read(v, out);
    return out;
}

}  // namespace wexa_client::team_people
