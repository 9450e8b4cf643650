// Incoming group messages: Welcomes, commits and proposals with their policing, the dispatch of
// application payloads, texts, leavers, recovery keys and disappearing-message settings.
#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/messaging/notify.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/conversations/workspace.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/identity.hpp"

namespace wexa_client {

namespace {

constexpr std::string_view kLog = "wexa_client";
constexpr std::size_t kMaxBody = 16'384;
constexpr std::uint64_t kMaxTtl = 31'536'000;
constexpr std::size_t kPreviewCut = 141;
constexpr std::size_t kMaxThreadId = 64;
constexpr std::size_t kMaxMentions = 50;
constexpr std::size_t kMaxPendingReceipts = 2'000;
constexpr std::size_t kMaxTaskTree = 262'144;
constexpr std::uint64_t kUndoDelayMs = 15'000;

std::string account_or_empty(std::string_view device_id) {
    auto a = wexa_proto::account_of(device_id);
    return a ? std::move(a).value() : std::string();
}

std::vector<std::string> accounts_of(const std::vector<std::string>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices)
        if (auto a = wexa_proto::account_of(d)) out.push_back(std::move(a).value());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
        return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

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

std::string timer_label(const std::optional<std::uint64_t>& ttl) {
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

template <class T>
std::optional<T> read_value(const wexa_base::json::Value& v) {
    auto r = wexa_base::json::from_value<T>(v);
    if (!r) return std::nullopt;
    return std::move(r).value();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Joining from a Welcome

Result<std::vector<UiEvent>> Inner::on_welcome(wexa_base::ByteView welcome) {
    // A Welcome replaces whatever the device keeps of its group, so keep a copy to put back when the
    // group turns out to be one this device still holds.
    std::optional<wexa_base::Bytes> before;
    bool any_active = std::any_of(conversations.begin(), conversations.end(),
                                  [](const auto& c) { return c.second.active; });
    if (any_active) {
        auto snap = device.export_state();
        if (!snap) return fail(Error(snap.error()));
        before = std::move(snap).value();
    }
    auto joined = device.join(welcome);
    if (!joined) return fail(Error(joined.error()));
    wexa_core::Conversation group = std::move(joined).value();
    const std::string id = wexa_base::hex(group.id());
    const std::uint64_t now = now_ms();

    auto existing = conversations.find(id);
    if (before && existing != conversations.end() && existing->second.active) {
        auto old = wexa_core::Device::restore(device.identity(), device.signature_key(), *before);
        if (!old) return fail(Error(old.error()));
        if (old->conversation(group.id())) {
            device = std::move(old).value();
            return fail(Error::Refused{"this device is still in that conversation"});
        }
    }

    const std::vector<std::string> members = accounts_of(group.members());
    const std::string me = my_account();
    ConversationInfo c;
    if (existing != conversations.end()) {
        c = existing->second;
        c.last_ts = std::max(c.last_ts, now);
    } else {
        c.id = id;
        std::vector<std::string> others;
        for (const auto& m : members)
            if (m != me) others.push_back(m);
        c.title = fmt::format("{}", fmt::join(others, ", "));
        c.created = now;
        c.last_ts = now;
    }
    c.id = id;
    c.members = members;
    c.last_refresh = now / 1000;
    c.unread = 0;
    c.mentions = 0;
    c.alert.reset();
    c.active = true;
    c.tree_ts = 0;
    if (c.kind == workspace::ConvKind::direct && c.members.size() >= 3) c.kind = workspace::ConvKind::group;
    conversations[id] = std::move(c);

    std::vector<UiEvent> events{UiEvent{UiEvent::Conversation{id}}};
    auto checked = verify_members(id, group);
    events.insert(events.end(), checked.begin(), checked.end());
    return events;
}

// ---------------------------------------------------------------------------------------------
// Group messages

Result<std::vector<UiEvent>> Inner::on_group(std::string_view conversation, wexa_base::ByteView message) {
    const std::string id(conversation);
    if (!conversations.contains(id)) return std::vector<UiEvent>{};
    auto raw = wexa_base::unhex(id);
    if (!raw || id.size() % 2 != 0) return fail(Error::NotFound{});
    auto opened = device.conversation(*raw);
    if (!opened) return fail(Error(opened.error()));
    wexa_core::Conversation group = std::move(opened).value();
    const std::vector<std::string> before = group.members();
    auto received = group.receive_with_sender(device, message);
    if (!received) return fail(Error(received.error()));
    auto [event, sender] = std::move(received).value();

    if (auto* app = std::get_if<wexa_core::Event::Application>(&event.value))
        return on_app(id, group, sender, app->data);
    if (std::holds_alternative<wexa_core::Event::Removed>(event.value)) {
        (void)device.delete_conversation(group);
        auto& c = conversations[id];
        c.active = false;
        c.alert = "you were removed from this conversation";
        return std::vector<UiEvent>{UiEvent{UiEvent::Removed{id}}};
    }

    update_members(id, group);
    std::vector<UiEvent> events{UiEvent{UiEvent::Members{id, conversations[id].members}}};
    auto checked = verify_members(id, group);
    events.insert(events.end(), checked.begin(), checked.end());
    if (auto gov = governing(id)) {
        auto policed = police_commit(id, group, *gov, sender, before);
        events.insert(events.end(), policed.begin(), policed.end());
    }
    // A leaver whose removal failed earlier is retried by the acting device.
    remove_leavers(id, group);
    return events;
}

std::vector<UiEvent> Inner::police_commit(std::string_view conversation, const wexa_core::Conversation& group,
                                          const team_log::Gov& gov, std::string_view sender,
                                          const std::vector<std::string>& before) {
    std::vector<UiEvent> events;
    const std::string id(conversation);
    const std::string& team = gov.team();
    const auto* channel = std::get_if<team_log::Gov::Channel>(&gov.value);
    const team_log::LogState* found = log_state(team);
    const team_log::LogState state = found ? *found : team_log::LogState{};
    const std::vector<std::string> after = group.members();
    const std::string committer = account_or_empty(sender);

    const std::set<std::string> before_set(before.begin(), before.end()),
        after_set(after.begin(), after.end());
    std::set<std::string> before_accounts, after_accounts;
    for (const auto& d : before) before_accounts.insert(account_or_empty(d));
    for (const auto& d : after) after_accounts.insert(account_or_empty(d));
    std::vector<std::string> added_devices, removed_devices;
    for (const auto& d : after)
        if (!before_set.contains(d)) added_devices.push_back(d);
    for (const auto& d : before)
        if (!after_set.contains(d)) removed_devices.push_back(d);
    std::set<std::string> added, removed;
    for (const auto& d : added_devices)
        if (auto a = account_or_empty(d); !before_accounts.contains(a)) added.insert(a);
    for (const auto& d : removed_devices) removed.insert(account_or_empty(d));

    auto& store = teams.log;
    if (!added_devices.empty() || !removed_devices.empty()) {
        std::optional<team_log::Recover> pending;
        if (auto r = store.recover.find(id); r != store.recover.end()) pending = r->second;
        std::set<std::string> left;
        if (auto l = store.left.find(id); l != store.left.end()) left = l->second;
        std::set<std::string> workspace_members;
        if (auto t = conversations.find(team); t != conversations.end()) {
            std::set<std::string> dropped;
            if (auto r = store.recover.find(team); r != store.recover.end())
                for (const auto& d : r->second.drop) dropped.insert(account_or_empty(d));
            for (const auto& m : t->second.members)
                if (!dropped.contains(m)) workspace_members.insert(m);
        }

        std::vector<std::string> reasons;
        std::set<std::string> re_add, drop;
        bool undoing = pending &&
                       std::all_of(added.begin(), added.end(),
                                   [&](const auto& a) { return pending->re_add.contains(a); }) &&
                       std::all_of(removed_devices.begin(), removed_devices.end(),
                                   [&](const auto& d) { return pending->drop.contains(d); });
        if (!undoing) {
            const bool guest = state.role(committer) == team_log::TeamRole::guest;
            for (const auto& a : added) {
                std::optional<std::string> reason;
                if (!channel) {
                    if (guest)
                        reason = fmt::format("a guest adding {}", a);
                    else if (state.bans.contains(a) && !state.is_admin(committer))
                        reason = fmt::format("adding {}, who is banned", a);
                    else if (!state.can_invite(committer))
                        reason = fmt::format("adding {} (only admins may invite)", a);
                } else {
                    if (!workspace_members.contains(a))
                        reason = fmt::format("adding {}, who is not in the workspace", a);
                    else if (state.bans.contains(a))
                        reason = fmt::format("adding {}, who is banned", a);
                    else if (guest)
                        reason = fmt::format("a guest adding {}", a);
                    else if (state.role(a) == team_log::TeamRole::guest &&
                             !state.channel_admin(channel->channel, committer))
                        reason = fmt::format("adding the guest {} (admins only)", a);
                }
                if (!reason) continue;
                reasons.push_back(std::move(*reason));
                for (const auto& d : added_devices)
                    if (account_or_empty(d) == a) drop.insert(d);
            }
            for (const auto& r : removed) {
                if (r == committer || left.contains(r)) continue;
                bool allowed = false;
                if (!channel) {
                    allowed = state.is_admin(committer) && state.outranks(committer, r);
                } else {
                    allowed = state.channel_admin(channel->channel, committer) &&
                              (state.role(r) != team_log::TeamRole::owner ||
                               state.role(committer) == team_log::TeamRole::owner);
                }
                if (allowed) continue;
                reasons.push_back(fmt::format("removing {}", r));
                re_add.insert(r);
            }
        }

        for (const auto& a : added) audit(team, id, committer, "member_added", fmt::format("added {}", a));
        for (const auto& r : removed) {
            if (after_accounts.contains(r)) continue;
            const bool gone = left.contains(r) || r == committer;
            audit(team, id, committer, "member_removed",
                  gone ? fmt::format("{} left", r) : fmt::format("removed {}", r));
        }

        if (!reasons.empty()) {
            auto refused = refusal(team, id, committer, fmt::format("{}", fmt::join(reasons, "; ")));
            events.insert(events.end(), refused.begin(), refused.end());
            auto& strikes = store.strikes[id + " " + committer];
            strikes = strikes == std::numeric_limits<std::uint32_t>::max() ? strikes : strikes + 1;
            if (strikes >= 3 && !state.is_admin(committer))
                for (const auto& d : after)
                    if (account_or_empty(d) == committer) drop.insert(d);
            auto& rec = store.recover[id];
            rec.re_add.insert(re_add.begin(), re_add.end());
            rec.drop.insert(drop.begin(), drop.end());
            rec.offender = committer;
            rec.due = now_ms() + kUndoDelayMs;
            if (is_recoverer(committer, group, state)) rec.due = 0;
        }
    }
    // Carrying out a due undo comes with team-log recovery; the pending entry waits for it.
    return events;
}

// ---------------------------------------------------------------------------------------------
// Application payloads

Result<std::vector<UiEvent>> Inner::on_app(std::string_view conversation, wexa_core::Conversation& group,
                                           std::string_view from, wexa_base::ByteView plaintext) {
    auto sender = wexa_proto::account_of(from);
    if (!sender) return fail(Error(sender.error()));
    const std::string account = std::move(sender).value();
    WEXA_TRY(std::optional<Payload> read, receive_payload(plaintext));
    if (!read) return std::vector<UiEvent>{};
    Payload p = std::move(*read);

    if (auto c = contacts.find(account); c != contacts.end() && c->second.blocked()) {
        if (std::holds_alternative<Payload::Text>(p.value))
            return std::vector<UiEvent>{UiEvent{UiEvent::Alert{
                std::string(conversation), account,
                fmt::format("message from {} hidden: their keys changed; compare safety numbers", account)}}};
        // Leaving is no content: the leaver's devices still go, so a hidden leaver is not kept in.
        if (std::holds_alternative<Payload::Leave>(p.value)) {
            (void)on_leave(conversation, group, account);
        }
        return std::vector<UiEvent>{};
    }

    return std::visit(
        [&](auto& v) -> Result<std::vector<UiEvent>> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Payload::Text>) {
                if (auto refused = police_post(conversation, account)) return std::move(*refused);
                return on_text(conversation, from, account, std::move(v));
            } else if constexpr (std::is_same_v<T, Payload::Meta>) {
                return on_meta(conversation, from, account, v);
            } else if constexpr (std::is_same_v<T, Payload::Leave>) {
                return on_leave(conversation, group, account);
            } else if constexpr (std::is_same_v<T, Payload::Recovery>) {
                auto pk = wexa_base::unb64(v.pk);
                if (!pk || pk->size() != 32) return std::vector<UiEvent>{};
                if (auto c = conversations.find(std::string(conversation)); c != conversations.end())
                    c->second.recovery[account] = v.pk;
                return std::vector<UiEvent>{};
            } else if constexpr (std::is_same_v<T, Payload::Settings>) {
                return on_settings(conversation, from, account, v.ttl, v.ts);
            } else if constexpr (std::is_same_v<T, Payload::OwnSync>) {
                return on_own_sync(conversation, account, v.what, std::move(v.data), v.ts);
            } else if constexpr (std::is_same_v<T, Payload::TaskTree>) {
                if (plaintext.size() > kMaxTaskTree) return std::vector<UiEvent>{};
                // Task trees are shown once the task feature lands; nothing is applied until then.
                return std::vector<UiEvent>{};
            } else if constexpr (std::is_same_v<T, Payload::TeamProfile>) {
                auto profile = wexa_base::json::from_value<team_people::MemberProfile>(v.profile);
                if (!profile) return std::vector<UiEvent>{};
                // Team profiles are applied once team people land.
                return std::vector<UiEvent>{};
            } else {
                // Kinds whose feature this build does not have yet: nothing is applied.
                return std::vector<UiEvent>{};
            }
        },
        p.value);
}

std::vector<UiEvent> Inner::on_leave(std::string_view conversation, wexa_core::Conversation& group,
                                     std::string_view account) {
    const std::string id(conversation);
    if (account == my_account()) {
        (void)device.delete_conversation(group);
        conversations.erase(id);
        messages.erase(id);
        rich.leavers.erase(id);
        return {UiEvent{UiEvent::Removed{id}}};
    }
    note_left(id, account);
    rich.leavers[id].insert(std::string(account));
    remove_leavers(id, group);
    auto c = conversations.find(id);
    if (c == conversations.end()) return {};
    return {UiEvent{UiEvent::Members{id, c->second.members}}};
}

void Inner::remove_leavers(std::string_view conversation, wexa_core::Conversation& group) {
    const std::string id(conversation);
    auto pending = rich.leavers.find(id);
    if (pending == rich.leavers.end()) return;
    std::vector<std::string> leavers, others;
    for (const auto& d : group.members())
        (pending->second.contains(account_or_empty(d)) ? leavers : others).push_back(d);
    if (leavers.empty()) {
        rich.leavers.erase(pending);
        return;
    }
    if (others.empty() || others.front() != api.device_id()) return;
    std::vector<std::string> to = recipients(group);
    auto commit = group.remove(device, leavers);
    if (!commit) {
        wexa_base::log::warn(kLog, "remove leaver: {}", Error(commit.error()).to_string());
        return;
    }
    if (auto sent = sequenced_commit(group, id, *commit, std::move(to)); !sent) {
        wexa_base::log::warn(kLog, "remove leaver: {}", sent.error().to_string());
        return;
    }
    update_members(id, group);
    rich.leavers.erase(id);
}

// ---------------------------------------------------------------------------------------------
// Texts

void Inner::link_thread(std::string_view conversation, std::string_view id) {
    auto list = messages.find(std::string(conversation));
    if (list == messages.end()) return;
    const Message* m = find_message(conversation, id);
    if (!m || !m->thread) return;
    const std::string root = *m->thread;
    std::uint32_t replies = 0;
    for (const auto& x : list->second)
        if (x.thread == root && replies < std::numeric_limits<std::uint32_t>::max()) ++replies;
    for (auto& x : list->second)
        if (x.id == root) {
            x.replies = replies;
            break;
        }
}

Result<std::vector<UiEvent>> Inner::on_text(std::string_view conversation, std::string_view from,
                                            std::string_view account, payload::Text text) {
    if (text.body.size() > kMaxBody) return fail(Error::Protocol{"oversized message"});
    const std::uint64_t now = now_ms();
    const std::string conv(conversation);
    auto record = conversations.find(conv);

    std::optional<std::uint64_t> ttl;
    if (valid_ttl(text.ttl))
        ttl = text.ttl;
    else if (record != conversations.end() && record->second.ttl)
        ttl = record->second.ttl;
    std::optional<std::uint64_t> expires;
    if (ttl) {
        expires = sat_add(std::min(text.ts, now_ms()), sat_mul(*ttl, 1000));
        if (*expires <= now) return std::vector<UiEvent>{};
    }
    if (find_message(conv, text.id)) return std::vector<UiEvent>{};

    const std::string me = my_account();
    const bool mine = !me.empty() && account == me;

    Message m;
    m.id = text.id;
    m.from = std::string(from);
    m.body = std::move(text.body);
    m.ts = text.ts;
    m.mine = mine;
    m.ttl = ttl;
    m.expires_ms = expires;
    // Received attachments are taken only once they can be checked; until then the text goes alone.
    m.forwarded = text.fwd;

    if (text.reply) {
        rich::ReplyRef r = std::move(*text.reply);
        r.preview = std::string(workspace::first_chars(r.preview, kPreviewCut));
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
        if (const Message* root = find_message(conv, thread); root && root->thread) thread = *root->thread;
        m.thread = std::move(thread);
    }

    if (text.mentions.size() <= kMaxMentions) {
        for (const auto& t : text.mentions)
            if (auto c = workspace::clean_mention(t)) m.mentions.push_back(std::move(*c));
        std::sort(m.mentions.begin(), m.mentions.end());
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
    messages[conv].push_back(m);
    link_thread(conv, id);

    if (!mine) {
        if (record != conversations.end()) {
            auto& c = record->second;
            if (c.unread < std::numeric_limits<std::uint32_t>::max()) ++c.unread;
            if (mentions_me && c.mentions < std::numeric_limits<std::uint32_t>::max()) ++c.mentions;
        }
        const auto& settings = rich.receipts.settings;
        bool delivered = settings.delivered;
        if (auto s = settings.conversations.find(conv);
            s != settings.conversations.end() && s->second.delivered)
            delivered = *s->second.delivered;
        if (delivered) {
            auto& pending = rich.receipts.pending_delivered[conv];
            if (pending.size() < kMaxPendingReceipts) pending.insert(id);
        }
    }
    if (record != conversations.end()) record->second.last_ts = std::max(record->second.last_ts, now);

    Message shown = find_message(conv, id) ? *find_message(conv, id) : m;
    decorate(shown);
    std::vector<UiEvent> events{UiEvent{UiEvent::Message{conv, shown}}};
    if (!mine && record != conversations.end()) {
        if (auto d = notify::notify_decision(ws.prefs, record->second, shown, me, now_ms(),
                                             notify::local_minute()))
            events.push_back(UiEvent{UiEvent::Notify{conv, id, d->loud, d->reason}});
    }
    return events;
}

// ---------------------------------------------------------------------------------------------
// Disappearing-message settings

std::vector<UiEvent> Inner::on_settings(std::string_view conversation, std::string_view from,
                                        std::string_view account, std::optional<std::uint64_t> ttl,
                                        std::uint64_t ts) {
    const std::string id(conversation);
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
    info.ttl_set_at = stamp;
    if (!announce) return {};

    std::string name;
    if (account == my_account()) {
        std::string_view device_name = from;
        if (auto slash = from.rfind('/'); slash != std::string_view::npos)
            device_name = from.substr(slash + 1);
        name = fmt::format("You (on {})",
                           device_name.empty() ? std::string_view("another device") : device_name);
    } else {
        name = std::string(account);
    }
    push_system(id, fmt::format("{} set disappearing messages to {}", name, timer_label(info.ttl)), stamp);
    return {UiEvent{UiEvent::Settings{id}}};
}

}  // namespace wexa_client
