// Arbitrary bytes as the team-log records peers send and as the stored log: nothing may crash or
// hang, whatever reads must write text that reads back the same, and a log read from the bytes
// rebuilds to the same chain incrementally as from nothing.
#include "fuzz/round_trip.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/team/log.hpp"

#include <cstdlib>

namespace json = wexa_base::json;
namespace tl = wexa_client::team_log;

using wexa_fuzz::round_trip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = wexa_base::as_text(wexa_base::ByteView(data, size));
    round_trip<tl::SignedRecord>(text);
    round_trip<tl::Op>(text);
    round_trip<tl::TeamSettings>(text);
    round_trip<tl::LogStore>(text);

    // The text as a record's body, and as a record carrying it.
    if (auto body = tl::body_of(tl::SignedRecord{std::string(text), ""})) {
        auto again = tl::body_of(tl::SignedRecord{tl::write_body(*body), ""});
        if (!again || !(*again == *body)) std::abort();
        (void)tl::signature_ok(tl::SignedRecord{std::string(text), "AAAA"}, *body);
        (void)tl::describe(body->op);
        (void)tl::signer_account(*body);
    }
    if (auto rec = json::read<tl::SignedRecord>(text)) {
        if (auto body = tl::body_of(*rec)) (void)tl::signature_ok(*rec, *body);
    }

    if (auto log = json::read<tl::TeamLog>(text); log && log->recs.size() <= 64) {
        tl::TeamLog full;
        full.recs = log->recs;
        full.rebuild();
        tl::TeamLog step;
        for (const auto& [id, rec] : log->recs) {
            step.insert(id, rec);
            step.rebuild();
        }
        if (step.chain != full.chain || !(step.state == full.state)) std::abort();
        for (const auto& id : full.chain) (void)full.state_at(id);
    }
    return 0;
}
