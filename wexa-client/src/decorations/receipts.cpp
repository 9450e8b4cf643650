// Delivery and read receipts: queued per conversation, flushed in batches to the authors' devices.
#include <algorithm>
#include <set>

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/decorations/send.hpp"
#include "wexa-client/src/net/poll_wake.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/accounts.hpp"

namespace wexa_client {

namespace {

// Sends the receipts queued in rich.receipts, records those that arrive for this account's
// messages, and holds the settings for both. receipts_flush empties the two queues, delivered and
// read, through send_receipt, and keeps the entries whose send failed. on_receipt writes the
// stamps onto the messages. The read setting works both ways: where read receipts are not sent,
// those of others are not recorded, and forget_read_state clears the ones already held. Changed
// settings are also passed to send_own.
constexpr std::string_view kReceipts = "wexa_client::receipts";
constexpr std::uint64_t kFlushSpacingMs = 2000;
constexpr std::size_t kIdsPerPayload = 200;
// on_receipt drops a longer list whole, so kIdsPerPayload must not grow past this limit.
constexpr std::size_t kMaxIdsReceived = 400;

}  // namespace

namespace receipts {

// A conversation's own choice wins, but only for the kind it sets. An override that sets just the
// delivered kind leaves this one on the account-wide value.
bool ReceiptSettings::sends_read(std::string_view conversation) const {
    if (auto c = conversations.find(std::string(conversation)); c != conversations.end() && c->second.read)
        return *c->second.read;
    return read;
}

bool ReceiptSettings::sends_delivered(std::string_view conversation) const {
    if (auto c = conversations.find(std::string(conversation));
        c != conversations.end() && c->second.delivered)
        return *c->second.delivered;
    return delivered;
}

}  // namespace receipts

// True means that the queue entry can go, which includes the cases with nobody to tell: no ids, no
// messages held, no group that opens, or no author's device among the members. Only a failed send
// returns false. The caller then keeps the whole entry, so with 450 ids, sent as 200, 200 and 50,
// a failure in the last part repeats all of them. Receivers keep the first stamp, so repeats do no
// harm to it.
bool Inner::send_receipt(std::string_view conversation, std::string_view kind,
                         const std::vector<std::string>& ids) {
    if (ids.empty()) return true;
    auto list = messages.find(std::string(conversation));
    if (list == messages.end()) return true;
    std::set<std::string> authors;
    for (const auto& id : ids) {
        const std::size_t at = message_position(conversation, id);
        // An id whose message is no longer held adds no author, though it still travels with the
        // others.
        if (at == MessageIndex::npos) continue;
        const Message& m = list->second[at];
        if (!m.mine)
            if (auto a = wexa_proto::account_of(m.from)) authors.insert(std::move(a).value());
    }
    auto opened = rich::open_group(*this, conversation);
    if (!opened) return true;
    wexa_core::Conversation& group = *opened;
    std::vector<std::string> targets;
    // Members are devices, so each is reduced to its account and matched with the authors. Every
    // target gets the full list of ids, and on_receipt picks out those of its own messages.
    for (const auto& d : group.members()) {
        if (d == api.device_id()) continue;
        auto a = wexa_proto::account_of(d);
        if (a && authors.contains(*a)) targets.push_back(d);
    }
    if (targets.empty()) return true;
    for (std::size_t at = 0; at < ids.size(); at += kIdsPerPayload) {
        payload::Receipt p;
        p.kind = std::string(kind);
        p.ids.assign(ids.begin() + static_cast<std::ptrdiff_t>(at),
                     ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kIdsPerPayload)));
        p.ts = now_ms();
        if (auto sent = send_subset(conversation, group, targets, write_payload(Payload{std::move(p)}));
            !sent) {
            wexa_base::log::debug(kReceipts, "receipt: {}", sent.error().to_string());
            return false;
        }
    }
    return true;
}

void Inner::receipts_flush(bool force) {
    auto& r = rich.receipts;
    const std::uint64_t now = now_ms();
    // A clock that was set back counts as no time passed. Without the test, the unsigned
    // difference would wrap to a huge number and the flush would run at once.
    const std::uint64_t since = now > r.last_flush ? now - r.last_flush : 0;
    if (r.pending_delivered.empty() && r.pending_read.empty()) return;
    if (!force && since < kFlushSpacingMs) {
        // Put off, not dropped: the round that runs when the spacing ends sends them.
        net::PollWake::ring(api.device_id(), r.last_flush + kFlushSpacingMs);
        return;
    }
    // Set before the sends, so that failed ones also wait out the spacing before the next unforced
    // try.
    r.last_flush = now;
    std::set<std::string> convs;
    for (const auto& [c, ids] : r.pending_delivered) convs.insert(c);
    for (const auto& [c, ids] : r.pending_read) convs.insert(c);
    for (const auto& c : convs) {
        // Copies the ids queued for this conversation. If it has none of a kind, the list is
        // empty, send_receipt returns true and the erase finds nothing.
        auto take = [&](const receipts::PendingReceipts& q) {
            auto it = q.find(c);
            return it == q.end() ? std::vector<std::string>{}
                                 : std::vector<std::string>(it->second.begin(), it->second.end());
        };
        const std::vector<std::string> delivered = take(r.pending_delivered), read = take(r.pending_read);
        if (send_receipt(c, "d", delivered)) r.pending_delivered.erase(c);
        if (send_receipt(c, "r", read)) r.pending_read.erase(c);
    }
    if (auto s = save(); !s) wexa_base::log::warn(kReceipts, "receipts: save: {}", s.error().to_string());
}

// Gives the time at which a held-back flush may run, or nothing when the queues are empty or the
// spacing is already over. After a flush at 5000, a call at 6000 returns 7000 and a call at 7000
// returns nothing, as receipts_flush would then send.
std::optional<std::uint64_t> Inner::receipts_due(std::uint64_t now) const {
    const auto& r = rich.receipts;
    if (r.pending_delivered.empty() && r.pending_read.empty()) return std::nullopt;
    const std::uint64_t at = r.last_flush + kFlushSpacingMs;
    if (at <= now) return std::nullopt;
    return at;
}

std::vector<UiEvent> Inner::on_receipt(std::string_view conversation, std::string_view from,
                                       std::string_view kind, const std::vector<std::string>& ids,
                                       std::uint64_t ts) {
    // Receipts from this account itself are ignored, as are unknown kinds.
    if (ids.size() > kMaxIdsReceived || from == my_account() || (kind != "d" && kind != "r")) return {};
    const bool reads = rich.receipts.settings.sends_read(conversation);
    const std::uint64_t stamp = std::min(ts, now_ms());
    auto list = messages.find(std::string(conversation));
    if (list == messages.end()) return {};
    const std::set<std::string_view> wanted(ids.begin(), ids.end());
    const std::string who(from);
    std::vector<std::string> touched;
    for (std::size_t i = 0; i < list->second.size(); ++i) {
        Message& m = list->second[i];
        if (!m.mine || m.system || !wanted.contains(m.id)) continue;
        // A read receipt also marks the message as delivered, in case the delivery receipt never
        // came. The first stamp for an account stays, whatever arrives later.
        bool changed = m.delivered.try_emplace(who, stamp).second;
        // The insertion stands before the "or" on purpose: with changed first, a message just
        // marked as delivered would skip its read mark.
        if (kind == "r" && reads) changed = m.read_by.try_emplace(who, stamp).second || changed;
        if (changed) message_changed(conversation, i);
        touched.push_back(m.id);
    }
    if (touched.empty()) return {};
    return {UiEvent{UiEvent::Receipt{std::string(conversation), std::move(touched)}}};
}

// Without a conversation it goes through all of them. Delivery marks stay. It asks sends_read, so
// callers must store the new settings first.
void Inner::forget_read_state(std::optional<std::string_view> conversation) {
    for (auto& [id, list] : messages) {
        if (conversation && id != *conversation) continue;
        if (rich.receipts.settings.sends_read(id)) continue;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].read_by.empty()) continue;
            list[i].read_by.clear();
            message_changed(id, i);
        }
    }
}

Status Inner::set_receipt_settings(bool delivered, bool read) {
    auto& s = rich.receipts.settings;
    s.delivered = delivered;
    s.read = read;
    s.updated = now_ms();
    forget_read_state(std::nullopt);
    send_own("receipts", json::to_value(s));
    return save();
}

Status Inner::set_conversation_receipts(std::string_view conversation, std::optional<bool> delivered,
                                        std::optional<bool> read) {
    if (!conversations.contains(std::string(conversation))) return fail(Error::NotFound{});
    auto& s = rich.receipts.settings;
    // With neither kind given, the conversation returns to the account-wide settings. Otherwise
    // the pair replaces the earlier override as a whole: giving only one kind clears a choice made
    // before for the other.
    if (!delivered && !read)
        s.conversations.erase(std::string(conversation));
    else
        s.conversations[std::string(conversation)] = receipts::ConversationReceipts{delivered, read};
    s.updated = now_ms();
    forget_read_state(conversation);
    send_own("receipts", json::to_value(s), conversation);
    return save();
}

receipts::ReceiptSettings Client::receipt_settings() const {
    // The guard lives until the end of the return statement, so the settings are copied while the
    // lock is held.
    return lock()->rich.receipts.settings;
}

Status Client::set_receipt_settings(bool delivered, bool read) const {
    return lock()->set_receipt_settings(delivered, read);
}

Status Client::set_conversation_receipts(std::string_view conversation, std::optional<bool> delivered,
                                         std::optional<bool> read) const {
    return lock()->set_conversation_receipts(conversation, delivered, read);
}

}  // namespace wexa_client
