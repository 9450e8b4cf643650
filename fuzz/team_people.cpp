// Arbitrary bytes as stored people state, join-request records, a member profile or a received directory
// entry: nothing may crash, whatever reads must write text that reads back to the same record, and a
// received entry must satisfy its own checks.
#include <cstdlib>

#include "fuzz/round_trip.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/team/state.hpp"
#include "wexa-client/src/team/team.hpp"

namespace json = wexa_base::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    namespace tp = wexa_client::team_people;
    namespace ta = wexa_client::team_asks;
    wexa_fuzz::round_trip<tp::PeopleState>(text);
    wexa_fuzz::round_trip<ta::AskStore>(text);
    wexa_fuzz::round_trip<ta::JoinRequest>(text);
    wexa_fuzz::round_trip<ta::MyJoinRequest>(text);
    wexa_fuzz::round_trip<tp::Stamped<tp::Presence>>(text);
    if (auto p = json::read<tp::MemberProfile>(text)) {
        (void)p->problem();
        auto back = json::read<tp::MemberProfile>(json::write(*p));
        if (!back || !(*back == *p)) std::abort();
    }
    if (auto v = json::parse(text)) {
        constexpr std::uint64_t kNow = 1'800'000'000'000ULL;
        if (auto e = wexa_client::team::DirEntry::received(*v, kNow)) {
            if (e->ts > kNow || !wexa_client::team::valid_team_id(e->id) || !e->public_) std::abort();
            auto again = wexa_client::team::DirEntry::received(json::to_value(*e), kNow);
            if (!again || !(*again == *e)) std::abort();
        }
    }
    return 0;
}
