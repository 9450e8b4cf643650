// Group messages that overtook the Welcome of their group: kept, then read once the Welcome is taken.
#include <string>
#include <utility>
#include <vector>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/messaging/early.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"

namespace wexa_client {

namespace {

constexpr std::string_view kEarlyLog = "wexa_client::sync";

}  // namespace

// Keeps the message as base64 text with its arrival time and the sending device, so that
// replay_early can later hand on_group the same bytes and sender. It does not save by itself.
void Inner::hold_early(std::string_view conversation, wexa_base::ByteView message, std::string_view from) {
    const std::string id(conversation);
    auto kept =
        early::hold(rich.early, id, early::Held{wexa_base::b64(message), now_ms(), std::string(from)});
    // A flood would write a line a message: the drops are counted, and told once a round.
    early_dropped += kept.dropped;
    if (kept.kept)
        wexa_base::log::debug(kEarlyLog, "conversation {}: kept a message for a group not held here", id);
}

// Moves the kept messages into a local list and feeds them to on_group in their stored order.
// on_group may call hold_early for this same conversation meanwhile; that does not touch the list
// being walked.
std::vector<UiEvent> Inner::replay_early(std::string_view conversation) {
    const std::string id(conversation);
    std::vector<early::Held> held = early::take(rich.early, id);
    if (held.empty()) return {};
    const auto gid = group_id_of(id);
    std::vector<UiEvent> events;
    std::size_t read = 0, refused = 0, left = 0;
    // Checked again before each message, since the one just read may have taken this device out of
    // the group. What remains then is only counted as left and goes away with the local list.
    for (std::size_t i = 0; i < held.size(); ++i) {
        // Out again, by one of them: the rest is of epochs this device never reads.
        if (!gid || !device.holds(*gid) || awaits_readmission(id)) {
            left = held.size() - i;
            break;
        }
        // Text that does not decode becomes an error here, so it is counted as refused by the same
        // branch as a message on_group turns down.
        auto bytes = wexa_base::unb64(held[i].message);
        auto r = bytes ? on_group(id, *bytes, held[i].from)
                       : Result<std::vector<UiEvent>>(fail(Error::NotFound{}));
        if (!r) {
            ++refused;
            wexa_base::log::debug(kEarlyLog, "conversation {}: an early message: {}", id,
                                  r.error().to_string());
            continue;
        }
        // Counts each message on_group answered without an error, also one that gave no events.
        ++read;
        events.insert(events.end(), std::make_move_iterator(r->begin()), std::make_move_iterator(r->end()));
    }
    // Refusals are worth a look: a held message passed no check before this one.
    if (refused + left > 0)
        wexa_base::log::warn(
            kEarlyLog, "conversation {}: {} early message(s) read after its Welcome, {} refused, {} left", id,
            read, refused, left);
    else
        wexa_base::log::info(kEarlyLog, "conversation {}: {} early message(s) read after its Welcome", id,
                             read);
    return events;
}

// Both are needed: the conversation is out of step, and an ask for re-admission is on record for
// it.
bool Inner::awaits_readmission(std::string_view conversation) const {
    return out_of_step(conversation) && rich.resync_asks.contains(std::string(conversation));
}

std::vector<UiEvent> Inner::early_step() {
    if (early_dropped > 0) {
        wexa_base::log::warn(kEarlyLog, "early messages: {} dropped over their sender's or group's bounds",
                             early_dropped);
        early_dropped = 0;
    }
    // Expiry comes before the replay, so a message past its time is not read even if its group is
    // held by now.
    if (rich.early.empty()) return {};
    const std::size_t gone = early::expire(rich.early, now_ms());
    if (gone > 0)
        wexa_base::log::warn(kEarlyLog, "early messages: {} dropped, no Welcome came for them", gone);
    // The ids are gathered first because replay_early takes entries out of rich.early, which must
    // not change while it is being iterated.
    std::vector<std::string> ready;
    for (const auto& [id, list] : rich.early) {
        const auto gid = group_id_of(id);
        if (gid && device.holds(*gid) && !awaits_readmission(id)) ready.push_back(id);
    }
    std::vector<UiEvent> events;
    for (const auto& id : ready) {
        auto read = replay_early(id);
        events.insert(events.end(), std::make_move_iterator(read.begin()),
                      std::make_move_iterator(read.end()));
    }
    // Saves only when something expired or was replayed. A failed save is logged and the events
    // are still returned, since they are already applied in memory.
    if (gone > 0 || !ready.empty())
        if (auto saved = save(); !saved)
            wexa_base::log::warn(kEarlyLog, "early messages: save: {}", saved.error().to_string());
    return events;
}

}  // namespace wexa_client
