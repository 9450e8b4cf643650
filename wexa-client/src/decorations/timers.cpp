// Disappearing-message timers, their re-announcement to changed member sets, and the expiry sweep.
#include "wexa-client/src/records/decorations/timers.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "wexa-base/src/saturating.hpp"
#include "wexa-client/src/decorations/blob_refs.hpp"
#include "wexa-client/src/decorations/send.hpp"
#include "wexa-client/src/messaging/announce.hpp"
#include "wexa-client/src/messaging/sync.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {

namespace rich {

// Only an absent timer reads "off"; a zero reads "0 seconds". The cases repeat the values of
// kTtlPresets, so a new preset needs a case here or it shows as plain seconds, as 90 gives "90
// seconds".
std::string ttl_label(const std::optional<std::uint64_t>& ttl) {
    if (!ttl) return "off";
    switch (*ttl) {
        case 300:
            return "5 minutes";
        case 3600:
            return "1 hour";
        case 86400:
            return "1 day";
        case 604800:
            return "1 week";
        case 2419200:
            return "4 weeks";
        default:
            return fmt::format("{} seconds", *ttl);
    }
}

// The stamp is capped at this device's clock, so a sender whose clock runs ahead cannot lengthen a
// message's life: with now 10000, ts 50000 and a ttl of 300 the result is 10000 + 300000 = 310000.
// The ttl is in seconds and the result in milliseconds.
std::optional<std::uint64_t> expiry_ms(std::uint64_t ts, std::optional<std::uint64_t> ttl) {
    if (!ttl) return std::nullopt;
    return wexa_base::sat_add(std::min(ts, now_ms()), wexa_base::sat_mul<std::uint64_t>(*ttl, 1000));
}

// A stored expiry wins; the sum of stamp and ttl is the fallback for messages that carry only a
// ttl, and here the stamp is not capped at now. A message with neither is kept by the sweep.
std::optional<std::uint64_t> expiry_of(const Message& m) {
    if (m.expires_ms) return m.expires_ms;
    if (m.ttl) return wexa_base::sat_add(m.ts, wexa_base::sat_mul<std::uint64_t>(*m.ttl, 1000));
    return std::nullopt;
}

// Total over all conversations, which the sweep compares with its last total to notice that
// messages were added or removed.
std::size_t stored_count(const Messages& messages) {
    std::size_t n = 0;
    for (const auto& [id, list] : messages) n += list.size();
    return n;
}

}  // namespace rich

std::vector<UiEvent> Inner::sweep_expired() {
    const std::uint64_t now = now_ms();
    // The full walk is skipped while the earliest known expiry lies ahead and the total is
    // unchanged. A next_expiry of 0 forces a walk, and so does a different total, because a new
    // message may expire sooner than the time remembered.
    if (next_expiry != 0 && now < next_expiry && rich::stored_count(messages) == expiry_count) return {};
    std::vector<UiEvent> events;
    std::vector<std::pair<std::string, bool>> blobs;  // blob id, uploaded here
    // Stays at the maximum when no remaining message has an expiry, so later calls return early
    // until the total changes.
    std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
    for (auto& [id, list] : messages) {
        std::vector<std::string> gone;
        std::erase_if(list, [&](const Message& m) {
            auto at = rich::expiry_of(m);
            if (!at) return false;
            if (*at > now) {
                earliest = std::min(earliest, *at);
                return false;
            }
            // Where it stands once those before it are gone.
            const auto index = static_cast<std::size_t>(&m - list.data()) - gone.size();
            // The address gives the place in the list as it was before the sweep, so those already
            // gone are subtracted: of A, B, C with A and C expired, A is reported at 0 and C at 2
            // - 1 = 1. This must run before the id joins gone.
            if (saving.live()) saving.messages.erased(id, index, m.id);
            gone.push_back(m.id);
            if (m.att) blobs.emplace_back(m.att->id, m.att->owner);
            return true;
        });
        if (gone.empty()) continue;
        // The set holds views into gone, so gone is moved into the event only after the replies
        // have been checked.
        const std::set<std::string_view> removed(gone.begin(), gone.end());
        for (auto& m : list) {
            // A reply quotes the message it answers, and without this step the quoted text would
            // outlive the expired message. Previews already empty are passed over, so no change is
            // reported for them.
            if (!m.reply || !removed.contains(m.reply->id) || m.reply->preview.empty()) continue;
            m.reply->preview.clear();
            message_changed(id, m);
        }
        events.push_back(UiEvent{UiEvent::Expired{id, std::move(gone)}});
    }
    for (const auto& [blob, owner] : blobs) rich::release_blob(*this, blob, owner);
    next_expiry = earliest;
    // Counted after the erasures, so that the sweep's own removals do not look like a change at
    // the next call.
    expiry_count = rich::stored_count(messages);
    return events;
}

std::vector<UiEvent> Inner::expire_messages() {
    (void)sweep_expired();
    return {};
}

Status Inner::set_timer(std::string_view conversation, std::optional<std::uint64_t> ttl) {
    // Zero means off and is turned into an absent timer first, since it is not a preset and would
    // be refused below.
    if (ttl == 0u) ttl.reset();
    if (ttl && std::find(std::begin(rich::kTtlPresets), std::end(rich::kTtlPresets), *ttl) ==
                   std::end(rich::kTtlPresets))
        return fail(Error::Refused{"disappearing timer must be a preset"});
    WEXA_TRY_VOID(check_can_send(conversation));
    const std::uint64_t now = now_ms();
    payload::Settings p;
    p.ttl = ttl;
    p.ts = now;
    // Sent before any local change, so a failed send leaves the old timer in force on this device.
    WEXA_TRY_VOID(rich::send_to_members(*this, conversation, Payload{std::move(p)}));
    auto& c = conversations.at(std::string(conversation));
    c.ttl = ttl;
    // The same time that went out in the payload, so a later announcement of this timer carries
    // the stamp the members already know.
    c.ttl_set_at = now;
    rich.ttl_announced.erase(std::string(conversation));
    (void)push_system(conversation, fmt::format("You set disappearing messages to {}", rich::ttl_label(ttl)),
                      now);
    return save();
}

// Sends the stored timer with the time it was set, not the present time, so a repeated
// announcement does not pass for a newer change.
Status announce::announce_timer(Inner& in, std::string_view conversation, wexa_core::Conversation& group) {
    auto c = in.conversations.find(std::string(conversation));
    if (c == in.conversations.end()) return fail(Error::NotFound{});
    payload::Settings p;
    p.ttl = c->second.ttl;
    p.ts = c->second.ttl_set_at;
    return in.send_app(conversation, group, write_payload(Payload{p}));
}

// The due ids are copied out first, so the map is not being walked while announcements are sent.
// Conversations that are inactive, have no timer or have no set time are left out, and one whose
// group cannot be opened is skipped for this step.
void Inner::ttl_announce_step() {
    std::vector<std::string> due;
    for (const auto& [id, c] : conversations)
        if (c.active && c.ttl && c.ttl_set_at != 0) due.push_back(id);
    for (const auto& id : due) {
        auto group = rich::open_group(*this, id);
        if (!group) continue;
        std::vector<std::string> members = group->members();
        // Sorted so that the digest and the rule get the members in one order, whatever order the
        // group lists them in.
        std::sort(members.begin(), members.end());
        (void)sync::roster_rule(
            rich.ttl_announced, id, workspace::devices_digest(members), members, api.device_id(),
            [&] { return announce::announce_timer(*this, id, *group); }, "timer announce");
    }
}

Status Client::set_disappearing(std::string_view conversation, std::optional<std::uint64_t> ttl) const {
    return lock()->set_timer(conversation, ttl);
}

}  // namespace wexa_client
