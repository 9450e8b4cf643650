// The composer of every message of the user's own, and the rich send with mentions, user groups,
// threads and task requests.
#include <algorithm>

#include <fmt/format.h>

#include "wexa-base/src/log.hpp"
#include "wexa-client/src/messaging/in_flight.hpp"
#include "wexa-client/src/messaging/not_sent.hpp"
#include "wexa-client/src/messaging/reach.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/messaging/send.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/held_group.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/accounts.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/identity.hpp"

namespace wexa_client {

namespace {

// Sends the user's own messages and sends them again to devices that join a group later. The
// Client methods check the input, take the lock and hand the text with its extras to
// Inner::compose, which checks the conversation, renews an old key, sends, and only then stores
// the message. A transient failure puts the text in the outbox under the id compose was given, so
// a retry counts as the same message. The accounts that compose records in undelivered are what
// resend_undelivered works from. Key renewal runs from compose and from an idle round, both going
// by last_refresh.
constexpr std::string_view kRichSendLog = "wexa_client::rich";

// The text payload of an own message, as its receivers store it.
wexa_base::Bytes text_payload(const Message& m) {
    payload::Text t;
    t.id = m.id;
    t.ts = m.ts;
    t.body = m.body;
    t.ttl = m.ttl;
    t.reply = m.reply;
    // The attachment passes through wire because the local flags describe this device's copy and
    // must not travel.
    if (m.att) t.att = attachments::wire(*m.att);
    t.fwd = m.forwarded;
    t.thread = m.thread;
    t.mentions = m.mentions;
    t.request = m.request;
    return write_payload(Payload{std::move(t)});
}

}  // namespace

// The recipients are read before the refresh, and the commit goes to each member device but this
// one. Failure is only logged, so callers carry on without learning of it.
void Inner::commit_refresh(std::string_view conversation, wexa_core::Conversation& group) {
    std::vector<std::string> to = recipients(group);
    auto commit = group.refresh(device);
    Status sent = commit ? sequenced_commit(group, conversation, *commit, std::move(to))
                         : Status(fail(Error(commit.error())));
    if (!sent) {
        wexa_base::log::warn(kRichSendLog, "key refresh deferred: {}", sent.error().to_string());
        return;
    }
    // last_refresh moves only after the commit was sent. After a failure it keeps its old value,
    // so the group still counts as due.
    if (auto it = conversations.find(std::string(conversation)); it != conversations.end())
        it->second.last_refresh = wexa_proto::now();
}

void Inner::renew_idle_leaves() {
    // A week per group: in a group of the most members allowed, one commit a member a week.
    constexpr std::size_t kPerRound = 2;
    constexpr std::uint64_t kRetryS = 3600;
    const std::uint64_t now_s = wexa_proto::now();
    std::vector<std::pair<std::uint64_t, std::string>> due;
    for (const auto& [id, c] : conversations) {
        // The first comparison keeps the unsigned subtraction from wrapping when the clock stands
        // behind last_refresh. With last_refresh at 1,000,000 a group is not yet due at 1,604,800
        // and is due at 1,604,801.
        if (!c.active || c.out_of_step || now_s <= c.last_refresh ||
            now_s - c.last_refresh <= rich::kRefreshAfterS)
            continue;
        // A group tried less than an hour ago waits. If the clock was set back before the recorded
        // try, the entry is ignored, so a wrong clock cannot hold a renewal off for long.
        if (auto tried = renewal_tried.find(id);
            tried != renewal_tried.end() && now_s >= tried->second && now_s - tried->second < kRetryS)
            continue;
        due.emplace_back(c.last_refresh, id);
    }
    // The pairs sort by last_refresh first, so the round keeps the groups whose keys are oldest.
    std::sort(due.begin(), due.end());
    if (due.size() > kPerRound) due.resize(kPerRound);
    for (const auto& [at, id] : due) {
        auto group = held_group(*this, id);
        if (!group || group->pending() || !group->active()) continue;
        // Noted before the attempt, so a failing commit is also held back for kRetryS and does not
        // repeat each round.
        renewal_tried[id] = now_s;
        commit_refresh(id, *group);
    }
}

// The order matters: the checks come before anything is sent, the key refresh before the
// encryption, and the message is stored only once send_app has succeeded. An error returned from
// here therefore means that this call added nothing to the conversation's messages.
Result<Message> Inner::compose(std::string_view conversation, std::string_view sender, std::string text,
                               rich::Extras extras) {
    WEXA_TRY_VOID(check_can_send(conversation));
    auto rec = conversations.find(std::string(conversation));
    if (rec == conversations.end()) return fail(Error::NotFound{});
    ConversationInfo info = rec->second;
    auto gid = group_id_of(conversation);
    if (!gid) return fail(Error::NotFound{});
    WEXA_TRY(wexa_core::Conversation group, device.conversation(*gid));

    // send_app makes this check again, but here it also stops the key refresh below from going out
    // to a group that will refuse the message.
    WEXA_TRY_VOID(refuse_blocked(group));

    std::uint64_t now_s = wexa_proto::now();
    // A clock behind last_refresh gives age 0 instead of a huge unsigned number, which would force
    // a refresh on each send.
    std::uint64_t age = now_s > info.last_refresh ? now_s - info.last_refresh : 0;
    if (age > rich::kRefreshAfterS) commit_refresh(conversation, group);

    Message m;
    // Callers that may queue the text pass their own id, so the queued copy and this attempt share
    // it.
    m.id = extras.id ? *extras.id : rand_hex(8);
    m.from = std::string(sender);
    m.body = std::move(text);
    m.ts = now_ms();
    // A resend of a queued text keeps the time it was queued with: an attempt that timed out may have
    // reached the home, and its receivers keep the copy they have. Its arrival here is that time too,
    // so it keeps its written place among the texts after it.
    for (const auto& queued : rich.outbox)
        if (queued.id == m.id && queued.text) m.ts = std::min(m.ts, queued.created);
    m.arrival = m.ts;
    m.mine = true;
    m.ttl = info.ttl;
    // Counted from m.ts, so a queued text that goes out late expires by the time it was written,
    // not by the time it was sent.
    m.expires_ms = rich::expiry_ms(m.ts, m.ttl);
    m.att = std::move(extras.att);
    m.reply = std::move(extras.reply);
    m.forwarded = extras.forwarded;
    m.thread = std::move(extras.thread);
    m.mentions = std::move(extras.mentions);
    m.request = std::move(extras.request);

    // Must exist before the send. A failed send returns on the next line, so land is reached only
    // for a message that was delivered to the home.
    outbox::InFlight flight(*this, conversation, m);
    WEXA_TRY_VOID(send_app(conversation, group, text_payload(m)));
    flight.land();
    // Sent is not reached: a member account without a device in the group gets none of it.
    m.undelivered = unreached(conversation, group, m.id);

    // send_app addressed each recipient, so the run of subset sends counted by send_subset, which
    // other devices may have missed, starts again from zero.
    rich.gaps.erase(std::string(conversation));
    if (m.att && m.att->owner && m.ttl) {
        // m.ts is in milliseconds and the timer in seconds: a ts of 1,700,000,000,500 with a ttl
        // of 3600 gives 1,700,003,600. If the call fails, the pair is kept in blob_expiries so the
        // deadline is not lost.
        std::uint64_t at = m.ts / 1000 + *m.ttl;
        if (!api.blob_expire(m.att->id, at)) rich.blob_expiries.emplace_back(m.att->id, at);
    }
    // A retry of a message already stored (an overlapping attempt) must not show it twice.
    if (!find_message(conversation, m.id)) {
        add_message(conversation, m);
        link_thread(conversation, m.id);
    }
    if (auto it = conversations.find(std::string(conversation)); it != conversations.end())
        it->second.last_ts = m.ts;
    // Delivered: the message is the result even when the disk refuses it; it reaches the disk with the
    // next successful save. The record synced before the send holds it queued (in_flight.hpp).
    if (auto saved = flight.covers() ? save_unsynced() : save(); !saved) {
        wexa_base::log::warn(kRichSendLog, "send: save: {}", saved.error().to_string());
        pending_events.push_back(UiEvent{UiEvent::Alert{
            std::string(conversation), std::nullopt,
            fmt::format("The message was sent but could not be saved on this device: {}", saved.error())}});
    }
    return m;
}

// Gives newly added devices the user's own texts that their accounts never received. Deleted,
// expired and system messages are passed over. Each text goes out with its first id and time,
// since text_payload reads the stored message.
void Inner::resend_undelivered(std::string_view conversation, const std::vector<std::string>& added) {
    if (added.empty()) return;
    auto list = messages.find(std::string(conversation));
    if (list == messages.end()) return;
    auto gid = group_id_of(conversation);
    if (!gid) return;
    auto group = device.conversation(*gid);
    if (!group || group->pending()) return;
    const std::uint64_t now = now_ms();
    for (std::size_t i = 0; i < list->second.size(); ++i) {
        Message& m = list->second[i];
        if (!m.mine || m.undelivered.empty() || m.system || m.deleted) continue;
        if (m.expires_ms && *m.expires_ms <= now) continue;
        // With undelivered {a, b} and added devices a1, a2 and c1, to becomes {a1, a2} and still
        // becomes {b}; c1 gets nothing because its account is not listed. This device is never a
        // target.
        std::vector<std::string> to, still;
        for (const auto& account : m.undelivered) {
            const std::size_t before = to.size();
            for (const auto& d : added)
                if (d != api.device_id() && wexa_proto::account_or_empty(d) == account) to.push_back(d);
            // No device was appended for this account, so it stays undelivered.
            if (to.size() == before) still.push_back(account);
        }
        if (to.empty()) continue;
        // The same id: a member that has the text already drops the copy.
        if (auto sent = send_subset(conversation, *group, to, text_payload(m)); !sent) {
            wexa_base::log::warn(kRichSendLog, "resend to a new device: {}", sent.error().to_string());
            continue;
        }
        // Shortened only after the send succeeded; a failed one keeps the full list for a later
        // call.
        m.undelivered = std::move(still);
        message_changed(conversation, i);
        // A copy is decorated for the event, so the stored message keeps its plain form.
        Message shown = m;
        decorate(shown);
        pending_events.push_back(UiEvent{UiEvent::Message{std::string(conversation), std::move(shown)}});
    }
}

// Treats all devices the account now has in each shared active group as newly added. The work is
// collected first, so no send happens while conversations is being walked.
void Inner::resend_to(const std::string& account) {
    std::vector<std::pair<std::string, std::vector<std::string>>> todo;
    for (const auto& [id, c] : conversations) {
        if (!c.active || std::find(c.members.begin(), c.members.end(), account) == c.members.end()) continue;
        auto gid = group_id_of(id);
        if (!gid) continue;
        auto group = device.conversation(*gid);
        if (!group) continue;
        std::vector<std::string> theirs;
        for (const auto& d : group->members())
            if (wexa_proto::account_or_empty(d) == account) theirs.push_back(d);
        if (!theirs.empty()) todo.emplace_back(id, std::move(theirs));
    }
    for (const auto& [id, theirs] : todo) resend_undelivered(id, theirs);
}

namespace {

bool blank(std::string_view text) {
    return workspace::trim(text).empty();
}

Status check_body(std::string_view body) {
    // The limit counts bytes of the untrimmed text, not characters: 16384 bytes pass and 16385 are
    // refused. Text that trims to nothing is refused at any length.
    if (blank(body) || body.size() > rich::kMaxBody)
        return fail(Error::Refused{fmt::format("messages are 1..{} bytes", rich::kMaxBody)});
    return {};
}

}  // namespace

Result<Message> Client::send_message(std::string_view conversation, std::string_view text,
                                     std::optional<std::string> reply_to) const {
    WEXA_TRY_VOID(check_body(text));
    // The lambda bounds the life of the lock: the guard is gone when it returns, so send_waiting
    // and kick below run without it.
    auto sent = [&]() -> Result<Message> {
        Guard inner = lock();
        rich::Extras extras;
        if (reply_to) extras.reply = inner->reply_ref(conversation, *reply_to);
        std::string id = rand_hex(8);
        extras.id = id;
        auto composed = inner->compose(conversation, device_id(), std::string(text), std::move(extras));
        // Only transient errors lead to the queue. A refusal or a changed key that is not
        // transient goes straight back to the caller.
        if (composed || !outbox::transient(composed.error())) return composed;
        WEXA_TRY_VOID(
            inner->queue_text(id, std::string(conversation), std::string(text), reply_to, composed.error()));
        return fail(Error::Queued{composed.error().to_string()});  // queue_text never succeeds
    }();
    // The home took it: what waits in the outbox goes now, not after its back-off.
    if (sent) outbox::send_waiting(*this);
    reach::kick(*this);
    return sent;
}

Result<Message> Client::send_text(std::string_view conversation, std::string_view text) const {
    return send_message(conversation, text, std::nullopt);
}

// Input is checked and cleaned first, then user groups are expanded, and the final body is
// measured before the lock is taken for the send. The lock is released between the expansion and
// the send.
Result<Message> Client::send_rich(std::string_view conversation, workspace::Outgoing out) const {
    if (out.mentions.size() > workspace::kMaxMentions)
        return fail(Error::Refused{fmt::format("at most {} mentions", workspace::kMaxMentions)});
    std::vector<std::string> mentions;
    for (const auto& entry : out.mentions) {
        auto clean = workspace::clean_mention(entry);
        if (!clean) return fail(Error::Refused{fmt::format("{} is not user@home or *", entry)});
        // Duplicates are compared in cleaned form, so two spellings that clean to the same mention
        // count once. The limit above applies to the raw list.
        if (std::find(mentions.begin(), mentions.end(), *clean) == mentions.end()) mentions.push_back(*clean);
    }
    if (out.request) {
        if (auto problem = out.request->problem()) return fail(Error::Refused{*problem});
    }
    // Handles are copied out because mentions grows while they are walked. The entry "@ops" gives
    // the handle "ops" and also stays in mentions itself.
    std::vector<std::string> handles;
    for (const auto& m : mentions)
        if (m.starts_with("@")) handles.push_back(m.substr(1));
    if (!handles.empty()) {
        Guard inner = lock();
        for (const auto& h : handles) {
            auto members = inner->user_group(conversation, h);
            if (!members) return fail(Error::Refused{fmt::format("there is no user group @{} here", h)});
            std::vector<std::string> fresh;
            for (const auto& a : *members)
                if (std::find(mentions.begin(), mentions.end(), a) == mentions.end() &&
                    std::find(fresh.begin(), fresh.end(), a) == fresh.end())
                    fresh.push_back(a);
            // A group is added whole or not at all. With 48 mentions, two new members make 50 and
            // are added; three would make 51, so none is, and only the group's own handle remains.
            if (mentions.size() + fresh.size() <= workspace::kMaxMentions)
                mentions.insert(mentions.end(), fresh.begin(), fresh.end());
        }
    }
    std::optional<workspace::TaskRequest> request;
    std::string body;
    if (out.request) {
        request = workspace::TaskRequest::sanitized(std::move(*out.request));
        body = request->fallback_body(out.text);
    } else {
        body = std::move(out.text);
    }
    // Checked on the final body, since a task request builds its own from the text.
    WEXA_TRY_VOID(check_body(body));

    auto sent = [&]() -> Result<Message> {
        Guard inner = lock();
        std::optional<std::string> thread;
        if (out.thread) {
            const Message* root = inner->find_message(conversation, *out.thread);
            if (!root) return fail(Error::NotFound{});
            if (root->system) return fail(Error::Refused{"system lines have no thread"});
            // Threads stay one level deep: if B already belongs to thread A, answering in B's
            // thread puts the message in A's.
            thread = root->thread ? *root->thread : *out.thread;
        }
        // An explicit reply wins; otherwise a thread message refers to its root.
        std::optional<std::string> target = out.reply_to ? out.reply_to : thread;
        rich::Extras extras;
        if (target) extras.reply = inner->reply_ref(conversation, *target);
        std::string id = rand_hex(8);
        extras.id = id;
        // Copied rather than moved, because queue_rich below needs the same values if compose
        // fails.
        extras.request = request;
        extras.mentions = mentions;
        extras.thread = thread;
        auto composed = inner->compose(conversation, device_id(), body, std::move(extras));
        if (composed || !outbox::transient(composed.error())) return composed;
        WEXA_TRY_VOID(inner->queue_rich(id, std::string(conversation), std::move(body), target,
                                        outbox::OutRich{thread, std::move(mentions), std::move(request)},
                                        composed.error()));
        return fail(Error::Queued{composed.error().to_string()});
    }();
    if (sent) outbox::send_waiting(*this);
    reach::kick(*this);
    return sent;
}

}  // namespace wexa_client
