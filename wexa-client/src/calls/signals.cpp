// Incoming call signals drive this device's book; every call signal leaves through send_signal.
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/records/calls/book.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace wexa_client {

namespace {

constexpr std::string_view kCalls = "wexa_client::calls";

std::string missed_line(bool video) {
    return video ? "Missed video call" : "Missed voice call";
}

// Reads the participant list in the book, so callers hold the book's lock.
bool has_device(const calls::CallInfo& info, std::string_view device) {
    return std::any_of(info.participants.begin(), info.participants.end(),
                       [&](const calls::CallPeer& p) { return p.device == device; });
}

// Some other device of the call already wears this pid (this device's own included).
bool pid_taken(const calls::Call& call, std::string_view pid, std::string_view sender) {
    // Checked apart from the participants because a ringing call's list starts with the caller
    // alone, while this device's pid sits in call.pid.
    if (call.pid == pid) return true;
    return std::any_of(call.info.participants.begin(), call.info.participants.end(),
                       [&](const calls::CallPeer& p) { return p.pid == pid && p.device != sender; });
}

// Dereferences s.pid unchecked: ring and accept both reject a signal without one before they get
// here. A sender with no readable account gets an empty account string.
calls::CallPeer peer_of(std::string_view sender, const calls::Signal& s) {
    auto account = calls::account(sender);
    return {*s.pid, std::string(sender), account ? *account : std::string(), s.rec};
}

}  // namespace

Status Inner::send_signal(std::string_view conversation, wexa_core::Conversation& group,
                          calls::Signal signal) {
    // Runs before the payload is built, so a refused conversation sends nothing.
    WEXA_TRY_VOID(refuse_blocked(group));
    Payload p{Payload::Call{.v = 1, .s = std::move(signal)}};
    return send_app(conversation, group, write_payload(p));
}

// Malformed signals fail with a Protocol error, while late, repeated or unknown ones return
// without one. Each case reads and changes the call inside a short locked block, then sends and
// adds lines after it, because end_call and snapshot take the same lock.
Result<std::vector<UiEvent>> Inner::on_call_signal(std::string_view conversation,
                                                   wexa_core::Conversation& group, std::string_view from,
                                                   const calls::Signal& s) {
    using calls::CallState;
    using calls::SignalKind;
    auto members = group.members();
    if (std::find(members.begin(), members.end(), from) == members.end()) {
        wexa_base::log::warn(kCalls, "call signal from a device no longer in the conversation: ignored");
        return std::vector<UiEvent>{};
    }
    if (!calls::is_hex(s.call, 32)) return fail(Error::Protocol{"bad call id"});
    const std::string me = device.identity();
    auto my_acct = calls::account(me);
    auto their_acct = calls::account(from);
    // Both accounts must be readable; if either is not, the sender is treated as someone else.
    const bool same_account = my_acct && their_acct && *my_acct == *their_acct;
    auto b = book();
    std::vector<UiEvent> events;
    const std::uint64_t now = now_ms();

    switch (s.kind) {
        case SignalKind::ring: {
            // Room and pid are optional fields, so this check is what allows the plain
            // dereferences further down.
            if (!s.room || !calls::is_hex(*s.room, 64) || !s.pid || !calls::is_hex(*s.pid, 32))
                return fail(Error::Protocol{"bad ring"});
            // A ring from another device of this account is the user's own call, so this device
            // stays quiet.
            if (same_account) return events;
            std::string title;
            if (auto c = conversations.find(std::string(conversation)); c != conversations.end())
                title = c->second.title;
            bool busy = false;
            {
                std::lock_guard lock(b->mu);
                // A ring delivered again finds its id here, even after the call ended, and neither
                // rings twice nor leaves a missed line.
                if (b->calls.contains(s.call)) return events;
                busy = b->in_a_call();
            }
            // Guards the unsigned subtraction: a sender clock ahead of ours gives age 0 instead of
            // wrapping to a huge number.
            std::uint64_t age = now > s.ts ? now - s.ts : 0;
            // With now at 100,000 and ts at 30,000 the age is 70,000 ms, so the ring becomes a
            // missed line. No call enters the book and no busy reply goes out.
            if (age > 60'000) {
                events.push_back(call_line(conversation, missed_line(s.video), true));
                return events;
            }
            if (busy) {
                calls::Signal reply{.kind = SignalKind::busy, .call = s.call, .ts = now, .video = s.video};
                // A failed reply is only logged, so the user still gets the missed line.
                if (auto sent = send_signal(conversation, group, std::move(reply)); !sent)
                    wexa_base::log::warn(kCalls, "call: busy reply: {}", sent.error().to_string());
                events.push_back(call_line(conversation, missed_line(s.video), true));
                return events;
            }
            calls::Call call;
            // The list starts with the caller alone. The ring deadline counts from this device's
            // clock, not from the time in the signal.
            call.info = calls::CallInfo{.id = s.call,
                                        .conversation = std::string(conversation),
                                        .title = std::move(title),
                                        .video = s.video,
                                        .group = calls::is_group(members),
                                        .state = CallState::ringing,
                                        .reason = std::nullopt,
                                        .initiator = std::string(from),
                                        .participants = {peer_of(from, s)},
                                        .ring_until = now + calls::kRingMs,
                                        .connected_at = 0,
                                        .recording = {}};
            call.room = *s.room;
            call.pid = calls::hexed(16);
            // Runs before the event and the insert, so a failed capture leaves neither a ringing
            // screen nor a call in the book.
            WEXA_TRY_VOID(capture_epoch(group, call));
            // Copies the info now, because the call is moved into the book below.
            events.push_back(UiEvent{UiEvent::Call{call.info}});
            std::lock_guard lock(b->mu);
            b->calls.emplace(s.call, std::move(call));
            return events;
        }
        case SignalKind::accept: {
            if (!s.pid || !calls::is_hex(*s.pid, 32)) return fail(Error::Protocol{"bad accept"});
            // What the locked block decides is kept in these and acted on after the lock is
            // released.
            std::optional<calls::CallInfo> changed;
            std::optional<std::string> stopped_for;
            bool end_elsewhere = false;
            std::string conv_id;
            {
                std::lock_guard lock(b->mu);
                auto it = b->calls.find(s.call);
                if (it == b->calls.end() || it->second.info.state == CallState::ended) return events;
                auto& c = it->second;
                conv_id = c.info.conversation;
                // A device already listed skips this check, so its repeated accept still goes
                // through. It runs before any change, which leaves the call untouched on a clash.
                if (!has_device(c.info, from) && pid_taken(c, *s.pid, from)) {
                    wexa_base::log::warn(kCalls, "call: accept with a pid another device holds: ignored");
                    return events;
                }
                if (c.info.state == CallState::ringing) {
                    if (same_account) {
                        // The user answered on another of their devices, so ringing stops here.
                        end_elsewhere = true;
                    } else if (!has_device(c.info, from)) {
                        // Someone else joined while this device still rings: they are listed, but
                        // the call stays ringing and no event goes out.
                        c.info.participants.push_back(peer_of(from, s));
                    }
                } else {
                    bool added = false;
                    if (!has_device(c.info, from)) {
                        c.info.participants.push_back(peer_of(from, s));
                        added = true;
                    }
                    auto mine = std::find_if(c.info.recording.begin(), c.info.recording.end(),
                                             [&](const calls::CallRecorder& r) { return r.device == me; });
                    // A newly joined device that does not set rec ends this device's own
                    // recording. A repeated accept adds nobody, so it cannot do this. The erase
                    // comes before the copy into changed, so the event shows the recording gone.
                    if (added && !s.rec && mine != c.info.recording.end()) {
                        c.info.recording.erase(mine);
                        stopped_for = their_acct ? *their_acct : std::string(from);
                    }
                    // An accept from the user's own other device does not answer their outgoing
                    // call, which stays outgoing until another account accepts.
                    if (!(same_account && c.info.state == CallState::outgoing)) {
                        // Set by the first accept only, so people joining later do not restart the
                        // call's duration.
                        if (c.info.connected_at == 0) c.info.connected_at = now;
                        c.info.state = CallState::active;
                        c.answered = true;
                        changed = c.info;
                    }
                }
            }
            if (end_elsewhere) {
                end_call(s.call, "answered_elsewhere", events);
                return events;
            }
            if (stopped_for) {
                // Tells the conversation that this device no longer records; if sending fails, the
                // local line still appears.
                Payload notice{Payload::CallRec{.v = 1, .call = s.call, .on = false, .ts = now}};
                if (auto sent = send_app(conv_id, group, write_payload(notice)); !sent)
                    wexa_base::log::warn(kCalls, "call: recording stop notice: {}", sent.error().to_string());
                events.push_back(
                    call_line(conv_id,
                              fmt::format("Recording stopped: {}'s WEXA app can't show a recording notice",
                                          *stopped_for),
                              false));
            }
            if (changed) {
                events.push_back(UiEvent{UiEvent::Call{std::move(*changed)}});
            } else if (stopped_for) {
                // Reached when the recording stopped but the call did not become active, so the
                // screen still learns of the change. A call no longer in the book gives no event.
                if (auto snap = snapshot(s.call)) events.push_back(UiEvent{UiEvent::Call{std::move(*snap)}});
            }
            return events;
        }
        case SignalKind::decline: {
            std::optional<std::string> reason;
            {
                std::lock_guard lock(b->mu);
                auto it = b->calls.find(s.call);
                if (it == b->calls.end()) return events;
                auto state = it->second.info.state;
                // The same signal means two things: while ringing, the user declined on another
                // device; while outgoing, the other side refused. In a group, one refusal does not
                // end the outgoing call.
                if (state == CallState::ringing && same_account)
                    reason = "declined_elsewhere";
                else if (state == CallState::outgoing && !calls::is_group(members))
                    reason = "declined";
            }
            if (reason) end_call(s.call, *reason, events);
            return events;
        }
        case SignalKind::busy: {
            bool all_busy = false;
            {
                std::lock_guard lock(b->mu);
                auto it = b->calls.find(s.call);
                if (it == b->calls.end()) return events;
                auto& c = it->second;
                // Each device is kept once, so a busy signal delivered twice does not count twice.
                if (std::find(c.busy.begin(), c.busy.end(), from) == c.busy.end()) c.busy.emplace_back(from);
                if (c.info.state == CallState::outgoing && !calls::is_group(members)) {
                    auto others = calls::other_accounts(members, my_acct);
                    // Without the empty check, a conversation with no other account would end at
                    // once, as 1 >= 0 holds.
                    all_busy = !others.empty() && c.busy.size() >= others.size();
                }
            }
            if (all_busy) end_call(s.call, "busy", events);
            return events;
        }
        case SignalKind::hangup: {
            calls::CallInfo copy;
            bool was_recorder = false;
            bool initiator = false;
            std::size_t others = 0;
            bool answered = false;
            {
                std::lock_guard lock(b->mu);
                auto it = b->calls.find(s.call);
                if (it == b->calls.end()) return events;
                auto& c = it->second;
                initiator = c.info.initiator == from;
                calls::remove_participant(c, from);
                auto& rec = c.info.recording;
                was_recorder =
                    std::erase_if(rec, [&](const calls::CallRecorder& r) { return r.device == from; }) > 0;
                // Counted after the sender is removed, leaving out this device. If one other
                // person was there, the count is now 0; if two were, it is 1 and the call goes on.
                others = std::count_if(c.info.participants.begin(), c.info.participants.end(),
                                       [&](const calls::CallPeer& p) { return p.device != me; });
                answered = c.answered;
                // Copied after the removals, so the event below shows the list without the sender.
                copy = c.info;
            }
            const bool running = copy.state == CallState::outgoing || copy.state == CallState::active;
            if (was_recorder && running)
                events.push_back(call_line(
                    copy.conversation, fmt::format("{} stopped recording the call", rec_who(from)), false));
            // The caller gave up before this device answered. A hangup from anyone else while
            // ringing only updates the book.
            if (copy.state == CallState::ringing && initiator) {
                end_call(s.call, "missed", events);
            } else if (running && others == 0 && answered) {
                end_call(s.call, "hangup", events);
            } else if (running) {
                events.push_back(UiEvent{UiEvent::Call{std::move(copy)}});
            }
            return events;
        }
    }
    return events;
}

}  // namespace wexa_client
