// One sync round: the outbox kick, the inbox long poll, the periodic steps, the items, one save and
// one acknowledgement.
#include "wexa-client/src/messaging/sync.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/messaging/not_sent.hpp"
#include "wexa-client/src/messaging/reach.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/decorations/timers.hpp"
#include "wexa-client/src/records/messaging/resync.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/message.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client {

namespace {

constexpr std::string_view kSync = "wexa_client::sync";
// Groups whose refused Welcomes get an alert of their own before the rest fold into one.
constexpr std::size_t kMaxWelcomeAlerts = 16;

void append(std::vector<UiEvent>& to, std::vector<UiEvent> from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// After a Welcome, or once a day; the stamps it leaves are saved here.
void top_up(Inner& inner, bool after_welcome) {
    if (!inner.top_up_key_packages_if_due(after_welcome)) return;
    if (auto saved = inner.save(); !saved)
        wexa_base::log::warn(kSync, "key package top-up: {}", saved.error().to_string());
}

// The items of one batch, under the lock from the first item to the acknowledgement.
Result<std::vector<UiEvent>> item_phase(Inner& inner, const std::vector<sync::InboxItem>& items,
                                        std::vector<UiEvent> periodic) {
    wexa_base::log::debug(kSync, "sync: {} inbox item(s)", items.size());
    // Items handled earlier but not acknowledged go first; when they come again they are skipped, so
    // nothing is applied twice.
    std::vector<std::int64_t> ack = inner.rich.unacked;
    std::set<std::int64_t> handled(ack.begin(), ack.end());
    std::vector<UiEvent> events = std::move(inner.sync_held);
    inner.sync_held.clear();
    bool welcome_seen = false;

    for (const auto& item : items) {
        if (!handled.insert(item.id).second) continue;
        ack.push_back(item.id);
        inner.rich.unacked.push_back(item.id);
        auto bytes = wexa_base::unb64(item.payload);
        if (!bytes) continue;
        welcome_seen = inner.on_inbox_item(*bytes, events, item.from) || welcome_seen;
    }
    auto& unacked = inner.rich.unacked;
    if (unacked.size() > sync::kMaxUnacked)
        unacked.erase(unacked.begin(), unacked.end() - static_cast<std::ptrdiff_t>(sync::kMaxUnacked));

    if (auto saved = inner.save(); !saved) {
        // Applied in memory only: the items come again and are skipped, and their events wait for
        // the next round that saves.
        append(events, std::move(periodic));
        inner.sync_held = std::move(events);
        return fail(saved.error());
    }
    auto acked =
        inner.api.call<wexa_base::json::Value>("POST", "/v1/inbox/ack", net::Api::enc(wexa_proto::Ack{ack}));
    if (acked) {
        std::set<std::int64_t> done(ack.begin(), ack.end());
        std::erase_if(unacked, [&](std::int64_t id) { return done.contains(id); });
    } else {
        // Saved with the ids, so a restart skips them too; the next round acknowledges them.
        wexa_base::log::warn(kSync, "sync: acknowledgement: {}", acked.error().to_string());
    }
    inner.receipts_flush(false);
    top_up(inner, welcome_seen);
    append(events, std::move(periodic));
    append(events, inner.later_step());
    append(events, inner.team_events(events));
    return events;
}

}  // namespace

Result<std::vector<UiEvent>> Client::sync(std::uint64_t wait) const {
    // What the outbox has due goes beside the poll, not after it.
    outbox_kick();
    // A poll meant to outlast something due (a held receipt, an outbox retry) would be cut before it
    // is sent, and a caller waiting longer would spin until then: it waits until that time instead.
    if (wait > 0)
        if (const auto due = next_due()) {
            const std::uint64_t now = now_ms();
            wait = *due <= now ? 0 : std::min(wait, (*due - now + 999) / 1000);
        }
    // After a failed poll the next one does not wait, so the home's return shows at once.
    const bool returning = lock()->inbox_failed;
    auto polled = sync::inbox(*api_, returning ? 0 : wait);
    if (!polled) {
        lock()->inbox_failed = true;
        return fail(polled.error());
    }
    sync::Inbox box = std::move(polled).value();
    if (returning) {
        lock()->inbox_failed = false;
        // The home is back: what waits in the outbox goes now, not after its back-off.
        outbox::send_waiting(*this);
    }
    std::vector<UiEvent> periodic;
    {
        Guard inner = lock();
        periodic = inner->periodic_steps(box.items.empty());
        if (box.items.empty()) {
            top_up(*inner, false);
            append(periodic, inner->team_events(periodic));
        }
    }
    att_cache_gc();
    if (box.items.empty()) {
        reach::kick(*this);
        return periodic;
    }
    auto events = item_phase(*lock(), box.items, std::move(periodic));
    // Checks the round's sends asked for run beside the next poll.
    reach::kick(*this);
    return events;
}

bool Inner::on_inbox_item(wexa_base::ByteView bytes, std::vector<UiEvent>& events, std::string_view from) {
    auto kind = wexa_core::classify(bytes);
    if (std::holds_alternative<wexa_core::MessageKind::Welcome>(kind.value)) {
        auto joined = on_welcome(bytes);
        if (joined) {
            welcome_refused.clear();
            wexa_client::append(events, std::move(joined).value());
        } else {
            // One alert per group and reason: a sender repeating a refused Welcome, or many that do
            // not open, tells the user nothing new; past a few the rest fold into one.
            auto opened = device.open_welcome(bytes);
            const std::string why = joined.error().to_string();
            std::string key = opened ? wexa_base::hex(opened->group_id()) + "\n" + why : std::string();
            if (welcome_refused.size() >= kMaxWelcomeAlerts) key.clear();
            if (welcome_refused.insert(key).second)
                events.push_back(
                    UiEvent{UiEvent::Alert{std::nullopt, std::nullopt,
                                           "could not join a conversation: " + why}});
        }
    } else if (auto* g = std::get_if<wexa_core::MessageKind::Group>(&kind.value)) {
        if (take_own_echo(bytes)) return false;
        const std::string id = wexa_base::hex(g->group_id);
        auto r = on_group(id, bytes, from);
        if (r) {
            wexa_client::append(events, std::move(r).value());
        } else {
            wexa_base::log::warn(kSync, "conversation {}: {}", id, r.error().to_string());
            if (conversations.contains(id))
                events.push_back(UiEvent{UiEvent::Alert{
                    id, std::nullopt, "a message could not be read: " + r.error().to_string()}});
        }
    } else if (wexa_base::as_text(bytes).starts_with(resync::kMagic)) {
        on_resync(bytes);
    } else {
        on_other(bytes);
    }
    return std::holds_alternative<wexa_core::MessageKind::Welcome>(kind.value);
}

std::optional<std::uint64_t> Inner::next_wake(std::uint64_t now) const {
    std::optional<std::uint64_t> best = next_due(now);
    auto consider = [&](std::uint64_t at) {
        if (at > now && (!best || at < *best)) best = at;
    };
    for (const auto& i : rich.outbox)
        if (!outbox::not_sent(i) && !outbox_in_flight.contains(i.id)) consider(i.next_try * 1000);
    if (auto due = receipts_due(now)) consider(*due);
    // A disappearing message goes on time: the sweep's earliest expiry, or a sweep within a second
    // when messages came since the last one.
    if (next_expiry != 0 && next_expiry != std::numeric_limits<std::uint64_t>::max())
        consider(std::max(next_expiry, now + 1));
    if (rich::stored_count(messages) != expiry_count) consider(now + 1000);
    return best;
}

std::vector<UiEvent> Inner::periodic_steps(bool later) {
    using wexa_client::append;  // the events helper, not the team log's
    // Alerts raised by sending since the last round reach the page with this round.
    std::vector<UiEvent> events = std::exchange(pending_events, {});
    append(events, back_in_step(later));
    renew_idle_leaves();
    append(events, resync_step());
    append(events, kt_round(false));
    sealed_refresh();
    append(events, rich_step());
    if (!link.jobs.empty()) append(events, link_step());
    append(events, backup_step());
    append(events, ws_step());
    append(events, welcome_step());
    append(events, early_step());
    append(events, team_step());
    append(events, log_step());
    people_step();
    find_step();
    if (later) append(events, later_step());
    return events;
}

}  // namespace wexa_client
