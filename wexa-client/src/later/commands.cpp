// Creating, cancelling and listing reminders and scheduled messages. Nothing is sent or fired here:
// the later step does that; every change goes to the other own devices at once.
#include <algorithm>

#include "wexa-base/src/log.hpp"
#include "wexa-client/src/net/poll_wake.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {

namespace {

// Leaves out cancelled records but not those already sent or past their time. Entries with the
// same time keep the map's id order.
template <class R>
std::vector<R> listed(const std::map<std::string, R>& map) {
    std::vector<R> out;
    for (const auto& [id, r] : map)
        if (!r.cancelled) out.push_back(r);
    std::stable_sort(out.begin(), out.end(), [](const R& a, const R& b) { return a.at < b.at; });
    return out;
}

}  // namespace

// Expects the time and the text to have been checked by the Client method of the same name. The
// record is tied to this device, which next_due uses to decide when each device should wake for
// it.
Result<later::Scheduled> Inner::schedule_message(std::string_view conversation, std::string text,
                                                 std::optional<std::string> thread, std::uint64_t at) {
    WEXA_TRY_VOID(check_can_send(conversation));
    if (thread && find_message(conversation, *thread) == nullptr) return fail(Error::NotFound{});
    // The bound counts all records in the map, so cancelled and sent ones use up room as long as
    // they are held.
    if (teams.later.scheduled.size() >= later::kMaxEntries)
        return fail(Error::Refused{"at most 500 scheduled messages"});
    later::Scheduled s;
    s.id = rand_hex(8);
    s.conversation = std::string(conversation);
    s.text = std::move(text);
    s.thread = std::move(thread);
    s.at = at;
    s.device = api.device_id();
    s.updated = now_ms();
    s.by = s.device;
    teams.later.scheduled[s.id] = s;
    sync_later(later::Item{s});
    // Signals the poll with the new time, which may be earlier than any it was waiting for.
    net::PollWake::ring(s.device, s.at);
    // A failed save is the answer: the record is already at the other own devices and stays in memory,
    // so the next save writes it.
    WEXA_TRY_VOID(save());
    return s;
}

// Needs only that the message can be found: there is no check for the right to send, since a
// reminder posts nothing to the conversation. No device is stored in it either, so next_due treats
// it alike on every own device.
Result<later::Reminder> Inner::remind_me(std::string_view conversation, std::string_view message,
                                         std::uint64_t at, std::string_view note) {
    if (find_message(conversation, message) == nullptr) return fail(Error::NotFound{});
    if (teams.later.reminders.size() >= later::kMaxEntries)
        return fail(Error::Refused{"at most 500 reminders"});
    later::Reminder r;
    r.id = rand_hex(8);
    r.conversation = std::string(conversation);
    r.message = std::string(message);
    r.at = at;
    r.note = std::string(note);
    r.updated = now_ms();
    teams.later.reminders[r.id] = r;
    sync_later(later::Item{r});
    net::PollWake::ring(api.device_id(), r.at);
    WEXA_TRY_VOID(save());
    return r;
}

// The record is marked and kept, not erased, so that the cancellation can be passed to the other
// own devices. Cancelling twice succeeds and sends the record again.
Status Inner::cancel_scheduled(std::string_view id) {
    auto it = teams.later.scheduled.find(std::string(id));
    if (it == teams.later.scheduled.end()) return fail(Error::NotFound{});
    // Once sent, the message is out, and a cancelled mark would hide it from the list without
    // taking it back.
    if (it->second.sent) return fail(Error::Refused{"it was already sent"});
    it->second.cancelled = true;
    later::changed_on(it->second, now_ms(), api.device_id());
    sync_later(later::Item{it->second});
    return save();
}

Status Inner::cancel_reminder(std::string_view id) {
    auto it = teams.later.reminders.find(std::string(id));
    if (it == teams.later.reminders.end()) return fail(Error::NotFound{});
    it->second.cancelled = true;
    // The stamp is drawn from the previous one as well as the clock, because this device's clock
    // may be behind the one that made the last change.
    it->second.updated = later::next_updated(now_ms(), it->second.updated);
    sync_later(later::Item{it->second});
    return save();
}

// Finds the earliest pending time strictly after now, or nothing. At now = 100, entries at 100,
// 130 and 150 give 130; the one at 100 is already due and is not a reason for a later wake.
std::optional<std::uint64_t> Inner::next_due(std::uint64_t now) const {
    std::optional<std::uint64_t> best;
    auto consider = [&](std::uint64_t at) {
        if (at > now && (!best || at < *best)) best = at;
    };
    for (const auto& [id, r] : teams.later.reminders)
        if (r.pending()) consider(r.at);
    for (const auto& [id, s] : teams.later.scheduled)
        if (s.pending()) consider(s.device == api.device_id() ? s.at : s.at + later::kHandOver);
    return best;
}

Result<later::Scheduled> Client::schedule_message(std::string_view conversation, std::string text,
                                                  std::optional<std::string> thread, std::uint64_t at) const {
    // Time and text are checked before the lock is taken, so a bad request never waits for other
    // work on the state.
    WEXA_TRY_VOID(later::check_at(at));
    if (!later::valid_text(text)) return fail(Error::Refused{"messages are 1..16384 bytes"});
    Guard inner = lock();
    return inner->schedule_message(conversation, std::move(text), std::move(thread), at);
}

Status Client::cancel_scheduled(std::string_view id) const {
    Guard inner = lock();
    return inner->cancel_scheduled(id);
}

Result<later::Reminder> Client::remind_me(std::string_view conversation, std::string_view message,
                                          std::uint64_t at, std::string_view note) const {
    WEXA_TRY_VOID(later::check_at(at));
    // The trimmed view points into the caller's note, which outlives this call; Inner::remind_me
    // copies it into the record.
    const std::string_view trimmed = workspace::trim(note);
    if (!workspace::plain_text(trimmed, later::kMaxNote))
        return fail(Error::Refused{"the note is at most 200 characters, one line"});
    Guard inner = lock();
    return inner->remind_me(conversation, message, at, trimmed);
}

Status Client::cancel_reminder(std::string_view id) const {
    Guard inner = lock();
    return inner->cancel_reminder(id);
}

std::vector<later::Reminder> Client::reminders() const {
    // The lock is held until the copies are made, so the caller gets a list that later changes do
    // not touch.
    Guard inner = lock();
    return listed(inner->teams.later.reminders);
}

std::vector<later::Scheduled> Client::scheduled_messages() const {
    Guard inner = lock();
    return listed(inner->teams.later.scheduled);
}

std::optional<std::uint64_t> Client::next_due() const {
    Guard inner = lock();
    return inner->next_wake(now_ms());
}

}  // namespace wexa_client
