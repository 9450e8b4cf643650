// The later step of the sync round: reminders fall due, scheduled messages go out, finished records
// are pruned after 30 days.
#include <algorithm>
#include <limits>

#include "wexa-base/src/log.hpp"
#include "wexa-client/src/records/messaging/send.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {

namespace {

constexpr std::string_view kLater = "wexa_client::later";
constexpr std::string_view kRecovering =
    "this conversation is undoing an unauthorised change; try again in a moment";

// Another own device's message that this one cannot send (it lacks the conversation or its keys) is
// tried for this long past the hand-over wait. Then it fails here only, unsynced: a scheduling device
// that is still enrolled goes on and sends it, and its copy then replaces this one.
constexpr std::uint64_t kStandIn = 3'600'000;

// A fault that says the home could not be reached: no answer at all, or a gateway in front of it
// that found it down.
bool unreachable(const Error& e) {
    if (e.is<Error::Network>()) return true;
    const auto* s = e.get<Error::Server>();
    return s != nullptr && s->status >= 502 && s->status <= 504;
}

bool prunable(std::uint64_t now, std::uint64_t updated) {
    return updated <= now && now - updated >= later::kPruneAge;
}

}  // namespace

std::vector<UiEvent> Inner::later_step() {
    const std::uint64_t now = now_ms();
    std::vector<UiEvent> events;
    bool changed = false;
    auto& state = teams.later;

    std::vector<later::Reminder> due_reminders;
    for (const auto& [id, r] : state.reminders)
        if (r.pending() && r.at <= now) due_reminders.push_back(r);
    for (auto& r : due_reminders) {
        r.done = true;
        r.updated = later::next_updated(now, r.updated);
        events.push_back(UiEvent{UiEvent::Reminder{r.conversation, r.message, r.id}});
        state.reminders[r.id] = r;
        sync_later(later::Item{r});
        changed = true;
    }

    std::vector<later::Scheduled> due_scheduled;
    for (const auto& [id, s] : state.scheduled)
        if (s.pending() && s.at <= now) due_scheduled.push_back(s);
    const std::string& me = api.device_id();
    for (auto& s : due_scheduled) {
        if (find_message(s.conversation, s.id) != nullptr) {
            s.sent = true;
        } else {
            const bool mine = s.device == me;
            if (!mine && now - s.at < later::kHandOver) continue;
            rich::Extras extras;
            extras.id = s.id;
            if (s.thread && find_message(s.conversation, *s.thread) != nullptr) {
                extras.thread = s.thread;
                extras.reply = reply_ref(s.conversation, *s.thread);
            }
            auto sent = compose(s.conversation, me, s.text, std::move(extras));
            if (sent) {
                s.sent = true;
                if (scheduled_unreachable.erase(s.id) != 0) {
                    const std::uint64_t late = now > s.at ? (now - s.at) / 1000 : 0;
                    sent->late_s = static_cast<std::uint32_t>(
                        std::clamp<std::uint64_t>(late, 1, std::numeric_limits<std::uint32_t>::max()));
                    if (auto at = message_position(s.conversation, s.id); at != MessageIndex::npos) {
                        messages[s.conversation][at].late_s = sent->late_s;
                        message_changed(s.conversation, at);
                    }
                }
                events.push_back(UiEvent{UiEvent::Message{s.conversation, std::move(*sent)}});
            } else {
                const Error& e = sent.error();
                const std::string text = e.to_string();
                // Worth another try: a passing fault, a conversation still being repaired or out of
                // step here, or another own device that lacks the conversation the scheduling device
                // may still have.
                const bool stand_in = !mine && (e.is<Error::NotFound>() || e.is<Error::Crypto>());
                const bool retry = outbox::transient(e) || text == kRecovering ||
                                   out_of_step(s.conversation) ||
                                   (stand_in && now - s.at < later::kHandOver + kStandIn);
                if (retry) {
                    wexa_base::log::warn(kLater, "scheduled message: {}", text);
                    if (unreachable(e))
                        scheduled_unreachable.insert(s.id);
                    else
                        scheduled_unreachable.erase(s.id);
                    continue;
                }
                scheduled_unreachable.erase(s.id);
                s.error = text;
                // Said in the window, whichever tab is open.
                events.push_back(UiEvent{UiEvent::Alert{
                    s.conversation, std::nullopt,
                    stand_in
                        ? "A message scheduled on another of your devices could not be sent from this one: " +
                              text
                        : "A scheduled message was not sent: " + text}});
                if (stand_in) {
                    later::changed_on(s, now, me);
                    state.scheduled[s.id] = s;
                    events.push_back(UiEvent{UiEvent::Later{}});
                    changed = true;
                    continue;
                }
            }
        }
        later::changed_on(s, now, me);
        state.scheduled[s.id] = s;
        sync_later(later::Item{s});
        events.push_back(UiEvent{UiEvent::Later{}});
        changed = true;
    }

    std::erase_if(scheduled_unreachable, [&](const std::string& id) {
        auto it = state.scheduled.find(id);
        return it == state.scheduled.end() || !it->second.pending();
    });
    const std::size_t reminders_before = state.reminders.size();
    const std::size_t scheduled_before = state.scheduled.size();
    std::erase_if(state.reminders,
                  [&](const auto& kv) { return !kv.second.pending() && prunable(now, kv.second.updated); });
    std::erase_if(state.scheduled,
                  [&](const auto& kv) { return !kv.second.pending() && prunable(now, kv.second.updated); });
    if (changed || state.reminders.size() != reminders_before || state.scheduled.size() != scheduled_before)
        if (auto saved = save(); !saved)
            wexa_base::log::warn(kLater, "later: save: {}", saved.error().to_string());
    return events;
}

}  // namespace wexa_client
