// Replies, edits and deletions for everyone, and deleting a message here only.
#include "wexa-client/src/decorations/edits.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "wexa-client/src/decorations/blob_refs.hpp"
#include "wexa-client/src/decorations/send.hpp"
#include "wexa-client/src/records/attachments/attachments.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/messaging/send.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/accounts.hpp"

namespace wexa_client {

namespace rich {

std::string preview_of(const Message& m) {
    std::string source = m.body;
    if (m.att)
        source =
            m.att->caption && !m.att->caption->empty() ? *m.att->caption : attachments::fallback_body(*m.att);
    std::string out(workspace::first_chars(source, kPreviewChars));
    if (out.size() < source.size()) out += "\u2026";
    return out;
}

bool valid_message_id(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

}  // namespace rich

namespace {

// The pointer leads into the stored list, so it must be looked up again after anything that may
// move the messages. System lines are passed over and can therefore be neither edited nor deleted
// through it.
Message* first_text(Messages& messages, std::string_view conversation, std::string_view id) {
    auto list = messages.find(std::string(conversation));
    if (list == messages.end()) return nullptr;
    for (auto& m : list->second)
        if (m.id == id && !m.system) return &m;
    return nullptr;
}

Status check_edit_body(std::string_view body) {
    // Blankness is judged on the trimmed text, but the limit applies to the whole body as given,
    // in bytes rather than characters.
    if (workspace::trim(body).empty() || body.size() > rich::kMaxBody)
        return fail(Error::Refused{fmt::format("messages are 1..{} bytes", rich::kMaxBody)});
    return {};
}

}  // namespace

// The preview is a copy taken at this moment; requote refreshes it when the quoted message changes
// later.
std::optional<rich::ReplyRef> Inner::reply_ref(std::string_view conversation, std::string_view id) const {
    const Message* m = find_message(conversation, id);
    if (!m) return std::nullopt;
    return rich::ReplyRef{m->id, wexa_proto::account_or_empty(m->from), rich::preview_of(*m)};
}

// Each reply stores its own copy of the quote, so an edit or a deletion has to rewrite every reply
// that names the message. on_delete passes an empty preview to blank them.
void Inner::requote(std::string_view conversation, std::string_view id, const std::string& preview) {
    auto list = messages.find(std::string(conversation));
    if (list == messages.end()) return;
    for (auto& m : list->second) {
        if (!m.reply || m.reply->id != id) continue;
        m.reply->preview = preview;
        message_changed(conversation, m);
    }
}

std::vector<UiEvent> Inner::on_edit(std::string_view conversation, std::string_view account,
                                    std::string_view id, std::string_view body, std::uint64_t ts) {
    if (!rich::valid_message_id(id) || !check_edit_body(body)) return {};
    // A stamp from a clock running ahead is cut to the local time: 9000 received at 5000 counts as
    // 5000. Otherwise it would block every later edit until the clocks caught up.
    const std::uint64_t stamp = std::min(ts, now_ms());
    Message* m = first_text(messages, conversation, id);
    // Only the author's own edit counts. The test for an empty account matters because
    // account_or_empty may give an empty string for the sender, and two empty strings would
    // compare equal.
    if (!m || wexa_proto::account_or_empty(m->from) != account || account.empty()) return {};
    // A deleted message stays deleted, and edits may arrive in any order: after an edit stamped
    // 300, another with 300 is dropped and one with 301 is taken. An edit stamped before the
    // message itself is dropped as well.
    if (m->deleted || (m->edited && stamp <= *m->edited) || stamp < m->ts) return {};
    // The author lost the right to post in a governed channel: the edit is dropped like any post.
    if (auto gov = channel_gov(conversation); gov && !gov->second.can_post(conversation, account)) return {};
    m->body = std::string(body);
    m->edited = stamp;
    message_changed(conversation, *m);
    requote(conversation, id, workspace::short_preview(m->body));
    return {UiEvent{UiEvent::Edited{std::string(conversation), std::string(id)}}};
}

std::vector<UiEvent> Inner::on_delete(std::string_view conversation, std::string_view account,
                                      std::string_view id, std::uint64_t) {
    if (!rich::valid_message_id(id)) return {};
    Message* m = first_text(messages, conversation, id);
    if (!m || m->deleted) return {};
    const std::string author = wexa_proto::account_or_empty(m->from);
    // Authors may delete their own messages in any conversation. Anyone else needs to be an admin
    // of a governed channel: outside one the request is ignored, inside one a non-admin gets a
    // refusal and an admin's deletion is written to the audit.
    if (account != author) {
        auto gov = channel_gov(conversation);
        if (!gov) return {};
        if (!gov->second.channel_admin(conversation, account))
            return refusal(gov->first, conversation, account, "deleting someone else's message");
        audit(gov->first, conversation, account, "message_deleted",
              fmt::format("deleted a message by {}", author));
        m = first_text(messages, conversation, id);  // the audit row may not move messages, but be sure
        if (!m) return {};
    }
    // The attachment is moved out first because its id and owner flag are still needed for
    // release_blob after the message has let go of it.
    std::optional<attachments::Attachment> att = std::move(m->att);
    m->body.clear();
    m->att.reset();
    m->reactions.clear();
    m->request.reset();
    m->answer.reset();
    m->mentions.clear();
    m->mentions_me = false;
    // The message is not removed from the list; it stays as an emptied entry whose flag makes
    // on_edit and a repeated on_delete return early.
    m->deleted = true;
    if (account != author)
        m->deleted_by = std::string(account);
    else
        m->deleted_by.reset();
    message_changed(conversation, *m);
    requote(conversation, id, std::string());
    // This comes after att was reset, so the message no longer counts as a user of the blob, and
    // the blob survives only if something else still names it.
    if (att) rich::release_blob(*this, att->id, att->owner);
    return {UiEvent{UiEvent::Edited{std::string(conversation), std::string(id)}}};
}

Result<Message> Inner::edit_message(std::string_view conversation, std::string_view id,
                                    std::string_view text) {
    WEXA_TRY_VOID(check_edit_body(text));
    WEXA_TRY_VOID(check_can_send(conversation));
    const Message* m = find_message(conversation, id);
    if (!m) return fail(Error::NotFound{});
    const std::string me = my_account();
    if (m->system || me.empty() || wexa_proto::account_or_empty(m->from) != me)
        return fail(Error::Security{"only the author can edit a message"});
    if (m->deleted) return fail(Error::Refused{"that message was deleted"});
    // on_edit drops a stamp that is not above the last edit or is below the message's own time, so
    // the stamp is raised past both. With a clock at 100, a last edit at 150 and a message from
    // 120, it becomes 151.
    const std::uint64_t stamp = std::max({now_ms(), m->edited ? *m->edited + 1 : 1, m->ts});
    payload::MsgEdit p;
    p.id = std::string(id);
    p.body = std::string(text);
    p.ts = stamp;
    // Sending comes before the local change, so when it fails the stored text and stamp stay as
    // they were.
    WEXA_TRY_VOID(rich::send_to_members(*this, conversation, Payload{std::move(p)}));
    // Applied with the stamp as sent: capping it at a clock behind the stored `edited` would keep the
    // old text here while every receiver shows the new one.
    if (Message* own = first_text(messages, conversation, id); own && !own->deleted) {
        own->body = std::string(text);
        own->edited = stamp;
        message_changed(conversation, *own);
        requote(conversation, id, workspace::short_preview(own->body));
    }
    WEXA_TRY_VOID(save());
    const Message* after = find_message(conversation, id);
    if (!after) return fail(Error::NotFound{});
    // decorate works on a copy, so what it adds is not written into the stored message.
    Message out = *after;
    decorate(out);
    return out;
}

Status Inner::delete_message(std::string_view conversation, std::string_view id) {
    auto c = conversations.find(std::string(conversation));
    if (c == conversations.end()) return fail(Error::NotFound{});
    if (!c->second.active) return fail(Error::Refused{"you are no longer in this conversation"});
    if (c->second.archived)
        return fail(Error::Refused{"this conversation is archived (read-only); unarchive it to post"});
    const Message* m = find_message(conversation, id);
    if (!m) return fail(Error::NotFound{});
    if (m->system)
        return fail(
            Error::Refused{"system lines cannot be deleted for everyone (delete_local hides them here)"});
    // Deleting twice succeeds without sending anything again.
    if (m->deleted) return {};
    const std::string me = my_account();
    if (me.empty() || wexa_proto::account_or_empty(m->from) != me) {
        auto gov = channel_gov(conversation);
        // Without a governed channel gov is empty and the condition is false, so there only the
        // author can delete.
        WEXA_TRY_VOID(permit(gov && gov->second.channel_admin(conversation, me),
                             "only the author (or a channel or workspace admin, in a workspace channel) can "
                             "delete this message"));
    }
    payload::MsgDelete p;
    p.id = std::string(id);
    p.ts = now_ms();
    // The stamp is copied out here because p is moved into the payload on the next line.
    const std::uint64_t stamp = p.ts;
    // The members are told first, and then the same on_delete that handles received deletions is
    // applied here, so both sides clear the same fields.
    WEXA_TRY_VOID(rich::send_to_members(*this, conversation, Payload{std::move(p)}));
    (void)on_delete(conversation, me, id, stamp);
    return save();
}

Status Inner::delete_local(std::string_view conversation, std::string_view id) {
    std::optional<std::string> blob;
    if (auto list = messages.find(std::string(conversation)); list != messages.end()) {
        // The id is copied before the loop below, since m points into the list that is about to
        // lose the message.
        if (const Message* m = find_message(conversation, id); m && m->att) blob = m->att->id;
        // Going from the end down keeps the remaining indexes right, because an erase shifts only
        // the entries after it.
        for (std::size_t i = list->second.size(); i-- > 0;)
            if (list->second[i].id == id) erase_message(conversation, i);
    }
    // Only the cached file goes, and only when no other message or saved item needs it; unlike
    // release_blob, this queues no deletion on the server.
    if (blob && !rich::blob_in_use(*this, *blob)) rich::drop_cached_blob(*this, *blob);
    return save();
}

Result<Message> Client::edit_message(std::string_view conversation, std::string_view id,
                                     std::string_view text) const {
    // The body is checked before lock() is called, so a bad one is refused without waiting for the
    // lock. Inner checks it again for its other callers.
    WEXA_TRY_VOID(check_edit_body(text));
    return lock()->edit_message(conversation, id, text);
}

Status Client::delete_message(std::string_view conversation, std::string_view id) const {
    return lock()->delete_message(conversation, id);
}

Status Client::delete_local(std::string_view conversation, std::string_view id) const {
    return lock()->delete_local(conversation, id);
}

}  // namespace wexa_client
