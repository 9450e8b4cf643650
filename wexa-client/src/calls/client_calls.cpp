// The call operations of the client: start, accept, decline, hang up, the ring timers and the media keys.
// Each holds the client lock throughout; the book's mutex only for short sections, never across a send.
#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/records/calls/book.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/wire.hpp"

#include <algorithm>

namespace wexa_client {

namespace {

// Moves calls through their states by sending signals over the conversation's group and keeping
// the call book in line with what was sent. The operations copy what they need under the book's
// mutex, release it for network and save, and look the call up again afterwards. Until a ring or
// accept has gone out a failure is undone locally; after that the others know of the call, so
// abandon tells them it ended. Hang-ups that cannot be sent are owed and go out again with
// calls_tick, which also ends expired calls.
constexpr std::string_view kClientCallsLog = "wexa_client::calls";
constexpr std::string_view kRoomLabel = "FXPI witr t9 dmmr";

Error refused(std::string_view text) {
    return Error::Refused{std::string(text)};
}

// For places where a failed save must not change the outcome.
void save_or_log(const Inner& inner) {
    if (auto s = inner.save(); !s)
        wexa_base::log::warn(kClientCallsLog, "calls: save: {}", s.error().to_string());
}

// Sends a hang-up, or keeps it for the next tick when it cannot go.
void send_hangup(Inner& in, const std::string& conversation, wexa_core::Conversation& group,
                 calls::Signal hangup, std::string_view what = "hangup signal") {
    // Passed without a move, because the signal is still needed for the queue if the send fails.
    auto sent = in.send_signal(conversation, group, hangup);
    if (sent) return;
    wexa_base::log::warn(kClientCallsLog, "call: {}: {}", what, sent.error().to_string());
    auto b = in.book();
    std::lock_guard lock(b->mu);
    // At the bound the oldest hang-up gives way to the new one.
    if (b->owed.size() >= calls::kMaxOwed) b->owed.erase(b->owed.begin());
    b->owed.push_back({conversation, std::move(hangup)});
}

// The hang-ups owed since they could not go, sent now; those that fail again wait for the next tick,
// those of a conversation this device is no longer in go.
void send_owed(Inner& in) {
    auto b = in.book();
    std::vector<calls::OwedHangup> owed;
    {
        // The whole queue is swapped out, so the sends below run without the mutex and send_hangup
        // could add to the emptied list meanwhile.
        std::lock_guard lock(b->mu);
        owed.swap(b->owed);
    }
    std::vector<calls::OwedHangup> again;
    for (auto& o : owed) {
        auto group = in.conv(o.conversation);
        if (!group || !group->active()) continue;
        if (auto sent = in.send_signal(o.conversation, *group, o.signal); !sent) {
            wexa_base::log::debug(kClientCallsLog, "call: owed hangup signal: {}", sent.error().to_string());
            again.push_back(std::move(o));
        }
    }
    if (again.empty()) return;
    std::lock_guard lock(b->mu);
    // Owed meanwhile (none while the client lock is held, but the order stays right either way).
    again.insert(again.end(), std::make_move_iterator(b->owed.begin()),
                 std::make_move_iterator(b->owed.end()));
    // Trims from the front, where the oldest are: with two more than the bound the first two go.
    if (again.size() > calls::kMaxOwed)
        again.erase(again.begin(),
                    again.begin() + static_cast<std::ptrdiff_t>(again.size() - calls::kMaxOwed));
    b->owed = std::move(again);
}

// A call whose signal went out but that cannot go on here: the others are told it ended and it ends
// here, so this device neither counts itself in a call the page does not hold nor answers rings busy.
// Its end reaches the page with the pending events.
void abandon(Inner& in, const std::string& conversation, wexa_core::Conversation& group,
             const std::string& id) {
    // State and video flag come from a snapshot taken before the call ends; a call that is gone or
    // already ended gets no second hang-up.
    auto info = in.snapshot(id);
    if (!info || info->state == calls::CallState::ended) return;
    calls::Signal hangup{.kind = calls::SignalKind::hangup, .call = id, .ts = now_ms(), .video = info->video};
    send_hangup(in, conversation, group, std::move(hangup));
    // Runs whether or not the hang-up went out, since send_hangup has queued it in that case.
    in.end_call(id, info->state == calls::CallState::outgoing ? "cancelled" : "hangup", in.pending_events);
    save_or_log(in);
}

// A save that failed after the call ended here: the error is the answer, the events still reach the
// page.
Result<std::vector<UiEvent>> saved_or_pending(Inner& in, std::vector<UiEvent> events) {
    auto saved = in.save();
    if (saved) return events;
    in.pending_events.insert(in.pending_events.end(), std::make_move_iterator(events.begin()),
                             std::make_move_iterator(events.end()));
    return fail(saved.error());
}

}  // namespace

// Returns copies made under the mutex, so the caller can read them after both locks are released.
// Calls are listed whatever their state.
std::vector<calls::CallInfo> Client::calls() const {
    auto g = lock();
    auto b = g->book();
    std::lock_guard lock(b->mu);
    std::vector<calls::CallInfo> out;
    out.reserve(b->calls.size());
    for (const auto& [_, c] : b->calls) out.push_back(c.info);
    return out;
}

// Builds the call, enters it in the book, fetches the room token, rings the group and then returns
// what is needed to join. Before the ring has gone out an error just removes the entry; afterwards
// it goes through abandon.
Result<calls::CallJoin> Client::call_start(std::string_view conversation, bool video) const {
    auto g = lock();
    Inner& in = *g;
    auto rec = in.conversations.find(std::string(conversation));
    if (rec == in.conversations.end()) return fail(Error::NotFound{});
    if (!rec->second.active) return fail(refused("you are no longer in this conversation"));
    WEXA_TRY(wexa_core::Conversation group, in.conv(conversation));
    auto b = in.book();
    {
        // This check and the insertion further down are separate sections of the mutex; the client
        // lock, held since the top, keeps another call_start or call_accept from getting in
        // between.
        std::lock_guard lock(b->mu);
        if (b->in_a_call()) return fail(refused("you are already in a call"));
    }
    calls::Call call;
    const std::string id = calls::hexed(16);
    auto id_bytes = wexa_base::unhex(id);
    // The room name comes from a secret of the group with the call id as context, so each call id
    // gives its own room. The 32 bytes become 64 hex digits, and the raw bytes are wiped right
    // after.
    WEXA_TRY(wexa_base::Bytes room, group.export_secret(in.device, kRoomLabel, *id_bytes, 32));
    call.room = wexa_base::hex(room);
    wexa_crypto::wipe(room);
    call.pid = calls::hexed(16);
    // One reading of the clock serves both the ring deadline and the time stamped on the ring
    // signal.
    const std::uint64_t now = now_ms();
    call.info = calls::CallInfo{.id = id,
                                .conversation = std::string(conversation),
                                .title = rec->second.title,
                                .video = video,
                                .group = calls::is_group(group.members()),
                                .state = calls::CallState::outgoing,
                                .reason = std::nullopt,
                                .initiator = device_id_,
                                .participants = {{call.pid, device_id_, account(), true}},
                                .ring_until = now + calls::kRingMs,
                                .connected_at = 0,
                                .recording = {}};
    // Done while the call is still a local variable, so a failure leaves nothing in the book to
    // remove.
    WEXA_TRY_VOID(in.capture_epoch(group, call));
    // Copied out before the call is moved into the book; the token request and the ring signal
    // still need both values.
    const std::string room_name = call.room;
    const std::string pid = call.pid;
    {
        std::lock_guard lock(b->mu);
        b->calls.emplace(id, std::move(call));
    }
    // Each failure up to and including the ring has to call this, or the book would keep a call
    // that nobody was told about.
    auto drop = [&] {
        std::lock_guard lock(b->mu);
        b->calls.erase(id);
    };
    // Asked for before ringing, so that nobody's device rings for a room this one has no token
    // for.
    auto token = in.api.call_token(room_name, pid, true);
    if (!token) {
        drop();
        return fail(token.error());
    }
    calls::Signal ring{calls::SignalKind::ring, id, now, video, room_name, pid, true};
    if (auto sent = in.send_signal(conversation, group, std::move(ring)); !sent) {
        drop();
        return fail(sent.error());
    }
    // A lambda, so that an early return inside it ends up in `answer` instead of leaving
    // call_start; that is what lets the line after it abandon the call.
    auto answer = [&]() -> Result<calls::CallJoin> {
        WEXA_TRY_VOID(in.save());
        std::lock_guard lock(b->mu);
        auto it = b->calls.find(id);
        if (it == b->calls.end()) return fail(Error::NotFound{});
        WEXA_TRY(calls::CallKeys keys, calls::keys_response(it->second, {}, now_ms()));
        return calls::CallJoin{it->second.info, token->url, token->token, pid, std::move(keys)};
    }();
    // The mutex taken in the lambda is free again here, as it must be: send_hangup locks it when
    // the signal cannot go.
    if (!answer) abandon(in, std::string(conversation), group, id);
    return answer;
}

// Takes a ringing call to active, sends the accept and returns what is needed to join. The state
// changes before the send, so a failed send has to set it back; once the accept is out, an error
// ends the call through abandon.
Result<calls::CallJoin> Client::call_accept(std::string_view call_id) const {
    auto g = lock();
    Inner& in = *g;
    auto b = in.book();
    const std::string id(call_id);
    std::string conversation, room, pid;
    {
        std::lock_guard lock(b->mu);
        // A ringing call cannot count as being in a call here, or the call to be accepted would
        // block itself.
        if (b->in_a_call()) return fail(refused("you are already in a call"));
        auto it = b->calls.find(id);
        if (it == b->calls.end()) return fail(Error::NotFound{});
        if (it->second.info.state != calls::CallState::ringing)
            return fail(refused("this call is no longer ringing"));
        conversation = it->second.info.conversation;
        room = it->second.room;
        pid = it->second.pid;
    }
    WEXA_TRY(wexa_proto::CallToken token, in.api.call_token(room, pid, false));
    {
        std::lock_guard lock(b->mu);
        // The token request ran without the mutex, so the call may have ended or gone meanwhile:
        // it is looked up and its state tested a second time.
        auto it = b->calls.find(id);
        if (it == b->calls.end()) return fail(Error::NotFound{});
        auto& c = it->second;
        if (c.info.state != calls::CallState::ringing) return fail(refused("this call is no longer ringing"));
        c.info.state = calls::CallState::active;
        // Read by call_keys, which ends a call whose others have all left the group only if it was
        // answered.
        c.answered = true;
        c.info.connected_at = now_ms();
        c.info.participants.push_back({pid, device_id_, account(), true});
    }
    // Nothing sent yet: put the call back to ringing so that it can still be answered or expire.
    auto back_to_ringing = [&] {
        std::lock_guard lock(b->mu);
        auto it = b->calls.find(id);
        // Only an active call goes back to ringing; one that ended or vanished in the meantime
        // stays that way.
        if (it == b->calls.end() || it->second.info.state != calls::CallState::active) return;
        auto& c = it->second;
        c.info.state = calls::CallState::ringing;
        c.answered = false;
        c.info.connected_at = 0;
        // Takes out the entry added above, so a second accept does not list this device twice.
        std::erase_if(c.info.participants, [&](const calls::CallPeer& p) { return p.device == device_id_; });
    };
    auto group = in.conv(conversation);
    if (!group) {
        back_to_ringing();
        return fail(group.error());
    }
    calls::Signal accept{calls::SignalKind::accept, id, now_ms(), false, std::nullopt, pid, true};
    if (auto sent = in.send_signal(conversation, *group, std::move(accept)); !sent) {
        back_to_ringing();
        return fail(sent.error());
    }
    auto answer = [&]() -> Result<calls::CallJoin> {
        WEXA_TRY_VOID(in.save());
        std::lock_guard lock(b->mu);
        auto it = b->calls.find(id);
        if (it == b->calls.end()) return fail(Error::NotFound{});
        // The accept is already out at this point, so a failure here leads to abandon and not back
        // to ringing.
        WEXA_TRY_VOID(in.capture_epoch(*group, it->second));
        WEXA_TRY(calls::CallKeys keys, calls::keys_response(it->second, {}, now_ms()));
        return calls::CallJoin{it->second.info, token.url, token.token, pid, std::move(keys)};
    }();
    if (!answer) abandon(in, conversation, *group, id);
    return answer;
}

// Sends first and ends the call after: if the signal cannot go, the error is returned and the call
// keeps ringing here, to be declined again or to expire. A hang-up, by contrast, ends the call in
// either case.
Result<std::vector<UiEvent>> Client::call_decline(std::string_view call_id) const {
    auto g = lock();
    Inner& in = *g;
    auto b = in.book();
    std::string conversation;
    bool video = false;
    {
        std::lock_guard lock(b->mu);
        auto it = b->calls.find(std::string(call_id));
        if (it == b->calls.end()) return fail(Error::NotFound{});
        if (it->second.info.state != calls::CallState::ringing)
            return fail(refused("this call is no longer ringing"));
        conversation = it->second.info.conversation;
        video = it->second.info.video;
    }
    WEXA_TRY(wexa_core::Conversation group, in.conv(conversation));
    calls::Signal decline{
        .kind = calls::SignalKind::decline, .call = std::string(call_id), .ts = now_ms(), .video = video};
    WEXA_TRY_VOID(in.send_signal(conversation, group, std::move(decline)));
    std::vector<UiEvent> events;
    in.end_call(call_id, "declined", events);
    return saved_or_pending(in, std::move(events));
}

// Ends the call here even if the group does not open or the signal cannot be sent; an unsent
// hang-up is owed to the next tick. An unknown or ended call gives an empty list and no error, so
// hanging up twice does no harm.
Result<std::vector<UiEvent>> Client::call_hangup(std::string_view call_id) const {
    auto g = lock();
    Inner& in = *g;
    auto b = in.book();
    std::string conversation, reason;
    bool video = false, recording = false;
    {
        std::lock_guard lock(b->mu);
        auto it = b->calls.find(std::string(call_id));
        if (it == b->calls.end() || it->second.info.state == calls::CallState::ended)
            return std::vector<UiEvent>{};
        auto& c = it->second;
        // Read before end_call changes the state: a call still outgoing was cancelled, any other
        // was hung up.
        reason = c.info.state == calls::CallState::outgoing ? "cancelled" : "hangup";
        // erase_if returns how many entries it removed, so above zero means this device was
        // recording.
        recording = std::erase_if(c.info.recording,
                                  [&](const calls::CallRecorder& r) { return r.device == device_id_; }) > 0;
        conversation = c.info.conversation;
        video = c.info.video;
    }
    std::vector<UiEvent> events;
    if (recording) events.push_back(in.call_line(conversation, "You stopped recording the call", false));
    if (auto group = in.conv(conversation)) {
        const std::uint64_t now = now_ms();
        if (recording) {
            // Goes out ahead of the hang-up. Unlike the hang-up it is not kept for later when the
            // send fails, only logged.
            Payload notice{Payload::CallRec{.v = 1, .call = std::string(call_id), .on = false, .ts = now}};
            if (auto sent = in.send_app(conversation, *group, write_payload(notice)); !sent)
                wexa_base::log::warn(kClientCallsLog, "call: recording stop notice: {}",
                                     sent.error().to_string());
        }
        calls::Signal hangup{
            .kind = calls::SignalKind::hangup, .call = std::string(call_id), .ts = now, .video = video};
        send_hangup(in, conversation, *group, std::move(hangup));
    }
    in.end_call(call_id, reason, events);
    return saved_or_pending(in, std::move(events));
}

// Owed hang-ups go first, so one that fails further down in this tick waits for the next instead
// of being sent again at once.
std::vector<UiEvent> Client::calls_tick() const {
    auto g = lock();
    Inner& in = *g;
    std::vector<UiEvent> events;
    send_owed(in);
    for (auto& expired : in.call_tick()) {
        // Some expired calls carry no signal and end here without telling anyone; the others get
        // theirs sent, or owed if that fails, before the call ends.
        if (expired.signal) {
            if (auto info = in.snapshot(expired.call)) {
                if (auto group = in.conv(info->conversation))
                    send_hangup(in, info->conversation, *group, std::move(*expired.signal), "timeout hangup");
            }
        }
        in.end_call(expired.call, expired.reason, events);
    }
    if (!events.empty()) save_or_log(in);
    return events;
}

// Returns the media keys for the given participants and also notices that a call is over, either
// because this device lost the conversation or because the others left the group. The events of
// such an end reach the caller through `ended`.
Result<calls::CallKeys> Client::call_keys(std::string_view call_id, const std::vector<std::string>& pids,
                                          std::vector<UiEvent>* ended) const {
    auto g = lock();
    Inner& in = *g;
    auto b = in.book();
    const std::string id(call_id);
    std::string conversation;
    {
        std::lock_guard lock(b->mu);
        auto it = b->calls.find(id);
        if (it == b->calls.end()) return fail(Error::NotFound{});
        if (it->second.info.state == calls::CallState::ended) return fail(refused("the call has ended"));
        conversation = it->second.info.conversation;
    }
    std::vector<UiEvent> events;
    // Called with the book's mutex released, like the other uses of end_call in these operations;
    // the sections below therefore only note what they find.
    auto finish = [&](std::string_view reason) {
        in.end_call(id, reason, events);
        (void)in.save();
        if (ended) ended->insert(ended->end(), events.begin(), events.end());
    };
    auto group = in.conv(conversation);
    if (!group || !group->active()) {
        finish("removed");
        return fail(refused("you are no longer in this conversation"));
    }
    const auto members = group->members();
    bool pruned = false;
    bool left_alone = false;
    // A placeholder: it is replaced unless the call is left alone, and that case returns before
    // the value is read.
    Result<calls::CallKeys> keys = fail(Error::NotFound{});
    {
        std::lock_guard lock(b->mu);
        auto it = b->calls.find(id);
        if (it == b->calls.end()) return fail(Error::NotFound{});
        auto& c = it->second;
        WEXA_TRY_VOID(in.capture_epoch(*group, c));
        // The change in size shows whether drop_departed removed anyone who is no longer a member.
        const auto before = c.info.participants.size();
        calls::drop_departed(c, device_id_, members);
        pruned = c.info.participants.size() != before;
        // none_of is true for an empty list as well, so no participants at all also counts as
        // alone.
        const bool alone = std::none_of(c.info.participants.begin(), c.info.participants.end(),
                                        [&](const calls::CallPeer& p) { return p.device != device_id_; });
        const bool running =
            c.info.state == calls::CallState::outgoing || c.info.state == calls::CallState::active;
        // In an answered call of two whose peer is removed from the group, the list shrinks from 2
        // to 1 and the call ends. A call still ringing out has one participant too, but nothing
        // was pruned and `answered` is not set, so it goes on.
        left_alone = pruned && alone && c.answered && running;
        if (!left_alone) keys = calls::keys_response(c, pids, now_ms());
    }
    if (left_alone) {
        finish("hangup");
        return fail(refused("the call has ended"));
    }
    // Saves only when the participants changed; a failure is ignored because the keys can be
    // returned regardless.
    if (pruned) (void)in.save();
    return keys;
}

}  // namespace wexa_client
