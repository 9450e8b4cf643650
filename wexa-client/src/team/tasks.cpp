// Systems' task requests answered here and on the other devices, and their task trees kept per
// conversation.
#include <algorithm>

#include <fmt/format.h>

#include "wexa-client/src/decorations/send.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/messaging/notify.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/team/task_tree.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/accounts.hpp"
#include "wexa-proto/src/error.hpp"
#include "wexa-proto/src/utf8.hpp"

namespace wexa_client {

namespace {

// Counted in characters by workspace::char_count where a received note is checked, not in bytes.
constexpr std::size_t kMaxTaskNote = 1000;
constexpr std::size_t kMaxReplyId = 64;
constexpr std::size_t kMaxReplyKey = 32;

// Checks the request id named by a received reply before any message is searched: 1 to 64 bytes of
// ASCII letters, digits, underscore or hyphen. An empty id fails.
bool reply_id_ok(std::string_view s) {
    return !s.empty() && s.size() <= kMaxReplyId && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    });
}

// Narrower than the id check: at most 32 bytes and no capitals, so "yes" passes while "Yes" does
// not.
bool reply_key_ok(std::string_view s) {
    return !s.empty() && s.size() <= kMaxReplyKey && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

bool is_member(const ConversationInfo& c, std::string_view account) {
    return std::find(c.members.begin(), c.members.end(), account) != c.members.end();
}

// The pointer leads into the stored list itself, so the caller can change the message, but it must
// be looked up again after anything that may alter that list. Searching with find keeps an unknown
// conversation from gaining an empty list.
Message* message_in(Messages& messages, std::string_view conversation, std::string_view id) {
    auto list = messages.find(std::string(conversation));
    if (list == messages.end()) return nullptr;
    auto m =
        std::find_if(list->second.begin(), list->second.end(), [&](const Message& x) { return x.id == id; });
    return m == list->second.end() ? nullptr : &*m;
}

}  // namespace

// Everything that can refuse the answer runs before the send, and the answer is recorded on the
// message only once the send has succeeded. A failed send therefore leaves the request open for
// another try.
Status Inner::answer_request(std::string_view conversation, std::string_view request, std::string_view key,
                             std::optional<std::string> note) {
    if (note) {
        std::string_view t = wexa_proto::utf8::trim(*note);
        // A note of nothing but white space becomes no note. The new string is built before the
        // assignment replaces the old one, so the view into the old text is still valid while it
        // is copied.
        note = t.empty() ? std::nullopt : std::optional<std::string>(t);
    }
    const Message* m = find_message(conversation, request);
    if (!m) return fail(Error::NotFound{});
    if (!m->request) return fail(Error::Refused{"that message is not a task request"});
    // A request sent from this account needs no grant. For others the sending account is taken
    // from the message, and both an account that is no system and a refused grant stop here, each
    // with its own error.
    if (!m->mine) {
        const std::string sender = wexa_proto::account_or_empty(m->from);
        auto g = grant_state(sender);
        if (g.kind == notify::Grant::Kind::not_system)
            return fail(Error::Security{fmt::format("{} is not an allowed system", sender)});
        if (g.kind == notify::Grant::Kind::refused) return fail(Error::Security{std::move(g.reason)});
    }
    if (m->answer)
        return fail(Error::Refused{fmt::format("this request was already answered ({})", m->answer->key)});
    const std::uint64_t now = now_ms();
    const workspace::TaskRequest& r = *m->request;
    // The expiry moment itself still counts: with an expiry of 1000 an answer at 1000 passes and
    // one at 1001 is refused.
    if (r.expires && now > *r.expires) return fail(Error::Refused{"this request has expired"});
    if (!r.accepts(key, note)) {
        if (key == "text" && r.free_text)
            return fail(Error::Refused{fmt::format("a typed answer is 1..{} characters", kMaxTaskNote)});
        return fail(
            Error::Refused{fmt::format("{} is not an answer to this request", wexa_proto::quoted_form(key))});
    }
    WEXA_TRY_VOID(check_can_send(conversation));
    const std::string id(request);
    // The note is copied here because the stored answer below still needs it. Reply and stored
    // answer share one time.
    payload::TaskReply reply{1, id, std::string(key), note, now};
    WEXA_TRY_VOID(rich::send_to_members(*this, conversation, Payload{std::move(reply)}));
    // The send saved and may have changed the list; the message is looked up again.
    Message* sent = message_in(messages, conversation, id);
    if (!sent) return fail(Error::NotFound{});
    sent->answer = workspace::TaskAnswer{api.device_id(), std::string(key), std::move(note), now};
    message_changed(conversation, *sent);
    return save();
}

// Handles an answer given on another device. The first acceptable answer is kept and later ones
// never replace it; input that is malformed, from a non-member or for an unknown request yields no
// event.
std::vector<UiEvent> Inner::on_task_reply(std::string_view conversation, std::string_view from,
                                          std::string_view account, std::string_view id, std::string_view key,
                                          const std::optional<std::string>& note, std::uint64_t ts) {
    auto c = conversations.find(std::string(conversation));
    if (c == conversations.end() || !is_member(c->second, account)) return {};
    if (!reply_id_ok(id) || !reply_key_ok(key)) return {};
    if (note && workspace::char_count(*note) > kMaxTaskNote) return {};
    // A time ahead of this clock is lowered to it, so an answer stamped 5000 that arrives at 4000
    // is kept as 4000.
    workspace::TaskAnswer answer{std::string(from), std::string(key), note, std::min(ts, now_ms())};
    Message* m = message_in(messages, conversation, id);
    if (!m || !m->request) return {};
    bool accepted = false;
    if (!m->answer) {
        const auto& r = *m->request;
        // Expiry is compared with the time of the answer, not of its arrival, so one given in time
        // but delivered late still counts.
        accepted = r.accepts(key, note) && (!r.expires || answer.ts <= *r.expires);
        if (accepted) {
            m->answer = answer;
            message_changed(conversation, *m);
        }
    } else if (*m->answer == answer) {
        return {};  // the same answer delivered again
    }
    // An answer that was not taken is reported too, with accepted false, and the message stays as
    // it was.
    return {
        UiEvent{UiEvent::Answer{std::string(conversation), std::string(id), std::move(answer), accepted}}};
}

// Takes a tree only from an allowed system that is also a member of the conversation. The new tree
// replaces the stored one whole; nothing is merged.
std::vector<UiEvent> Inner::on_task_tree(std::string_view conversation, std::string_view from,
                                         std::string_view account, std::uint64_t ts, std::string_view host,
                                         std::vector<tree::TreeTask> tasks) {
    if (grant_state(account).kind != notify::Grant::Kind::allowed) return {};
    const std::string id(conversation);
    auto c = conversations.find(id);
    if (c == conversations.end() || !is_member(c->second, account)) return {};
    const std::uint64_t now = now_ms();
    const std::uint64_t stamp = std::min(ts, now);
    // Only a strictly later stamp replaces the tree: with 100 stored, 90 and 100 are dropped and
    // 101 is taken. Capping the stamp at this clock first keeps one far-ahead tree from shutting
    // out those that follow.
    if (auto stored = ws.trees.find(id); stored != ws.trees.end() && stored->second.ts >= stamp) return {};
    ws.trees[id] = tree::TaskTree{stamp, tree::clean(host, 64), std::string(from),
                                  tree::sanitize_tree(std::move(tasks), now)};
    // The conversation record carries the same stamp as the tree, so the two must be set together.
    c->second.tree_ts = stamp;
    return {UiEvent{UiEvent::TaskTree{id}}};
}

// Repairs a copy against the present clock and leaves the stored tree untouched.
std::optional<tree::TaskTree> Inner::task_tree(std::string_view conversation) const {
    auto t = ws.trees.find(std::string(conversation));
    if (t == ws.trees.end()) return std::nullopt;
    tree::TaskTree copy = t->second;
    copy.tasks = tree::sanitize_tree(std::move(copy.tasks));
    return copy;
}

Status Client::answer_request(std::string_view conversation, std::string_view request, std::string_view key,
                              std::optional<std::string> note) const {
    // The temporary returned by lock() lives to the end of the full expression, so the lock covers
    // the whole call.
    return lock()->answer_request(conversation, request, key, std::move(note));
}

std::optional<tree::TaskTree> Client::task_tree(std::string_view conversation) const {
    return lock()->task_tree(conversation);
}

namespace tree {

std::vector<TreeTask> sanitize_tree(std::vector<TreeTask> tasks) {
    return sanitize_tree(std::move(tasks), now_ms());
}

}  // namespace tree

}  // namespace wexa_client
