// The client's side of the call book: opening the call's conversation, epoch
// captures, ending calls with their lines, and the ring timers.
#include <fmt/format.h>
#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/records/calls/book.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/identity.hpp"

#ifndef WEXA_CALLS_HOME
// Host part of the sender id on call lines, used unless the build defines another one.
#define WEXA_CALLS_HOME "wexa.example"
#endif

namespace wexa_client {

namespace {
// Part of what the exported secret is derived from: a device using another label would get a
// different base for the same epoch and call.
constexpr std::string_view kBaseLabel = "WEXA call v1 base";
}  // namespace

std::shared_ptr<calls::Book> Inner::book() const {
    return calls::book(device.identity());
}

Result<wexa_core::Conversation> Inner::conv(std::string_view conversation) {
    auto gid = group_id_of(conversation);
    if (!gid) return fail(Error::NotFound{});
    WEXA_TRY(wexa_core::Conversation group, device.conversation(*gid));
    return group;
}

// Safe to call repeatedly, since an epoch the call already holds returns early. The raw bytes of
// the call id go in as context, so two calls in one epoch get different bases.
Status Inner::capture_epoch(const wexa_core::Conversation& group, calls::Call& call) {
    std::uint64_t epoch = group.epoch();
    if (call.epochs.contains(epoch)) return {};
    auto id = wexa_base::unhex(call.info.id);
    if (!id) return fail(Error::Refused{"bad call id"});
    WEXA_TRY(wexa_base::Bytes secret, group.export_secret(device, kBaseLabel, *id, 32));
    wexa_crypto::SecretBuffer base(secret);
    // The wipe has to follow the copy into the SecretBuffer, and leaves no second copy of the
    // secret in plain Bytes.
    wexa_crypto::wipe(secret);
    calls::keep_epoch(call, epoch, std::move(base), now_ms());
    return {};
}

// Hands back a copy, so the caller can go on using it once the lock is released.
std::optional<calls::CallInfo> Inner::snapshot(std::string_view call) {
    auto b = book();
    std::lock_guard lock(b->mu);
    auto it = b->calls.find(std::string(call));
    if (it == b->calls.end()) return std::nullopt;
    return it->second.info;
}

// Takes the book's lock itself, so callers leave their own locked block first. An unknown or
// already ended call adds no events, which keeps it to one end line per call.
void Inner::end_call(std::string_view call, std::string_view reason, std::vector<UiEvent>& events) {
    const std::uint64_t now = now_ms();
    calls::CallInfo info;
    bool was_recording = false;
    {
        auto b = book();
        std::lock_guard lock(b->mu);
        auto it = b->calls.find(std::string(call));
        if (it == b->calls.end() || it->second.info.state == calls::CallState::ended) return;
        auto& c = it->second;
        c.info.state = calls::CallState::ended;
        c.info.reason = std::string(reason);
        c.ended_at = now;
        // Has to be read before the list is cleared below, or the stop line would be lost.
        for (const auto& r : c.info.recording) was_recording = was_recording || r.device == device.identity();
        c.info.recording.clear();
        info = c.info;
    }
    if (was_recording)
        events.push_back(call_line(info.conversation, "You stopped recording the call", false));
    events.push_back(call_line(info.conversation, calls::end_line(info.video, reason, info.connected_at, now),
                               reason == "missed"));
    // Comes last because the move empties info, which both lines above still read.
    events.push_back(UiEvent{UiEvent::Call{std::move(info)}});
}

UiEvent Inner::call_line(std::string_view conversation, std::string_view text, bool missed) {
    const std::uint64_t now = now_ms();
    Message m;
    m.id = rand_hex(8);
    m.from = std::string("system@") + WEXA_CALLS_HOME + "/calls";
    m.body = std::string(text);
    m.system = std::string(text);
    m.ts = now;
    const std::string id(conversation);
    add_message(id, m);
    if (auto c = conversations.find(id); c != conversations.end()) {
        // Only a missed call raises the unread count; other call lines just move the
        // conversation's time.
        if (missed) c->second.unread += 1;
        // Taking the larger value keeps the time from going backwards when the clock does.
        c->second.last_ts = std::max(c->second.last_ts, now);
    }
    return UiEvent{UiEvent::Message{id, std::move(m)}};
}

std::vector<calls::Expired> Inner::call_tick() {
    return calls::tick(*book(), now_ms());
}

std::string Inner::rec_who(std::string_view device_id) const {
    if (device_id == device.identity()) return "You";
    auto account = calls::account(device_id);
    std::string name = account ? *account : std::string(device_id);
    // Another device of this account: an id ending in "/phone" gives "You (on phone)". With no
    // slash, rfind gives npos, adding 1 wraps to 0, and the whole id is shown.
    if (name == my_account()) return fmt::format("You (on {})", device_id.substr(device_id.rfind('/') + 1));
    return name;
}

}  // namespace wexa_client
