// Sending a staged file as an attachment message, and forwarding stored messages.
#include <system_error>

#include <fmt/format.h>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-client/src/attachments/file.hpp"
#include "wexa-client/src/attachments/sanitize.hpp"
#include "wexa-client/src/records/attachments/attachments.hpp"
#include "wexa-client/src/records/attachments/image_mime.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/messaging/send.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_client {

namespace fs = std::filesystem;

namespace {

// One day in seconds: a stored upload is shared again only if it outlives this margin.
constexpr std::uint64_t kReuseMarginS = 86400;

// None means either an unknown conversation or one without a time limit. It reads shared state, so
// callers hold the client lock.
std::optional<std::uint64_t> ttl_of(const Inner& inner, std::string_view conversation) {
    auto it = inner.conversations.find(std::string(conversation));
    return it == inner.conversations.end() ? std::nullopt : it->second.ttl;
}

// The request a re-upload sends: the source record's description, its preview bytes when they decode.
attachments::NewAttachment request_of(const attachments::Attachment& a) {
    attachments::NewAttachment r{.name = a.name, .mime = a.mime, .size = a.size};
    r.caption = a.caption;
    r.note = a.note;
    r.w = a.w;
    r.h = a.h;
    r.dur = a.dur;
    if (a.thumb)
        if (auto b = wexa_base::unb64(*a.thumb)) r.thumb = std::move(*b);
    // A waveform that does not decode is left out and the note stays, since checked_note accepts a
    // voice note without one.
    if (a.wave)
        if (auto b = wexa_base::unb64(*a.wave)) r.wave = std::move(*b);
    return r;
}

}  // namespace

// The entry point for new files; forwarding calls the inner method itself to set the forwarded
// flag.
Result<Message> Client::send_attachment(std::string_view conversation,
                                        const attachments::NewAttachment& request,
                                        attachments::Reader& reader, std::optional<std::string> reply_to,
                                        const net::Progress& progress) const {
    return send_attachment_inner(conversation, request, reader, std::move(reply_to), progress, false);
}

Result<Message> Client::send_attachment_inner(std::string_view conversation,
                                              const attachments::NewAttachment& request,
                                              attachments::Reader& reader,
                                              std::optional<std::string> reply_to,
                                              const net::Progress& progress, bool forwarded) const {
    using namespace attachments;
    // The request is fully checked before any file is written. Shifting the limit right by 20
    // turns bytes into MiB for the message: 104857600 gives 100.
    if (request.size < 1 || request.size > kMaxSize)
        return fail(Error::Refused{fmt::format("attachments are 1 byte to {} MiB", kMaxSize >> 20)});
    // Receivers drop longer captions, so a longer one would reach nobody.
    if (request.caption && request.caption->size() > kMaxCaption)
        return fail(Error::Refused{fmt::format("captions are at most {} bytes", kMaxCaption)});
    WEXA_TRY(NewAttachment::Note note, request.checked_note());
    if (request.thumb && (request.thumb->size() > kMaxThumb || !image_mime(*request.thumb)))
        return fail(Error::Refused{"thumbnail too large or not an image"});

    // The lock is held just long enough to check the conversation and copy what is needed.
    // Encrypting up to 100 MiB then happens without it, so other calls are not held up.
    std::optional<std::uint64_t> ttl;
    fs::path dir;
    {
        Guard inner = lock();
        WEXA_TRY_VOID(inner->check_can_send(conversation));
        ttl = ttl_of(*inner, conversation);
        dir = inner->att_dir();
    }
    std::error_code ec;
    // A directory that already exists is no error here, so this also covers every send after the
    // first.
    fs::create_directories(dir, ec);
    if (ec) return fail(io(ec));
    // The random part keeps sends running at the same time from writing to one file. Only the bare
    // name goes into the queue entry, so it has to be joined with the attachment directory again.
    const std::string tmp = ".up-" + rand_hex(8);
    const fs::path path = dir / tmp;
    // The lambda limits the blocking scope to the encryption; it ends as soon as the result is
    // returned.
    auto enc = [&] {
        wexa_base::rt::BlockingScope busy;
        return encrypt_to_file(reader, request.size, path);
    }();
    if (!enc) {
        // Removes whatever was written before the failure. An error from the removal is ignored so
        // that the caller sees the encryption error.
        fs::remove(path, ec);
        return fail(enc.error());
    }

    outbox::PendingUpload up;
    up.tmp = tmp;
    up.key = wexa_base::b64(enc->key);
    up.digest = enc->digest;
    up.ct = enc->ct;
    up.name = sanitize_name(request.name);
    up.mime = sanitize_mime(request.mime);
    up.size = request.size;
    if (request.thumb) up.thumb = wexa_base::b64(*request.thumb);
    up.w = request.w;
    up.h = request.h;
    up.dur = request.dur;
    // A caption of nothing but white space is left out; any other is kept untrimmed.
    if (request.caption && !workspace::trim(*request.caption).empty()) up.caption = request.caption;
    up.forwarded = forwarded;
    // The time limit read under the first lock, so a change made during encryption does not affect
    // this message.
    up.ttl = ttl;
    up.note = note.note;
    up.wave = note.wave;
    const std::string id = rand_hex(8);
    {
        // The finished file and its description are queued under the lock, which is released
        // before the upload starts. From here the send is known by its outbox id alone.
        Guard inner = lock();
        WEXA_TRY_VOID(inner->queue_upload(id, std::string(conversation), std::move(reply_to), std::move(up)));
    }
    return outbox_send(id, progress);
}

Result<std::vector<std::pair<std::string, Message>>> Client::forward(std::string_view conversation,
                                                                     std::string_view id,
                                                                     const std::vector<std::string>& targets,
                                                                     const net::Progress& download,
                                                                     const net::Progress& upload) const {
    // The message and its time limit are copied under the lock, because the pointer from
    // find_message leads into shared state and must not be used after the lock is released. Each
    // target then takes one of three paths: plain text, sharing the existing upload, or encrypting
    // and uploading again. The first error ends the loop and is returned in place of the list,
    // even when earlier targets were already served.
    Message source;
    std::optional<std::uint64_t> source_ttl;
    {
        Guard inner = lock();
        const Message* m = inner->find_message(conversation, id);
        // A deleted message or a system line has nothing to send.
        if (!m || m->deleted || m->system) return fail(Error::NotFound{});
        source = *m;
        source_ttl = ttl_of(*inner, conversation);
    }
    std::vector<std::pair<std::string, Message>> sent;
    for (const auto& target : targets) {
        if (!source.att) {
            Guard inner = lock();
            rich::Extras extras;
            extras.forwarded = true;
            WEXA_TRY(Message m, inner->compose(target, device_id(), source.body, std::move(extras)));
            sent.emplace_back(target, std::move(m));
            continue;
        }
        std::optional<std::uint64_t> target_ttl;
        fs::path dir;
        {
            Guard inner = lock();
            // The upload path checks this again, but testing here avoids a download for a target
            // that cannot be sent to.
            WEXA_TRY_VOID(inner->check_can_send(target));
            target_ttl = ttl_of(*inner, target);
            dir = inner->att_dir();
        }
        // An existing upload is shared only when no time limit applies to the source conversation,
        // the message or the target, and it has more than a day left. With 90000 seconds left it
        // is shared; with 80000 it is uploaded again.
        const bool reuse = !source_ttl && !source.ttl && !target_ttl &&
                           source.att->expires > wexa_proto::now() + kReuseMarginS;
        if (reuse) {
            Guard inner = lock();
            rich::Extras extras;
            extras.att = attachments::wire(*source.att);
            extras.forwarded = true;
            // The body is built from extras.att, so it must be made before extras is moved into
            // compose.
            std::string body = attachments::fallback_body(*extras.att);
            WEXA_TRY(Message m, inner->compose(target, device_id(), std::move(body), std::move(extras)));
            sent.emplace_back(target, std::move(m));
            continue;
        }
        // The fetch comes first because the decryptor opens the local file named after the
        // attachment id.
        WEXA_TRY_VOID(fetch_attachment(conversation, id, download));
        WEXA_TRY(auto d, attachments::Decryptor::open(dir / source.att->id, *source.att));
        attachments::PlainReader reader(std::move(d));
        // The plaintext is read from the decryptor and encrypted again as a new upload, so this
        // target does not depend on the old one's expiry. The call takes the lock itself, which is
        // why no guard is held here. The reply reference is left empty, as it would point into
        // another conversation.
        WEXA_TRY(Message m,
                 send_attachment_inner(target, request_of(*source.att), reader, std::nullopt, upload, true));
        sent.emplace_back(target, std::move(m));
    }
    return sent;
}

}  // namespace wexa_client
