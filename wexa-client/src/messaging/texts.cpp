// Received texts, their threads, and the disappearing-message settings that time them.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/messaging/notify.hpp"
#include "wexa-client/src/records/messaging/send.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/records/team/log_governance.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {

namespace {

// Turns a received text into a stored message with the events that show it, and applies changes to
// a conversation's disappearing timer. on_text builds the message from the sender's payload,
// replacing or dropping claims that fail the local checks, and stores it; link_thread then finds
// it by position, so it must run after the store. Counters, receipts and the notification follow.
// on_settings changes the conversation's ttl, which on_text falls back to for texts that bring no
// valid one.
constexpr std::uint64_t kMaxTtl = 31'536'000;
constexpr std::size_t kPreviewCut = 141;
constexpr std::size_t kMaxThreadId = 64;

// Absent, zero and too large all fail alike, but callers read that differently: on_text falls back
// to the conversation's ttl, on_settings turns the timer off.
bool valid_ttl(const std::optional<std::uint64_t>& t) {
    return t && *t >= 1 && *t <= kMaxTtl;
}

bool valid_thread(std::string_view t) {
    if (t.empty() || t.size() > kMaxThreadId) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

}  // namespace

// Counts in both directions: the new message adds one to its root, and its own count is rebuilt
// from replies already stored. Run it once per message, since a second run would add to the root
// again.
void Inner::link_thread(std::string_view conversation, std::string_view id) {
    auto list = messages.find(std::string(conversation));
    if (list == messages.end() || list->second.empty()) return;
    auto& stored = list->second;
    const std::size_t self = message_position(conversation, id);
    if (self == MessageIndex::npos) return;
    // A message naming itself as its thread is not its own reply; the scan below leaves it out
    // too.
    if (const auto& thread = stored[self].thread; thread && *thread != id) {
        if (const std::size_t root = message_position(conversation, *thread);
            root != MessageIndex::npos && stored[root].replies < std::numeric_limits<std::uint32_t>::max()) {
            ++stored[root].replies;
            message_changed(conversation, root);
        }
    }
    // A root stored after some of its replies starts from the replies already there.
    std::uint32_t replies = 0;
    // The scan walks the whole stored conversation, so the index is asked first. If replies r1 and
    // r2 came before root A, neither found a root to count on; when A arrives, the scan sets its
    // count to 2.
    if (message_index.may_have_replies(conversation, stored, id))
        for (const auto& x : stored)
            if (x.thread == id && x.id != id && replies < std::numeric_limits<std::uint32_t>::max())
                ++replies;
    if (stored[self].replies != replies) {
        stored[self].replies = replies;
        message_changed(conversation, self);
    }
}

// An expired or repeated text is a success with no events; only an oversized body is an error. A
// conversation without a record still gets the message stored, but no counters and no
// notification.
Result<std::vector<UiEvent>> Inner::on_text(std::string_view conversation, std::string_view from,
                                            std::string_view account, payload::Text text) {
    if (text.body.size() > rich::kMaxBody) return fail(Error::Protocol{"oversized message"});
    const std::uint64_t now = now_ms();
    const std::string conv(conversation);
    // Looked up once and used until the end, so the calls in between must leave this entry in
    // place.
    auto record = conversations.find(conv);

    std::optional<std::uint64_t> ttl;
    if (valid_ttl(text.ttl))
        ttl = text.ttl;
    else if (record != conversations.end() && record->second.ttl)
        ttl = record->second.ttl;
    // The expiry counts from the sender's stamp, not from arrival, so a text that was too long on
    // its way is dropped unseen.
    const std::optional<std::uint64_t> expires = rich::expiry_ms(text.ts, ttl);
    if (expires && *expires <= now) return std::vector<UiEvent>{};
    // Without this, a text delivered twice would raise the unread count and its root's reply count
    // twice.
    if (find_message(conv, text.id)) return std::vector<UiEvent>{};

    const std::string me = my_account();
    // While this device has no account name, an empty `account` would equal an empty `me` and pass
    // as the user's own.
    const bool mine = !me.empty() && account == me;

    Message m;
    m.id = text.id;
    m.from = std::string(from);
    m.body = std::move(text.body);
    m.ts = text.ts;
    // The stamp is the sender's to choose; where the text is drawn is bounded by when it came.
    m.arrival = now;
    m.mine = mine;
    m.ttl = ttl;
    m.expires_ms = expires;
    // A record that fails its checks costs the attachment, never the message.
    if (text.att) m.att = attachments::Attachment::sanitized(std::move(*text.att), now / 1000);
    m.forwarded = text.fwd;

    if (text.reply) {
        rich::ReplyRef r = std::move(*text.reply);
        r.preview = std::string(workspace::first_chars(r.preview, kPreviewCut));
        // The stored original wins over the quote the sender supplied. Without one, the shortened
        // preview stays but names no author.
        if (auto local = reply_ref(conv, r.id)) {
            r.from = std::move(local->from);
            r.preview = std::move(local->preview);
        } else {
            // Nothing here to check the sender's claim against.
            r.from.clear();
        }
        m.reply = std::move(r);
    }

    if (text.thread && valid_thread(*text.thread)) {
        std::string thread = *text.thread;
        // Keeps threads one level deep: if C names B and B is already in thread A, C goes under A.
        // When B is not stored, the id C gave is kept.
        if (const Message* root = find_message(conv, thread); root && root->thread) thread = *root->thread;
        m.thread = std::move(thread);
    }

    // A list over the limit is dropped whole, not cut, which leaves only the keyword check below
    // to set mentions_me.
    if (text.mentions.size() <= workspace::kMaxMentions) {
        for (const auto& t : text.mentions)
            if (auto c = workspace::clean_mention(t)) m.mentions.push_back(std::move(*c));
        std::sort(m.mentions.begin(), m.mentions.end());
        // unique removes only neighbouring equals, so the sort has to come first.
        m.mentions.erase(std::unique(m.mentions.begin(), m.mentions.end()), m.mentions.end());
    }
    if (!mine) {
        for (const auto& t : m.mentions) {
            if (t == "*" || t == me)
                m.mentions_me = true;
            else if (t.starts_with('@'))
                if (auto members = user_group(conv, std::string_view(t).substr(1)))
                    m.mentions_me =
                        m.mentions_me || std::find(members->begin(), members->end(), me) != members->end();
            if (m.mentions_me) break;
        }
        if (!m.mentions_me) m.mentions_me = notify::keyword_hit(ws.prefs.keywords, m.body);
    }

    // A blocked request costs only the request: the message is kept with a reason. The user's own
    // requests skip the grant check, but not the sanitizing.
    if (text.request) {
        auto clean = workspace::TaskRequest::sanitized(std::move(*text.request));
        if (!clean) {
            m.request_blocked = "a malformed task request was shown as text";
        } else if (mine) {
            m.request = std::move(clean);
        } else if (grant_state(account).kind == notify::Grant::Kind::not_system) {
            m.request_blocked = fmt::format("{} is not an allowed system", account);
        } else {
            m.request = std::move(clean);
        }
    }

    const std::string id = m.id;
    const bool mentions_me = m.mentions_me;
    add_message(conv, m);
    link_thread(conv, id);

    if (!mine) {
        if (record != conversations.end()) {
            auto& c = record->second;
            if (c.unread < std::numeric_limits<std::uint32_t>::max()) ++c.unread;
            if (mentions_me && c.mentions < std::numeric_limits<std::uint32_t>::max()) ++c.mentions;
        }
        if (rich.receipts.settings.sends_delivered(conv)) {
            auto& pending = rich.receipts.pending_delivered[conv];
            // Once the set is full, further texts are stored as usual but get no delivered receipt
            // queued.
            if (pending.size() < receipts::kMaxPending) pending.insert(id);
        }
    }
    if (record != conversations.end()) record->second.last_ts = std::max(record->second.last_ts, now);

    // Read back because link_thread may have set the reply count on the stored copy, which `m`
    // does not have.
    const Message* stored = find_message(conv, id);
    Message shown = stored ? *stored : m;
    decorate(shown);
    std::vector<UiEvent> events{UiEvent{UiEvent::Message{conv, shown}}};
    if (!mine && record != conversations.end()) {
        // Runs after the counters are raised, so the decision sees a record that already includes
        // this text.
        if (auto d = notify::notify_decision(ws.prefs, record->second, shown, me, now_ms(),
                                             notify::local_minute()))
            events.push_back(UiEvent{UiEvent::Notify{conv, id, d->loud, d->reason}});
    }
    return events;
}

std::vector<UiEvent> Inner::on_settings(std::string_view conversation, std::string_view from,
                                        std::string_view account, std::optional<std::uint64_t> ttl,
                                        std::uint64_t ts) {
    const std::string id(conversation);
    // Capped at the local time: a stamp an hour ahead would otherwise make every change of the
    // next hour look older and be refused below.
    const std::uint64_t stamp = std::min(ts, now_ms());
    auto c = conversations.find(id);
    if (c == conversations.end()) return {};
    if (auto gov = governing(id)) {
        // In a governed channel only those who may post there set its timer.
        if (const auto* ch = std::get_if<team_log::Gov::Channel>(&gov->value))
            if (const auto* state = log_state(ch->team); state && !state->can_post(ch->channel, account))
                return {};
    }
    auto& info = c->second;
    // Equal stamps pass, so of two changes with the same stamp the one handled last wins.
    if (stamp < info.ttl_set_at) return {};
    const bool valid = valid_ttl(ttl);
    bool announce = false;
    if (info.ttl) {
        if (!valid) {
            info.ttl.reset();
            announce = true;
        } else if (*ttl != *info.ttl) {
            info.ttl = ttl;
            announce = true;
        }
    } else if (valid) {
        info.ttl = ttl;
        announce = true;
    }
    // Moves even when the value stayed the same, so an older change arriving late cannot undo a
    // newer confirmation of it.
    info.ttl_set_at = stamp;
    if (!announce) return {};

    std::string name;
    if (account == my_account()) {
        std::string_view device_name = from;
        // "ann/phone" gives "You (on phone)"; without a slash the whole of `from` is used, and an
        // empty name becomes "another device".
        if (auto slash = from.rfind('/'); slash != std::string_view::npos)
            device_name = from.substr(slash + 1);
        name = fmt::format("You (on {})",
                           device_name.empty() ? std::string_view("another device") : device_name);
    } else {
        name = std::string(account);
    }
    push_system(id, fmt::format("{} set disappearing messages to {}", name, rich::ttl_label(info.ttl)),
                stamp);
    return {UiEvent{UiEvent::Settings{id}}};
}

}  // namespace wexa_client
