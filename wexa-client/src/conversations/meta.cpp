// Shared conversation metadata: local changes, received payloads under last-writer-wins per field,
// policing by a governing team log, and the re-announcement after roster changes.
#include <algorithm>

#include <fmt/format.h>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/messaging/announce.hpp"
#include "wexa-client/src/messaging/sync.hpp"
#include "wexa-client/src/records/conversations/meta.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/messaging/send.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/team/team.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/identity.hpp"
#include "wexa-proto/src/utf8.hpp"

namespace wexa_client {

namespace {

// Keeps a conversation's shared settings in step between devices, with a separate stamp for each
// field in meta_ts. A local change goes through send_meta, which sends it and then applies it; a
// received one goes through on_meta, which filters it, applies it and checks it against a
// governing team log. Both end in apply_meta, which compares stamps, writes the fields and words
// the system lines. After roster changes, greet_newcomers and ws_step announce the current
// settings again under their old stamps.
constexpr std::string_view kMetaLog = "wexa_client::workspace";

// The names also decide ties: apply_meta compares them as text when two kinds carry the same
// stamp, so "group" beats "direct" and "direct" beats "channel". Changing a name would change
// which kind wins.
std::string_view kind_name(workspace::ConvKind k) {
    switch (k) {
        case workspace::ConvKind::direct:
            return "direct";
        case workspace::ConvKind::group:
            return "group";
        case workspace::ConvKind::channel:
            return "channel";
        case workspace::ConvKind::team:
            return "team";
    }
    return "direct";
}

bool listed_in(const std::vector<std::string>& set, std::string_view name) {
    return std::find(set.begin(), set.end(), name) != set.end();
}

// Lists the fields that are present, even if their value is empty or false: clearing a topic is a
// change too. The names have to match the meta_ts keys that apply_meta writes.
std::vector<std::string> set_of(const workspace::MetaChange& c) {
    std::vector<std::string> set;
    if (c.title) set.emplace_back("title");
    if (c.kind) set.emplace_back("kind");
    if (c.topic) set.emplace_back("topic");
    if (c.archived) set.emplace_back("archived");
    if (c.team) set.emplace_back("team");
    if (c.public_) set.emplace_back("public");
    return set;
}

// Drops control characters and keeps the first `max` code points; bytes that are not well-formed
// UTF-8 pass as single characters, as the cleaners count them.
std::string without_controls(std::string_view text, std::size_t max) {
    std::string out;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size() && kept < max;) {
        const std::size_t start = i;
        // next has to move i forward, also over malformed bytes, or the loop would not end.
        // Dropped characters do not count towards max: "a", a tab and "b" with max 2 give "ab".
        auto cp = wexa_proto::utf8::next(text, i);
        if (!cp || !wexa_proto::utf8::is_control(*cp)) {
            out.append(text.substr(start, i - start));
            ++kept;
        }
    }
    return out;
}

}  // namespace

namespace workspace {

// Builds the message for a local change, with one stamp for all its fields.
payload::Meta change_payload(const ConversationInfo& c, const MetaChange& change, std::uint64_t now) {
    payload::Meta m;
    m.set = set_of(change);
    std::uint64_t stamp = now;
    // Lifts the stamp above that of each changed field, so the change wins even if this clock is
    // behind. With now at 1000 and the title stamped 1500, it goes out as 1501.
    for (const auto& f : m.set)
        if (auto s = c.meta_ts.find(f); s != c.meta_ts.end()) stamp = std::max(stamp, s->second + 1);
    // The title is always filled in, so a receiver must look at set to know whether it was
    // changed.
    m.title = change.title.value_or(c.title);
    m.kind = change.kind;
    m.topic = change.topic;
    m.archived = change.archived;
    m.team = change.team;
    m.public_ = change.public_;
    m.ts = stamp;
    return m;
}

// Describes the current settings for devices that may lack them, or returns nothing if no field
// was ever stamped.
std::optional<payload::Meta> announce_payload(const ConversationInfo& c) {
    payload::Meta m;
    std::uint64_t stamp = 0;
    for (auto f : kMetaFields) {
        auto s = c.meta_ts.find(std::string(f));
        if (s == c.meta_ts.end()) continue;
        m.set.emplace_back(f);
        // One stamp covers all fields, so the oldest is used and no value looks newer than it is.
        // With the title at 500 and the topic at 300 both go out as 300, and a device holding a
        // title from 400 keeps it. The first field has to replace the initial 0, or the minimum
        // would stay 0.
        stamp = m.set.size() == 1 ? s->second : std::min(stamp, s->second);
    }
    if (m.set.empty()) return std::nullopt;
    m.ts = std::max<std::uint64_t>(stamp, 1);
    m.title = c.title;
    if (listed_in(m.set, "kind")) m.kind = c.kind;
    if (listed_in(m.set, "topic")) m.topic = c.topic;
    if (listed_in(m.set, "archived")) m.archived = c.archived;
    // An empty string stands for no team; apply_meta turns it back into an unset value.
    if (listed_in(m.set, "team")) m.team = c.team.value_or("");
    if (listed_in(m.set, "public")) m.public_ = c.public_;
    return m;
}

}  // namespace workspace

// The pointer leads into the stored record, so it must not be used after that conversation is
// erased.
Result<ConversationInfo*> Inner::check_writable(std::string_view conversation) {
    auto it = conversations.find(std::string(conversation));
    if (it == conversations.end()) return fail(Error::NotFound{});
    if (!it->second.active) return fail(Error::Refused{"you are no longer in this conversation"});
    return &it->second;
}

Status Inner::change_meta(std::string_view conversation, const workspace::MetaChange& change) {
    WEXA_TRY_VOID(check_writable(conversation));
    auto gid = group_id_of(conversation);
    if (!gid) return fail(Error::NotFound{});
    WEXA_TRY(auto group, device.conversation(*gid));
    return send_meta(conversation, group, change, true);
}

// Sends first and applies afterwards, so a failed send leaves the record untouched. start_with_id
// relies on this and applies the change itself in that case.
Status Inner::send_meta(std::string_view conversation, wexa_core::Conversation& group,
                        const workspace::MetaChange& change, bool lines) {
    auto it = conversations.find(std::string(conversation));
    if (it == conversations.end()) return fail(Error::NotFound{});
    payload::Meta m = workspace::change_payload(it->second, change, now_ms());
    WEXA_TRY_VOID(send_app(conversation, group, write_payload(Payload{m})));
    std::optional<std::string_view> actor;
    if (lines) actor = "You";
    // Uses the stamp that was sent, not a fresh time, so that this device records the same stamp
    // as it gave the others.
    for (auto& line : apply_meta(conversation, change, *m.ts, actor)) push_system(conversation, line, *m.ts);
    return save();
}

// With nothing stamped it succeeds without sending, and callers then count the roster as served.
Status Inner::announce_meta(std::string_view conversation, wexa_core::Conversation& group) {
    auto it = conversations.find(std::string(conversation));
    if (it == conversations.end()) return fail(Error::NotFound{});
    auto m = workspace::announce_payload(it->second);
    if (!m) return {};
    return send_app(conversation, group, write_payload(Payload{*m}));
}

// Notes the current roster without sending anything, and does nothing if the group cannot be
// found.
void Inner::record_announced(std::string_view conversation) {
    auto gid = group_id_of(conversation);
    if (!gid) return;
    auto group = device.conversation(*gid);
    if (!group) return;
    sync::note_served(ws.meta_announced, std::string(conversation), group->members());
}

// Sends the settings and, if one is set, the message timer. The two are independent: the timer is
// tried even when the settings failed, each is noted as served only after its own send, and the
// first error is the one returned.
Status announce::greet_newcomers(Inner& in, std::string_view conversation, wexa_core::Conversation& group) {
    const std::string id(conversation);
    auto it = in.conversations.find(id);
    if (it == in.conversations.end()) return fail(Error::NotFound{});
    const bool timer = it->second.ttl && it->second.ttl_set_at != 0;
    // Read once before the sends, so both notes record the same roster.
    const auto members = group.members();
    Status result;
    if (auto sent = in.announce_meta(id, group); sent)
        sync::note_served(in.ws.meta_announced, id, members);
    else
        result = std::move(sent);
    if (!timer) return result;
    if (auto sent = announce_timer(in, id, group); sent)
        sync::note_served(in.rich.ttl_announced, id, members);
    else if (result)
        result = std::move(sent);
    return result;
}

// Applies each field on its own, so one message can win for the topic and lose for the title. It
// returns the system lines for the caller to post, and none without an actor. Saving is also left
// to the caller.
std::vector<std::string> Inner::apply_meta(std::string_view conversation, const workspace::MetaChange& change,
                                           std::uint64_t stamp, std::optional<std::string_view> actor) {
    auto it = conversations.find(std::string(conversation));
    if (it == conversations.end()) return {};
    ConversationInfo& c = it->second;
    // True once the conversation holds a message that is not a system line.
    bool real = false;
    if (auto m = messages.find(c.id); m != messages.end())
        real = std::any_of(m->second.begin(), m->second.end(), [](const Message& x) { return !x.system; });

    std::vector<std::string> lines;
    // Accepted when unstamped, newer, or equally new with the greater value; records the stamp.
    auto accept = [&](const char* key, bool greater, bool differs, bool lined) {
        auto s = c.meta_ts.find(key);
        bool had = s != c.meta_ts.end();
        // On equal stamps the greater value wins, so devices agree whatever the order of arrival:
        // with "alpha" and "beta" both at 500, "beta" stays. An equal value is not accepted again.
        if (had && (stamp < s->second || (stamp == s->second && !greater))) return std::pair{false, false};
        // The first stamp of a field gives no line while there are no real messages, which keeps
        // the setting up of a new conversation quiet.
        bool line = lined && actor && differs && (had || real);
        // Recorded even when the value is the same, so that an older change arriving later is
        // still turned down.
        c.meta_ts[key] = stamp;
        return std::pair{true, line};
    };

    if (change.title) {
        const std::string& v = *change.title;
        auto [ok, line] = accept("title", v > c.title, v != c.title, true);
        if (ok && line) {
            // The wording follows the kind held before this change, because the title is handled
            // ahead of the kind.
            std::string target = c.kind == workspace::ConvKind::channel ? fmt::format("the channel to #{}", v)
                                 : c.kind == workspace::ConvKind::team
                                     ? fmt::format("the workspace to {}", v)
                                     : fmt::format("the conversation to {}", v);
            lines.push_back(fmt::format("{} renamed {}", *actor, target));
        }
        if (ok) c.title = v;
    }
    // A conversation of more than two accounts cannot be made direct. Such a change is skipped
    // before accept, so it leaves no stamp either.
    if (change.kind && !(*change.kind == workspace::ConvKind::direct && c.members.size() > 2)) {
        auto v = *change.kind;
        auto [ok, line] = accept("kind", kind_name(v) > kind_name(c.kind), v != c.kind, false);
        if (ok) c.kind = v;
    }
    if (change.topic) {
        const std::string& v = *change.topic;
        auto [ok, line] = accept("topic", v > c.topic, v != c.topic, true);
        if (ok && line)
            lines.push_back(v.empty() ? fmt::format("{} cleared the topic", *actor)
                                      : fmt::format("{} set the topic: {}", *actor, v));
        if (ok) c.topic = v;
    }
    if (change.archived) {
        bool v = *change.archived;
        // For the two flags true counts as greater: if archiving and unarchiving carry the same
        // stamp, the conversation ends up archived on each device.
        auto [ok, line] = accept("archived", v && !c.archived, v != c.archived, true);
        if (ok && line)
            lines.push_back(
                fmt::format("{} {} {}", *actor, v ? "archived" : "unarchived",
                            c.kind == workspace::ConvKind::channel ? "the channel" : "the conversation"));
        if (ok) c.archived = v;
    }
    if (change.team) {
        const std::string& v = *change.team;
        const std::string current = c.team.value_or("");
        auto [ok, line] = accept("team", v > current, v != current, false);
        // An empty value resets the field, so that no team is stored as unset and not as an empty
        // string.
        if (ok && v != current) {
            if (v.empty())
                c.team.reset();
            else
                c.team = v;
        }
    }
    if (change.public_) {
        bool v = *change.public_;
        auto [ok, line] = accept("public", v && !c.public_, v != c.public_, false);
        if (ok) c.public_ = v;
    }
    return lines;
}

// Takes only fields that are named and acceptable, applies them, and then holds them against the
// team log if one governs the conversation.
std::vector<UiEvent> Inner::on_meta(std::string_view conversation, std::string_view from_device,
                                    std::string_view from_account, const payload::Meta& meta) {
    const std::uint64_t now = now_ms();
    // A stamp from the future is cut to the present, or a sender with a fast clock could block
    // later changes: with now at 1000, a stamp of 9000 counts as 1000. A missing stamp counts as
    // now.
    const std::uint64_t stamp = meta.ts ? std::min(*meta.ts, now) : now;
    const auto& set = meta.set;
    // An empty set counts as naming the field. Team and public do not use this test: they have to
    // be named outright.
    auto listed = [&](std::string_view f) { return set.empty() || listed_in(set, f); };

    workspace::MetaChange ch;
    if (listed("title")) {
        // A title is cleaned and shortened, and ignored if nothing but blanks remains. A topic
        // that is not plain text or is too long is dropped whole instead.
        std::string title = without_controls(meta.title, workspace::kMaxTitle);
        if (!workspace::trim(title).empty()) ch.title = std::move(title);
    }
    if (meta.kind && listed("kind")) ch.kind = meta.kind;
    if (meta.topic && listed("topic") && workspace::plain_text(*meta.topic, workspace::kMaxTopic))
        ch.topic = meta.topic;
    if (meta.archived && listed("archived")) ch.archived = meta.archived;
    if (meta.team && listed_in(set, "team") && (meta.team->empty() || team::valid_team_id(*meta.team)))
        ch.team = meta.team;
    if (meta.public_ && listed_in(set, "public")) ch.public_ = meta.public_;

    const std::string actor = who(from_device, from_account);
    std::vector<UiEvent> events{UiEvent{UiEvent::Conversation{std::string(conversation)}}};
    auto lines = apply_meta(conversation, ch, stamp, actor);
    if (!lines.empty()) {
        for (auto& line : lines) push_system(conversation, std::move(line), stamp);
        events.push_back(UiEvent{UiEvent::Settings{std::string(conversation)}});
    }

    auto gov = governing(conversation);
    // Without a governing log the change stands as applied.
    if (!gov) return events;
    const std::string team = gov->team();
    const team_log::LogState* found = log_state(team);
    // If no log state is found an empty one stands in, and the change is compared with its
    // defaults.
    const team_log::LogState state = found ? *found : team_log::LogState{};
    const bool own = from_account == my_account();
    std::vector<UiEvent> refused;
    if (std::holds_alternative<team_log::Gov::Team>(gov->value)) {
        // A value that matches the log needs no rights, so anyone may repeat the current name.
        // Changes from the user's own account are not reported either.
        bool needs = (ch.title && *ch.title != state.name) || (ch.topic && *ch.topic != state.topic);
        if (needs && !own && !state.is_admin(from_account))
            refused = refusal(team, conversation, from_account, "renaming the workspace (admins only)");
    } else {
        const auto& channel = std::get<team_log::Gov::Channel>(gov->value).channel;
        team_log::ChannelRules rules;
        // A channel the log does not list is taken as not public, so making it public needs admin
        // rights.
        rules.public_ = false;
        if (auto r = state.channels.find(channel); r != state.channels.end()) rules = r->second;
        bool needs =
            (ch.archived && *ch.archived != rules.archived) || (ch.public_ && *ch.public_ != rules.public_);
        if (needs && !own && !state.channel_admin(channel, from_account))
            refused = refusal(team, conversation, from_account,
                              "archiving or converting a channel (channel or workspace admins only)");
    }
    // Runs after apply_meta and also when nothing was refused, so that the log has the last word
    // on what it sets.
    sync_team_from_log(team);
    events.insert(events.end(), refused.begin(), refused.end());
    return events;
}

// Another person is named by account alone. For the own account the part after the last slash is
// shown, so "ann@home/laptop" gives "You (on laptop)"; an id without a slash is shown whole.
std::string Inner::who(std::string_view from_device, std::string_view from_account) const {
    if (from_account != my_account()) return std::string(from_account);
    auto slash = from_device.rfind('/');
    return fmt::format("You (on {})",
                       slash == std::string_view::npos ? from_device : from_device.substr(slash + 1));
}

// The periodic step: sends unsent preferences, and lets roster_rule decide for each active
// conversation whether its settings have to be announced. It reports no events.
std::vector<UiEvent> Inner::ws_step() {
    // The ids are gathered first, so the loop that sends does not run over conversations while
    // calls inside it may change it.
    std::vector<std::string> candidates;
    for (const auto& [id, c] : conversations) {
        if (!c.active) continue;
        // Without a stamped field announce_payload would have nothing to send, so the conversation
        // is left out.
        if (std::any_of(workspace::kMetaFields.begin(), workspace::kMetaFields.end(),
                        [&](std::string_view f) { return c.meta_ts.count(std::string(f)) > 0; }))
            candidates.push_back(id);
    }
    bool changed = false;
    if (announce::prefs_unsent(*this)) {
        sync_ws_prefs();
        // Counts as a change only if the preferences really went out; otherwise they are still
        // unsent and the next round tries again.
        changed = !announce::prefs_unsent(*this);
    }
    for (const auto& id : candidates) {
        auto gid = group_id_of(id);
        if (!gid) continue;
        auto group = device.conversation(*gid);
        if (!group) continue;
        auto members = group->members();
        // Sorted before the digest is taken, so the same devices in another order do not look like
        // a new roster.
        std::sort(members.begin(), members.end());
        const auto done = sync::roster_rule(
            ws.meta_announced, id, workspace::devices_digest(members), members, api.device_id(),
            [&] { return announce_meta(id, *group); }, "settings announce", true, kMetaLog);
        if (done != sync::Roster::unchanged) changed = true;
    }
    // One save at the end covers all conversations, and a round without changes writes nothing.
    if (changed)
        if (auto s = save(); !s) wexa_base::log::warn(kMetaLog, "workspace: save: {}", s.error().to_string());
    return {};
}

}  // namespace wexa_client
