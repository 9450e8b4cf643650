// The outbox: queueing unsent messages, attempts on one item, the background task and the commands.
#include "wexa-client/src/records/messaging/outbox.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "wexa-base/src/log.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-client/src/messaging/not_sent.hpp"
#include "wexa-client/src/messaging/reach.hpp"
#include "wexa-client/src/net/poll_wake.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/messaging/send.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_client {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutbox = "wexa_client::outbox";
// Limits how much of a refused text the alert in outbox_send quotes, so the user can tell which
// message was lost.
constexpr std::size_t kLostTextChars = 40;

// The pointer leads into the vector, so it holds only while the lock is held and nothing is added
// or erased. Code that lets go of the lock must look the item up again by id and expect null, as
// it may have been discarded meanwhile.
outbox::OutboxItem* find_item(std::vector<outbox::OutboxItem>& list, std::string_view id) {
    for (auto& i : list)
        if (i.id == id) return &i;
    return nullptr;
}

// The error_code overload does not throw, and its result is dropped: a file that is already gone,
// as after the rename in outbox_attempt, is no failure.
void remove_file(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

namespace outbox {

// Decides whether a failed attempt is worth repeating. outbox_send gives up on what is false here,
// unless the conversation is out of step.
bool transient(const Error& e) {
    // A contact's key change waits for the user, and the text with it.
    if (e.is<Error::Network>() || e.is<Error::Conflict>() || e.is<Error::KeysChanged>()) return true;
    // Too many requests (429) and server errors pass with time; 507, insufficient storage, does
    // not count as such. The 501 that outbox_attempt returns without an uploader falls in the
    // range, so that upload stays queued.
    if (const auto* s = e.get<Error::Server>())
        return s->status == 429 || (s->status >= 500 && s->status <= 599 && s->status != 507);
    return false;
}

std::uint64_t now() {
    return wexa_proto::now();
}

// Doubles the wait with each try: 1 gives 30 s, 2 gives 60 s, 6 and above give 960 s, each cut to
// kMaxDelayS if that is lower. Capping the shift at 6 also keeps a large count from shifting past
// the width of the type.
std::uint64_t delay_s(std::uint32_t tries) {
    return std::min<std::uint64_t>(std::uint64_t{15} << std::min<std::uint32_t>(tries, 6), kMaxDelayS);
}

namespace {

// Whether anything is left to send.
bool make_due(const Client& client) {
    // One lock covers both the change of due times and the check, so the answer fits the list just
    // changed. Items marked as not sent do not count.
    Client::Guard inner = client.lock();
    due_now(inner->rich.outbox, now());
    return std::any_of(inner->rich.outbox.begin(), inner->rich.outbox.end(),
                       [](const auto& i) { return !not_sent(i); });
}

}  // namespace

// make_due has released the lock by the time outbox_kick takes it for itself.
void send_waiting(const Client& client) {
    if (make_due(client)) client.outbox_kick();
}

// Of an upload, just the name, type and size are copied; its key, digest and staged file name stay
// out of the view. A text item leaves those three fields at their defaults.
OutboxView view_of(const OutboxItem& item) {
    OutboxView v{item.id, item.conversation, item.created, item.tries, item.error, item.text, {}, {}, {}};
    if (item.upload) {
        v.name = item.upload->name;
        v.mime = item.upload->mime;
        v.size = item.upload->size;
    }
    return v;
}

}  // namespace outbox

// ---- the queue (the caller holds the lock)

namespace {

// Appends a text item and saves; a failed save takes it out again, so the "Retry" the front end then
// offers does not make a second copy.
Status push_text(Inner& inner, outbox::OutboxItem item, const Error& cause) {
    // Checked before anything is changed. Texts marked as not sent are still in the list and count
    // towards the limit.
    if (inner.rich.outbox.size() >= outbox::kMaxItems)
        return fail(Error::Refused{"too many unsent messages"});
    item.created = now_ms();
    // The send that failed with this cause counts as the first try, so the next failure raises the
    // count to 2 and waits delay_s(2).
    item.tries = 1;
    item.next_try = outbox::now() + outbox::kFirstRetryS;
    item.error = cause.to_string();
    // next_try is in seconds and the ring takes milliseconds. It is read here because the item is
    // moved away on the next line.
    net::PollWake::ring(inner.api.device_id(), item.next_try * 1000);
    inner.rich.outbox.push_back(std::move(item));
    if (auto saved = inner.save(); !saved) {
        // The caller's lock is still held, so the last item is the one just added.
        inner.rich.outbox.pop_back();
        return saved;
    }
    // Even a stored item is reported as an error: Queued tells the caller that the message is kept
    // but not yet sent.
    return fail(Error::Queued{cause.to_string()});
}

}  // namespace

// The caller's id stays with the item, and outbox_attempt hands it to compose on each attempt.
Status Inner::queue_text(std::string id, std::string conversation, std::string text,
                         std::optional<std::string> reply_to, const Error& cause) {
    outbox::OutboxItem item;
    item.id = std::move(id);
    item.conversation = std::move(conversation);
    item.text = std::move(text);
    item.reply_to = std::move(reply_to);
    return push_text(*this, std::move(item), cause);
}

// As queue_text, with the thread, mentions and request kept as well, so that outbox_attempt can
// put them back into the message.
Status Inner::queue_rich(std::string id, std::string conversation, std::string text,
                         std::optional<std::string> reply_to, outbox::OutRich extras, const Error& cause) {
    outbox::OutboxItem item;
    item.id = std::move(id);
    item.conversation = std::move(conversation);
    item.text = std::move(text);
    item.reply_to = std::move(reply_to);
    item.rich = std::move(extras);
    return push_text(*this, std::move(item), cause);
}

// Takes over the staged file: a full queue deletes it here, and later outbox_remove does. No
// attempt has been made yet, so there is no cause to record and the result is that of the save,
// not Queued.
Status Inner::queue_upload(std::string id, std::string conversation, std::optional<std::string> reply_to,
                           outbox::PendingUpload upload) {
    if (rich.outbox.size() >= outbox::kMaxItems) {
        remove_file(att_dir() / upload.tmp);
        return fail(Error::Refused{"too many unsent messages"});
    }
    outbox::OutboxItem item;
    item.id = std::move(id);
    item.conversation = std::move(conversation);
    item.created = now_ms();
    item.reply_to = std::move(reply_to);
    item.upload = std::move(upload);
    rich.outbox.push_back(std::move(item));
    return save();
}

// Leaves the saving to the caller. An item discarded while its attempt ran is not found and is
// left alone.
void Inner::outbox_failed(std::string_view id, const Error& cause) {
    outbox::OutboxItem* item = find_item(rich.outbox, id);
    if (!item) return;
    // Stops at the maximum, since wrapping round to 0 would bring the shortest delay back.
    if (item->tries < std::numeric_limits<std::uint32_t>::max()) ++item->tries;
    item->next_try = outbox::now() + outbox::delay_s(item->tries);
    item->error = cause.to_string();
    // A round runs when it falls due, whatever the poll waiting meanwhile.
    net::PollWake::ring(api.device_id(), item->next_try * 1000);
}

// Also deletes the staged file of an upload, if it is still there. The caller saves.
std::optional<outbox::OutboxItem> Inner::outbox_remove(std::string_view id) {
    auto it = std::find_if(rich.outbox.begin(), rich.outbox.end(), [&](const auto& i) { return i.id == id; });
    if (it == rich.outbox.end()) return std::nullopt;
    outbox::OutboxItem item = std::move(*it);
    rich.outbox.erase(it);
    if (item.upload) remove_file(att_dir() / item.upload->tmp);
    return item;
}

// ---- attempts (the caller does not hold the lock)

Result<Message> Client::outbox_attempt(outbox::OutboxItem item, const outbox::Progress& progress) const {
    // Works on its own copy of the item, so the lock is free during the upload and is taken just
    // to read or record state. An upload goes through stages that a later attempt can resume:
    // upload the blob, save its id, rename the file, compose the message.
    if (item.upload) {
        outbox::PendingUpload& up = *item.upload;
        fs::path dir;
        outbox::BlobUploader uploader;
        {
            Guard inner = lock();
            dir = inner->att_dir();
            uploader = inner->blob_uploader;
        }
        fs::path staged = dir / up.tmp;
        std::error_code ec;
        // symlink_status looks at the name itself and does not follow a link.
        bool present = fs::exists(fs::symlink_status(staged, ec));
        if (!up.blob) {
            if (!present) return fail(Error::Refused{"the encrypted file for this upload is gone"});
            if (!uploader)
                return fail(Error::Server{501, "attachment upload is not available in this build"});
            // Runs without the lock, on the copy of the uploader taken above, so other calls need
            // not wait for a long transfer.
            WEXA_TRY(auto blob, uploader(outbox::BlobUpload{staged, up.digest, up.ct,
                                                            attachments::blob_ttl(up.ttl), progress}));
            // The id becomes a file name in the attachment directory.
            if (!attachments::valid_blob_id(blob.first))
                return fail(Error::Protocol{"the server named the uploaded file with a bad blob id"});
            // Saved before the message is composed: if a later step fails, the next attempt finds
            // the blob set and does not upload again. The stored item may be gone by now, hence
            // the check for null.
            up.blob = blob;
            Guard inner = lock();
            if (auto* stored = find_item(inner->rich.outbox, item.id)) stored->upload = up;
            WEXA_TRY_VOID(inner->save());
        } else if (!attachments::valid_blob_id(up.blob->first)) {
            // An id read back from the stored item is checked too, because it is about to be
            // joined to the directory path.
            return fail(Error::Protocol{"the server named the uploaded file with a bad blob id"});
        }
        if (present) {
            // Moves the encrypted file to the name it is cached under. After a retry the staged
            // name may already be gone, and this step is then skipped.
            fs::rename(staged, dir / up.blob->first, ec);
            if (ec) return fail(Error::Storage{ec.message()});
            att_cache_put(dir / up.blob->first, up.blob->first, up.digest);
        }
        attachments::Attachment att;
        att.id = up.blob->first;
        att.expires = up.blob->second;
        att.downloaded = true;
        att.owner = true;
        att.key = up.key;
        att.digest = up.digest;
        att.name = up.name;
        att.mime = up.mime;
        att.size = up.size;
        att.ct = up.ct;
        att.thumb = up.thumb;
        att.w = up.w;
        att.h = up.h;
        att.dur = up.dur;
        att.caption = up.caption;
        att.note = up.note;
        att.wave = up.wave;
        Guard inner = lock();
        rich::Extras extras;
        if (item.reply_to) extras.reply = inner->reply_ref(item.conversation, *item.reply_to);
        extras.forwarded = up.forwarded;
        extras.id = item.id;
        // Built before the next line moves the attachment away.
        std::string body = attachments::fallback_body(att);
        extras.att = std::move(att);
        return inner->compose(item.conversation, device_id(), std::move(body), std::move(extras));
    }
    if (item.text) {
        Guard inner = lock();
        rich::Extras extras;
        if (item.reply_to) extras.reply = inner->reply_ref(item.conversation, *item.reply_to);
        if (item.rich) {
            extras.thread = item.rich->thread;
            extras.mentions = item.rich->mentions;
            extras.request = item.rich->request;
        }
        extras.id = item.id;
        return inner->compose(item.conversation, device_id(), *item.text, std::move(extras));
    }
    // An item with neither upload nor text. NotFound is not transient, so outbox_send removes it
    // unless its conversation is out of step.
    return fail(Error::NotFound{});
}

// Claims the item under the lock, attempts it without the lock, then records the outcome under the
// lock again. Queued means the item stays for a later try or is already being sent.
Result<Message> Client::outbox_send(std::string_view id, const outbox::Progress& progress) const {
    outbox::OutboxItem item;
    {
        Guard inner = lock();
        outbox::OutboxItem* found = find_item(inner->rich.outbox, id);
        if (!found) return fail(Error::NotFound{});
        // A text given up on is not tried again; the caller gets the recorded reason.
        if (outbox::not_sent(*found)) return fail(Error::Refused{found->error});
        // Another attempt on this item is under way; its outcome is recorded there.
        if (!inner->outbox_in_flight.insert(found->id).second)
            return fail(Error::Queued{"this message is being sent"});
        // A copy, because the pointer may dangle once the lock is released.
        item = *found;
    }
    Result<Message> outcome = outbox_attempt(item, progress);

    Guard inner = lock();
    // The claim ends under the same lock that records the outcome, so no other attempt can slip in
    // between.
    inner->outbox_in_flight.erase(item.id);
    Result<Message> result = outcome;
    if (outcome) {
        inner->outbox_remove(item.id);
    } else if (outbox::transient(outcome.error()) || inner->out_of_step(item.conversation)) {
        // A conversation out of step holds what waits for it until it is back (back_in_step).
        inner->outbox_failed(item.id, outcome.error());
        result = fail(Error::Queued{outcome.error().to_string()});
    } else {
        // Refused for good: a text stays, as not sent, until the user copies or deletes it; an upload
        // has nothing left to show.
        outbox::OutboxItem* stored = find_item(inner->rich.outbox, item.id);
        // Looked up again, as the user may have discarded it during the attempt.
        if (stored && stored->text && !stored->upload) {
            stored->error = outcome.error().to_string();
            stored->next_try = outbox::kNotSent;
        } else {
            inner->outbox_remove(item.id);
        }
        // Taken from the local copy, since the stored item may just have been removed.
        std::string start = item.text ? std::string(workspace::first_chars(*item.text, kLostTextChars))
                                      : (item.upload ? item.upload->name : std::string());
        wexa_base::log::warn(kOutbox, "outbox: message not sent: {}", outcome.error().to_string());
        inner->pending_events.push_back(UiEvent{UiEvent::Alert{
            item.conversation, std::nullopt,
            fmt::format("A queued message could not be sent ({}): {}", outcome.error(), start)}});
    }
    // Covers whichever branch ran. A failed save replaces the outcome, even that of a sent
    // message.
    if (auto saved = inner->save(); !saved) return fail(saved.error());
    return result;
}

// Expects outbox_running to be set by whoever starts it, as outbox_kick and outbox_retry do. The
// list is scanned afresh from the front after each send, because it can change while the lock is
// free.
void Client::outbox_run() const {
    const outbox::Progress none = [](std::uint64_t, std::uint64_t) {};
    for (;;) {
        std::optional<std::string> due;
        {
            Guard inner = lock();
            // One chain per conversation, in the order written: an item waits behind an earlier one
            // of its conversation that is not due or under way, so texts never overtake each other.
            std::set<std::string> behind;
            const std::uint64_t now = outbox::now();
            // With A1 due in 30 s, then B1 and A2 both due, A1 holds back conversation A and B1 is
            // picked; A2 waits for A1. A text marked as not sent holds nothing back.
            for (const auto& i : inner->rich.outbox) {
                if (outbox::not_sent(i) || behind.contains(i.conversation)) continue;
                if (i.next_try <= now && !inner->outbox_in_flight.contains(i.id)) {
                    due = i.id;
                    break;
                }
                behind.insert(i.conversation);
            }
        }
        if (!due) break;
        auto r = outbox_send(*due, none);
        // Queued ends the run even if other conversations have items due; those wait for the next
        // start. After other errors the loop goes on.
        if (!r && r.error().is<Error::Queued>()) break;
    }
    outbox_task_ended();
    reach::kick(*this);
}

void Client::outbox_kick() const {
    {
        Guard inner = lock();
        std::uint64_t now = outbox::now();
        bool any = std::any_of(inner->rich.outbox.begin(), inner->rich.outbox.end(),
                               [&](const auto& i) { return i.next_try <= now; });
        if (!any) return;
    }
    // exchange returns the old value, so only the caller that turns it from false to true starts a
    // run.
    if (outbox_running().exchange(true)) return;
    // The job holds its own copy of the client, so it does not depend on this object outliving it.
    Client self = *this;
    wexa_base::rt::jobs().submit([self] { self.outbox_run(); });
}

// ---- the commands

std::vector<outbox::OutboxView> Client::outbox_list() const {
    Guard inner = lock();
    std::vector<outbox::OutboxView> out;
    out.reserve(inner->rich.outbox.size());
    for (const auto& i : inner->rich.outbox) out.push_back(outbox::view_of(i));
    return out;
}

// Tries at once, whatever next_try says. True means sent, false that the message is still queued
// or already being sent.
Result<bool> Client::outbox_retry(std::string_view id) const {
    auto r = outbox_send(id, [](std::uint64_t, std::uint64_t) {});
    reach::kick(*this);
    if (r) {
        // The home is back: what else waits goes before the answer, so the list read next is current.
        if (outbox::make_due(*this) && !outbox_running().exchange(true)) outbox_run();
        return true;
    }
    if (r.error().is<Error::Queued>()) return false;
    return fail(r.error());
}

// An unknown id is no error. An attempt already under way is not stopped, as it works on its own
// copy.
Status Client::outbox_discard(std::string_view id) const {
    Guard inner = lock();
    inner->outbox_remove(id);
    return inner->save();
}

}  // namespace wexa_client
