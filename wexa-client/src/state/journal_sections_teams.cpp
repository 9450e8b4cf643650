// The teams section's members in a journal record (journal_sections.cpp). The reminders and scheduled
// messages are not here: they have "later".
#include "wexa-client/src/state/journal_parts.hpp"

namespace wexa_client::journal::parts {

namespace {

// The members listed below must be all the section's saved members: these trip when one is added, as
// does the check of the section's own table in state_json.cpp.
static_assert(sizeof(team_people::PeopleState) == 160 && sizeof(team_asks::AskStore) == 120 &&
              sizeof(findings::FindState) == 96);

const auto& members() {
    static const auto table = std::tuple{
        ByKey{"pending", WEXA_PART(pending)},
        Whole{"jobs", WEXA_PART(jobs)},
        ByKey{"sent_own", WEXA_PART(sent_own)},
        ByKey{"sent_roster", WEXA_PART(sent_roster)},
        Split{"log", WEXA_PART(log), &diff_log, &apply_log},
        Within{"people", WEXA_PART(people),
               std::tuple{ByKey{"profiles", WEXA_PART(profiles)}, ByKey{"presence", WEXA_PART(presence)},
                          Whole{"my_presence", WEXA_PART(my_presence)},
                          Whole{"share_presence", WEXA_PART(share_presence)},
                          Whole{"presence_sent", WEXA_PART(presence_sent)},
                          ByKey{"profile_sent_roster", WEXA_PART(profile_sent_roster)}}},
        Within{"asks", WEXA_PART(asks),
               std::tuple{ByKey{"pending", WEXA_PART(pending)}, ByKey{"relays", WEXA_PART(relays)},
                          Whole{"mine", WEXA_PART(mine)}}},
        Within{"find", WEXA_PART(find),
               std::tuple{ByKey{"bookmarks", WEXA_PART(bookmarks)},
                          ByKey{"sent_roster", WEXA_PART(sent_roster)}}},
        ByKey{"removals", WEXA_PART(removals)},
        ByKey{"early", WEXA_PART(early)}};
    return table;
}

}  // namespace

void diff_teams(Obj& out, team::TeamState& disk, const team::TeamState& now, Pending& pending) {
    diff_members(members(), out, disk, now, pending);
}

JStatus apply_teams(const json::Value& v, team::TeamState& state, Way way) {
    return apply_members(members(), v, state, way);
}

}  // namespace wexa_client::journal::parts
