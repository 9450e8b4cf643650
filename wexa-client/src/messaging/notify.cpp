/*
 * Decides whether an incoming message raises a notification, for what reason and how loudly, and
 * whether a task request may be answered on this device. notify_decision is a chain of checks in
 * which the first one that settles the matter wins, so their order is the policy. It takes the
 * time and the minute of the day as arguments and reads no clock itself. Inner::decorate writes
 * request_blocked from grant_state, and notify_decision reads that field, so a message has to be
 * decorated before it is judged.
 */
#include "wexa-client/src/records/messaging/notify.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/identity.hpp"
#include "wexa-proto/src/utf8.hpp"

namespace wexa_client::notify {

namespace {

namespace utf8 = wexa_proto::utf8;
using workspace::ConvKind;
using workspace::NotifyLevel;
using workspace::PersonNotify;

// Code points after full lower-casing, the mapping the stored keywords were cleaned with; a malformed
// byte becomes U+FFFD, which matches nothing a keyword can hold.
std::u32string lower(std::string_view text) {
    const std::string lowered = utf8::lower(text);
    std::u32string out;
    out.reserve(lowered.size());
    // The loop has no step of its own: utf8::next moves i on, and must do so for a malformed byte
    // too.
    for (std::size_t i = 0; i < lowered.size();) {
        auto cp = utf8::next(lowered, i);
        out.push_back(cp ? *cp : 0xFFFD);
    }
    return out;
}

bool word_char(char32_t c) {
    // The underscore counts as part of a word, so the keyword build is not found in build_id.
    // u_isalnum covers letters and digits of other scripts as well.
    return c == U'_' || u_isalnum(static_cast<UChar32>(c));
}

std::string sender_of(const Message& m) {
    auto a = wexa_proto::account_of(m.from);
    return a ? std::move(a).value() : std::string();
}

// The start is included and the end is not; equal ends mean no quiet time, not a whole day. A
// window over midnight such as 1320 to 420 (22:00 to 07:00) takes the last line: 1380 and 300 are
// inside, 720 is not.
bool in_dnd(const workspace::Dnd& d, std::uint32_t minute) {
    if (d.start_min == d.end_min) return false;
    if (d.start_min < d.end_min) return d.start_min <= minute && minute < d.end_min;
    return minute >= d.start_min || minute < d.end_min;
}

}  // namespace

bool keyword_hit(const std::vector<std::string>& keywords, std::string_view body) {
    if (keywords.empty()) return false;
    const std::u32string text = lower(body);
    for (const auto& k : keywords) {
        const std::u32string key = lower(workspace::trim(k));
        // An empty key would be found at each position, so a blank keyword is skipped.
        if (key.empty()) continue;
        // A hit inside a longer word does not end the search. For cat in "concat cat" the hit at 3
        // follows a letter and is passed over, and the one at 7 counts.
        for (auto at = text.find(key); at != std::u32string::npos; at = text.find(key, at + 1)) {
            bool before = at > 0 && word_char(text[at - 1]);
            std::size_t end = at + key.size();
            bool after = end < text.size() && word_char(text[end]);
            if (!before && !after) return true;
        }
    }
    return false;
}

std::optional<Due> notify_decision(const workspace::WorkspacePrefs& prefs,
                                   const ConversationInfo& conversation, const Message& message,
                                   std::string_view me, std::uint64_t now_ms, std::uint32_t minute) {
    if (message.mine || message.system) return std::nullopt;
    const std::string sender = sender_of(message);
    if (sender == me) return std::nullopt;

    // Stands before the person rules, quiet hours and mute, so an open request from a system with
    // notify set gets through all of them. Other requests go on as ordinary messages.
    if (message.request && !message.request_blocked) {
        auto s = prefs.systems.find(sender);
        if (s != prefs.systems.end() && s->second.notify) return due(true, "request");
    }

    // The conversation's rule for a person beats the workspace's: always here wins over never
    // there. Only default_ or no entry falls through to the workspace.
    bool always = false;
    auto conv_person = conversation.prefs.people.find(sender);
    if (conv_person != conversation.prefs.people.end() && conv_person->second != PersonNotify::default_) {
        if (conv_person->second == PersonNotify::never) return std::nullopt;
        always = true;
    } else if (auto ws = prefs.people.find(sender); ws != prefs.people.end()) {
        if (ws->second == PersonNotify::never) return std::nullopt;
        always = ws->second == PersonNotify::always;
    }

    // Comes before the always rule, so quiet hours silence even such a person unless they are
    // listed as an exception. An exception only lifts the quiet hours; the checks below still
    // apply.
    if (prefs.dnd && in_dnd(*prefs.dnd, minute)) {
        const auto& except = prefs.dnd->except;
        if (std::find(except.begin(), except.end(), sender) == except.end()) return std::nullopt;
    }
    if (always) return due(true, "person");
    // A mute also silences mentions and keywords. It is over once now_ms reaches mute_until.
    if (conversation.prefs.mute_until && *conversation.prefs.mute_until > now_ms) return std::nullopt;

    bool mention = false;
    for (const auto& m : message.mentions) mention = mention || m == "*" || m == me;
    const bool keyword = keyword_hit(prefs.keywords, message.body);

    const std::size_t members = conversation.members.size();
    NotifyLevel level = NotifyLevel::all;
    if (conversation.prefs.notify) {
        level = *conversation.prefs.notify;
    } else {
        switch (conversation.kind) {
            case ConvKind::direct:
                // Size can override the kind: a direct conversation of three or more, or a channel
                // of eight or fewer, uses the group default.
                level = members < 3 ? prefs.default_direct : prefs.default_group;
                break;
            case ConvKind::channel:
                level = members > 8 ? prefs.default_channel : prefs.default_group;
                break;
            case ConvKind::group:
            case ConvKind::team:
                level = prefs.default_group;
                break;
        }
    }

    // A hidden conversation set to all is treated like mentions only. With none it falls to the
    // next check and stays silent.
    if (level == NotifyLevel::all && conversation.prefs.hidden) {
        if (mention) return due(true, "mention");
        if (keyword) return due(true, "keyword");
        return std::nullopt;
    }
    if (level == NotifyLevel::none) return std::nullopt;
    if (mention) return due(true, "mention");
    if (keyword) return due(true, "keyword");
    if (level == NotifyLevel::mentions) return std::nullopt;
    // A plain message is loud only in a direct conversation of fewer than three members.
    return due(conversation.kind == ConvKind::direct && members < 3, "message");
}

std::uint32_t local_minute() {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    // Gives 0 to 1439, so 14:05 is 845. A failed conversion counts as midnight.
    if (localtime_r(&t, &local) == nullptr) return 0;
    return static_cast<std::uint32_t>(local.tm_hour * 60 + local.tm_min) % 1440;
}

std::string_view desktop_body(std::string_view reason) {
    // Fixed texts that show neither the sender nor the message.
    if (reason == "request") return "Task request";
    if (reason == "mention" || reason == "keyword") return "Mention";
    return "New message";
}

std::optional<std::string_view> desktop_sound(bool loud) {
    if (!loud) return std::nullopt;
    return "message-new-instant";
}

}  // namespace wexa_client::notify

namespace wexa_client {

notify::Grant Inner::grant_state(std::string_view account) const {
    using K = notify::Grant::Kind;
    const std::string a(account);
    if (!ws.prefs.systems.contains(a)) return {K::not_system, {}};
    auto c = contacts.find(a);
    if (c == contacts.end())
        return {K::refused,
                fmt::format("{} is not verified on this device: compare safety numbers to answer", a)};
    // Checked before verified, so changed keys refuse an answer even if the contact is still
    // marked as verified.
    if (c->second.blocked())
        return {K::refused,
                fmt::format("{}'s keys changed: compare safety numbers and verify them again to answer", a)};
    if (c->second.verified) return {K::allowed, {}};
    return {K::refused,
            fmt::format("{} is not verified on this device: compare safety numbers to answer", a)};
}

// Works the state out afresh on each call, so a block set earlier is cleared once the sender is
// allowed.
void Inner::decorate(Message& m) const {
    if (m.mine || !m.request) return;
    auto a = wexa_proto::account_of(m.from);
    const std::string sender = a ? std::move(a).value() : std::string();
    auto g = grant_state(sender);
    switch (g.kind) {
        case notify::Grant::Kind::not_system:
            m.request_blocked = fmt::format("{} is not an allowed system", sender);
            break;
        case notify::Grant::Kind::refused:
            m.request_blocked = std::move(g.reason);
            break;
        case notify::Grant::Kind::allowed:
            m.request_blocked.reset();
            break;
    }
}

}  // namespace wexa_client
