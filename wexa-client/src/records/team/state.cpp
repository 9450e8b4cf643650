#include "wexa-client/src/records/team/state.hpp"

namespace wexa_client::team_people {

bool lenient_yes(const wexa_base::json::Value& v) {
    bool out = true;
    (void)LenientYes::read(v, out);
    return out;
}

}  // namespace wexa_client::team_people
