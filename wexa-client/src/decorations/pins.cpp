// Pins: shared by every member, ordered by per-message stamps, at most 100 per conversation.
#include <algorithm>

#include <fmt/format.h>

#include "wexa-client/src/decorations/edits.hpp"
#include "wexa-client/src/decorations/send.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {

namespace {

constexpr std::string_view kPinKey = "pin:";
constexpr std::size_t kPruneAt = 501;
constexpr std::size_t kPruneBy = 100;

std::string pin_key(std::string_view id) {
    return std::string(kPinKey) + std::string(id);
}

// Once 501 pin stamps exist, the 100 oldest of unpinned messages go.
void prune_pin_stamps(ConversationInfo& c) {
    // The stamp comes first in the pair because the sort below orders by it, oldest first.
    std::vector<std::pair<std::uint64_t, std::string>> unpinned;
    std::size_t count = 0;
    for (const auto& [key, stamp] : c.meta_ts) {
        // Other settings keep their stamps in the same map; they are neither counted nor removed.
        if (!key.starts_with(kPinKey)) continue;
        ++count;
        std::string_view id = std::string_view(key).substr(kPinKey.size());
        // Stamps of messages that are still pinned are counted towards the limit but are never
        // candidates for removal.
        if (std::find(c.pins.begin(), c.pins.end(), id) == c.pins.end()) unpinned.emplace_back(stamp, key);
    }
    if (count < kPruneAt) return;
    std::stable_sort(unpinned.begin(), unpinned.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Fewer than 100 may go: with 501 stamps of which 60 belong to unpinned messages, only those
    // 60 are erased. Without its stamp a message has nothing left for apply_pin to compare an
    // older change against.
    for (std::size_t i = 0; i < unpinned.size() && i < kPruneBy; ++i) c.meta_ts.erase(unpinned[i].second);
}

}  // namespace

// Returns true only when the list of pins really changed, which is what the callers use to decide
// whether to write a system line.
bool Inner::apply_pin(std::string_view conversation, std::string_view id, bool on, std::uint64_t stamp) {
    auto c = conversations.find(std::string(conversation));
    if (c == conversations.end()) return false;
    auto& info = c->second;
    const std::string key = pin_key(id);
    // A change older than the last one for this message is ignored; one with an equal stamp still
    // goes through.
    if (auto s = info.meta_ts.find(key); s != info.meta_ts.end() && stamp < s->second) return false;
    const bool pinned = std::find(info.pins.begin(), info.pins.end(), id) != info.pins.end();
    if (on == pinned) {
        // The stamp is renewed even though nothing changes, so that late arrivals are judged
        // rightly: a message pinned at 10 and again at 20 ignores an unpin stamped 15.
        info.meta_ts[key] = stamp;
        return false;
    }
    if (on) {
        // A full list returns before the stamp is written, so the refused pin leaves no trace and
        // can be applied later once there is room.
        if (info.pins.size() >= workspace::kMaxPins) return false;
        info.meta_ts[key] = stamp;
        info.pins.emplace_back(id);
    } else {
        info.meta_ts[key] = stamp;
        std::erase(info.pins, std::string(id));
    }
    // Pruning must follow the change to the list, because it reads the pins to tell which stamps
    // may go.
    prune_pin_stamps(info);
    return true;
}

std::string Inner::pin_line(std::string_view conversation, std::string_view actor, std::string_view id,
                            bool on) const {
    const std::string_view verb = on ? "pinned" : "unpinned";
    if (const Message* m = find_message(conversation, id)) {
        std::string preview = workspace::short_preview(m->body);
        // Messages with an empty body, such as deleted ones, fall through to the line without a
        // quote.
        if (!preview.empty()) return fmt::format("{} {} a message: \u201c{}\u201d", actor, verb, preview);
    }
    return fmt::format("{} {} a message", actor, verb);
}

std::vector<UiEvent> Inner::on_pin(std::string_view conversation, std::string_view from_device,
                                   std::string_view account, std::string_view id, bool on, std::uint64_t ts) {
    if (!rich::valid_message_id(id)) return {};
    // Pinning is posting: a member without that right in a governed channel changes nothing.
    if (auto gov = channel_gov(conversation); gov && !gov->second.can_post(conversation, account)) return {};
    // The stamp is capped at the local clock as for edits, so a sender whose clock runs ahead
    // cannot block later changes to this pin.
    const std::uint64_t stamp = std::min(ts, now_ms());
    if (!apply_pin(conversation, id, on, stamp)) return {};
    (void)push_system(conversation, pin_line(conversation, who(from_device, account), id, on), stamp);
    return {UiEvent{UiEvent::Pins{std::string(conversation)}},
            UiEvent{UiEvent::Settings{std::string(conversation)}}};
}

Status Inner::set_pin(std::string_view conversation, std::string_view id, bool on) {
    WEXA_TRY_VOID(check_can_send(conversation));
    // A pin set here needs a stored message that is not a system line. on_pin makes no such
    // demand, so a received pin may name a message this device does not have.
    const Message* m = find_message(conversation, id);
    if (!m || m->system) return fail(Error::NotFound{});
    // at() throws for an unknown conversation, so this line depends on the checks above having
    // turned that case away.
    const auto& stamps = conversations.at(std::string(conversation)).meta_ts;
    auto s = stamps.find(pin_key(id));
    // The stamp is put past the stored one so the change wins over it: with 500 stored and a clock
    // at 400 it becomes 501.
    const std::uint64_t stamp = std::max(now_ms(), s == stamps.end() ? 1 : s->second + 1);
    payload::Pin p;
    p.id = std::string(id);
    p.on = on;
    p.ts = stamp;
    // The pin is applied here only after sending has succeeded, so a failure leaves the list and
    // its stamps untouched.
    WEXA_TRY_VOID(rich::send_to_members(*this, conversation, Payload{std::move(p)}));
    if (apply_pin(conversation, id, on, stamp))
        (void)push_system(conversation, pin_line(conversation, "You", id, on), stamp);
    return save();
}

std::vector<Message> Inner::pinned(std::string_view conversation) const {
    auto c = conversations.find(std::string(conversation));
    if (c == conversations.end()) return {};
    std::vector<Message> out;
    for (const auto& id : c->second.pins) {
        const Message* m = find_message(conversation, id);
        // A pin whose message is not stored here is left out of the result, but its id stays in
        // the list.
        if (!m) continue;
        out.push_back(*m);
        decorate(out.back());
    }
    return out;
}

Status Client::pin(std::string_view conversation, std::string_view id, bool on) const {
    return lock()->set_pin(conversation, id, on);
}

std::vector<Message> Client::pinned(std::string_view conversation) const {
    return lock()->pinned(conversation);
}

}  // namespace wexa_client
