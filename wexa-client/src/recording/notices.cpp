// Recording notices: this device announces its own recording before the first byte and after the
// last; notices from others update the call's recorder list and write a line.
#include "wexa-client/src/recording/notices.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <algorithm>

#include "wexa-base/src/log.hpp"
#include "wexa-client/src/records/calls/book.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {

namespace calls {

// The own device is skipped whatever its flag says. An empty result means nobody stands in the
// way, which is how call_rec_set() reads it.
std::vector<CallPeer> rec_blockers(const CallInfo& call, std::string_view me) {
    std::vector<CallPeer> out;
    for (const auto& p : call.participants)
        if (p.device != me && !p.rec_notice) out.push_back(p);
    return out;
}

// Expects at least one blocker, as call_rec_set() ensures. The wording follows the number of
// distinct names, not of devices: two devices of account "ann" give one name and the singular
// sentence.
std::string rec_blocked_text(const std::vector<CallPeer>& blockers) {
    std::vector<std::string> names;
    for (const auto& p : blockers) names.push_back(p.account.empty() ? p.device : p.account);
    // std::unique only drops neighbours that are equal, so the sort has to come first.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.size() == 1)
        return fmt::format(
            "{}'s WEXA app is too old to show a recording notice, so this call can't be recorded",
            names.front());
    return fmt::format(
        "{}'s WEXA apps are too old to show a recording notice, so this call can't be recorded",
        fmt::join(names, ", "));
}

}  // namespace calls

namespace {

constexpr std::string_view kNoticesLog = "wexa_client::calls";

// Matches by device, not by account, so two devices of one account are separate recorders.
bool lists(const calls::CallInfo& info, std::string_view device) {
    return std::any_of(info.recording.begin(), info.recording.end(),
                       [&](const calls::CallRecorder& r) { return r.device == device; });
}

const char* state_name(calls::CallState s) {
    switch (s) {
        case calls::CallState::outgoing:
            return "Outgoing";
        case calls::CallState::ringing:
            return "Ringing";
        case calls::CallState::active:
            return "Active";
        case calls::CallState::ended:
            return "Ended";
    }
    // Reached only by a value outside the enumerators. With no default label above, a compiler can
    // warn about an enumerator that is added and not handled.
    return "Ended";
}

}  // namespace

// Works in three steps: check the request against the book, send the notice to the group, then
// change the recorder list. The client lock in `g` is held throughout, the book's mutex only while
// the book is read or changed. A request that changes nothing succeeds with no events and sends
// nothing.
Result<std::vector<UiEvent>> Client::call_rec_set(std::string_view call, bool on) const {
    auto g = lock();
    Inner& in = *g;
    auto b = in.book();
    const std::string id(call);
    const std::string& me = device_id_;
    std::string conversation;
    {
        std::lock_guard lock(b->mu);
        auto it = b->calls.find(id);
        if (it == b->calls.end()) return fail(Error::NotFound{});
        const auto& info = it->second.info;
        const bool listed = lists(info, me);
        // Stopping is settled before the state check, so a listed device can still stop once the
        // call is no longer active.
        if (!on && !listed) return std::vector<UiEvent>{};
        if (on) {
            if (info.state != calls::CallState::active)
                return fail(Error::Refused{"a call can be recorded once someone has joined"});
            // Blockers are looked for before the repeat check below, so a second start is refused,
            // not silently accepted, if someone without rec_notice has joined since the first.
            auto blockers = calls::rec_blockers(info, me);
            if (!blockers.empty()) return fail(Error::Refused{calls::rec_blocked_text(blockers)});
            if (listed) return std::vector<UiEvent>{};
        }
        // Copied out because `info` must not be used once the mutex is released.
        conversation = info.conversation;
    }
    // A removal deletes the group here and marks the record, so the record answers first.
    if (auto rec = in.conversations.find(conversation); rec != in.conversations.end() && !rec->second.active)
        return fail(Error::Refused{"you are no longer in this conversation"});
    WEXA_TRY(wexa_core::Conversation group, in.conv(conversation));
    if (!group.active()) return fail(Error::Refused{"you are no longer in this conversation"});
    WEXA_TRY_VOID(in.refuse_blocked(group));
    Payload notice{Payload::CallRec{.v = 1, .call = id, .on = on, .ts = now_ms()}};
    // The notice goes out before the list changes; if sending fails, the recorder list and the
    // conversation's lines stay as they were.
    WEXA_TRY_VOID(in.send_app(conversation, group, write_payload(notice)));
    calls::CallInfo snap;
    {
        std::lock_guard lock(b->mu);
        // The mutex was free during the send, so the call is looked up afresh: it may be gone or
        // have ended, and the old iterator may no longer be valid.
        auto it = b->calls.find(id);
        if (it == b->calls.end()) return fail(Error::NotFound{});
        auto& info = it->second.info;
        // Erasing first keeps this device in the list at most once. For a stop the erase is the
        // whole change; a start adds the entry back only if the call is still active.
        std::erase_if(info.recording, [&](const calls::CallRecorder& r) { return r.device == me; });
        if (on && info.state == calls::CallState::active)
            info.recording.push_back({me, calls::account(me).value_or("")});
        // The event carries a copy taken under the mutex, so it needs no further look at the book.
        snap = info;
    }
    std::vector<UiEvent> events;
    events.push_back(in.call_line(
        conversation, on ? "You started recording the call" : "You stopped recording the call", false));
    WEXA_TRY_VOID(in.save());
    events.push_back(UiEvent{UiEvent::Call{std::move(snap)}});
    return events;
}

// Sorts a notice into one of three outcomes. `shown` changes the recorder list and yields a line
// and a call event, `other_device` yields only a line, and `repeat` yields nothing.
Result<std::vector<UiEvent>> Inner::on_call_rec(std::string_view conversation,
                                                const wexa_core::Conversation& group, std::string_view from,
                                                std::string_view call, bool on) {
    auto members = group.members();
    // Ignored with an empty success, not an error, unlike the malformed call id below.
    if (std::find(members.begin(), members.end(), from) == members.end()) {
        wexa_base::log::warn(kNoticesLog,
                             "recording notice from a device no longer in the conversation: ignored");
        return std::vector<UiEvent>{};
    }
    if (!calls::is_hex(call, 32)) return fail(Error::Protocol{"bad call id"});
    auto sender_account = calls::account(from);
    // A sender whose account cannot be derived counts as foreign.
    const bool own_account = sender_account && *sender_account == my_account();
    // `repeat` is the starting value and stays when the call matches but the list already says
    // what the notice says, such as a second start from one device.
    enum class Outcome { shown, other_device, repeat } outcome = Outcome::repeat;
    std::optional<calls::CallInfo> snap;
    {
        auto b = book();
        std::lock_guard lock(b->mu);
        auto it = b->calls.find(std::string(call));
        // Only for the warning below; replaced by the call's particulars when the id is found.
        std::string detail = "call unknown here";
        bool matches = false;
        if (it != b->calls.end()) {
            auto& info = it->second.info;
            const bool same = info.conversation == conversation;
            const bool among = std::any_of(info.participants.begin(), info.participants.end(),
                                           [&](const calls::CallPeer& p) { return p.device == from; });
            detail = fmt::format("call {}, same conversation {}, {} participant(s), sender among them {}",
                                 state_name(info.state), same, info.participants.size(), among);
            // All three must hold, for stops as well as starts: a stop that arrives after the call
            // has ended does not touch the list.
            matches = same && info.state == calls::CallState::active && among;
            if (matches) {
                const bool listed = lists(info, from);
                if (on && !listed) {
                    info.recording.push_back({std::string(from), sender_account.value_or("")});
                    snap = info;
                    outcome = Outcome::shown;
                } else if (!on && listed) {
                    std::erase_if(info.recording,
                                  [&](const calls::CallRecorder& r) { return r.device == from; });
                    snap = info;
                    outcome = Outcome::shown;
                }
            }
        }
        if (!matches) {
            // Another device of this account may be in a call that this one does not know or has
            // not seen it join, so its notice still gets a line. From anyone else an unmatched
            // notice is dropped with a warning.
            if (!own_account) {
                wexa_base::log::warn(
                    kNoticesLog, "recording notice for a call this sender is not in: ignored ({})", detail);
                return std::vector<UiEvent>{};
            }
            outcome = Outcome::other_device;
        }
    }
    const char* verb = on ? "started" : "stopped";
    wexa_base::log::info(kNoticesLog, "recording notice: {}, {}", verb,
                         outcome == Outcome::shown          ? "shown"
                         : outcome == Outcome::other_device ? "other device of this account"
                                                            : "repeat");
    std::vector<UiEvent> events;
    if (outcome == Outcome::shown) {
        events.push_back(
            call_line(conversation, fmt::format("{} {} recording the call", rec_who(from), verb), false));
        // `snap` has a value here, since both branches that choose `shown` fill it first.
        events.push_back(UiEvent{UiEvent::Call{std::move(*snap)}});
    } else if (outcome == Outcome::other_device) {
        // Says "a call" and adds no call event, because no call in the book was matched or
        // changed.
        events.push_back(
            call_line(conversation, fmt::format("{} {} recording a call", rec_who(from), verb), false));
    }
    return events;
}

}  // namespace wexa_client
