/*
 * Moves attachment bytes between the page, files on disk and the client, and blanks the attachment
 * key in messages bound for the page. A picked file or pasted base64 becomes a Staged entry in a
 * Stage, and the page then quotes its token to preview, send or drop it. Stored attachments go the
 * other way: the client exports the plaintext through a sink into an open descriptor, for saving
 * or sharing. The Stage's mutex guards its map and each entry's own mutex guards its source, so a
 * lookup has ended before a slow read begins. attach_commands ties these helpers to the command
 * names.
 */
#include "app/src/messaging/rich.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "app/src/messaging/desktop_in.hpp"
#include "app/src/messaging/desktop_share.hpp"
#include "app/src/messaging/share.hpp"
#include "wexa-base/src/ascii.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/attachments/file.hpp"
#include "wexa-client/src/attachments/sanitize.hpp"
#include "wexa-client/src/records/attachments/image_mime.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-crypto/src/random.hpp"

namespace wexa_app_lib::rich {

namespace {

namespace fs = std::filesystem;
using commands::Answer;
using commands::Args;
using BodyResult = wexa_base::Result<Answer, std::string>;

// Shared by the scrub functions below. The attachment itself stays, with its key emptied, so the
// page can still tell that the message has one; a message without an attachment is left as it is.
void drop_key(wexa_client::Message& m) {
    if (m.att) m.att->key.clear();
}

// Reads errno, so it must run straight after the failing call: a close() or another library call
// in between may replace the value.
std::string os_text() {
    return std::error_code(errno, std::generic_category()).message();
}

struct Mime {
    std::string_view ext, type;
};
// Extensions are lower case and without the dot, because mime_for lowers the file name's extension
// and then compares for equality. Several extensions may share a type, as "mp4" and "m4v" do.
constexpr Mime kMimes[] = {
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"webm", "video/webm"},
    {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"weba", "audio/webm"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"json", "application/json"},
    {"doc", "application/msword"},
    {"xls", "application/vnd.ms-excel"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
};

// The common last step of stage_file and stage_bytes, so name and type are sanitized whichever way
// a file came in. The caller has already checked the size.
wexa_base::Result<StagedInfo, std::string> insert(Stage& stage, std::string_view name, std::string mime,
                                                  Source source, std::uint64_t size) {
    auto entry = std::make_unique<Staged>();
    entry->name = wexa_client::attachments::sanitize_name(name);
    entry->mime = wexa_client::attachments::sanitize_mime(mime);
    entry->source = std::move(source);
    entry->size = size;
    // Copied out of the entry before it is moved into the store; the token is filled in
    // afterwards, since the store creates it.
    StagedInfo info{"", entry->name, entry->mime, size};
    info.token = stage.insert(std::move(entry));
    return info;
}

}  // namespace

std::vector<wexa_client::Message> scrub_message(std::vector<wexa_client::Message> messages) {
    for (auto& m : messages) drop_key(m);
    return messages;
}

wexa_client::Message scrub_message(wexa_client::Message message) {
    drop_key(message);
    return message;
}

std::vector<wexa_client::UiEvent> scrub(std::vector<wexa_client::UiEvent> events) {
    for (auto& e : events) {
        // get_if gives null for the other event kinds, which pass unchanged. The pointer leads
        // into the vector's own element, so the key is cleared in place.
        if (auto* msg = std::get_if<wexa_client::UiEvent::Message>(&e.value)) drop_key(msg->message);
    }
    return events;
}

// The sole owner of the descriptor: copying is deleted, so it is closed once, when the last holder
// of the staged entry lets go.
FileSource::~FileSource() {
    if (fd >= 0) ::close(fd);
}

std::string Stage::insert(std::unique_ptr<Staged> entry) {
    // 16 random bytes give a token of 32 hex digits. It is made before the lock is taken, to keep
    // the locked part short.
    std::string token = wexa_base::hex(wexa_crypto::random(16));
    std::lock_guard l(mu_);
    // The check comes before the new entry is added: with 64 entries held the insert goes through
    // and leaves 65, and the next one finds 65 and clears them all. The store therefore never
    // holds more than 65, and tokens from before a clear answer kGone.
    if (entries_.size() > kMaxEntries) entries_.clear();
    entries_[token] = std::shared_ptr<Staged>(std::move(entry));
    return token;
}

// Hands out shared ownership: an entry removed or cleared while a read or a send is using it lives
// on until that caller is done. Only the lookup is under the store's lock.
wexa_base::Result<std::shared_ptr<Staged>, std::string> Stage::get(std::string_view token) const {
    std::lock_guard l(mu_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return wexa_base::fail(std::string(kGone));
    return it->second;
}

// An unknown token is ignored, so removing twice does no harm. The map's std::less<> lets find
// take the string_view without building a string.
void Stage::remove(std::string_view token) {
    std::lock_guard l(mu_);
    if (auto it = entries_.find(token); it != entries_.end()) entries_.erase(it);
}

// Built on the first call; the language makes that initialization safe when several threads arrive
// at once.
Stage& stage() {
    static Stage s;
    return s;
}

std::string mime_for(std::string_view name) {
    auto dot = name.rfind('.');
    // Only the part after the last dot counts: "Clip.old.M4V" gives "m4v" and so "video/mp4". A
    // name without a dot is looked up whole, so "PDF" gives "application/pdf", while "notes."
    // leaves an empty extension and falls through to the default.
    std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
    ext = wexa_base::ascii::lower(ext);
    for (const auto& m : kMimes)
        if (!ext.empty() && m.ext == ext) return std::string(m.type);
    return "application/octet-stream";
}

wexa_base::Result<wexa_base::Bytes, std::string> base64_decode(std::string_view text) {
    auto b = wexa_base::unb64(text);
    if (!b) return wexa_base::fail(std::string("bad data"));
    return std::move(*b);
}

wexa_base::Result<StagedInfo, std::string> stage_file(Stage& stage, int fd, std::string_view name,
                                                      std::string_view mime, std::uint64_t size) {
    // Takes the descriptor over before anything is checked, so the early returns below close it.
    // The caller must not close it after this call, whatever the result.
    auto file = std::make_unique<FileSource>(fd);
    if (size == 0) return wexa_base::fail(std::string("that file is empty"));
    // Exactly 104857600 bytes still pass. The shift by 20 turns bytes into MiB, so the text says
    // 100.
    if (size > kMaxStaged)
        return wexa_base::fail(fmt::format("that file is larger than the {} MiB limit", kMaxStaged >> 20));
    // The generic type says no more than a missing one, so both give way to what the extension
    // tells; any other stated type is kept.
    std::string type =
        mime.empty() || mime == "application/octet-stream" ? mime_for(name) : std::string(mime);
    return insert(stage, name, std::move(type), std::move(file), size);
}

// The length limit works out as (31457280 + 2) / 3 * 4 = 41943040 characters, which is what 30 MiB
// takes as base64: four characters for every three bytes. Unlike stage_file, a stated
// "application/octet-stream" is kept here and only an empty type is looked up by name.
wexa_base::Result<StagedInfo, std::string> stage_bytes(Stage& stage, std::string_view name,
                                                       std::string_view mime, std::string_view data) {
    // Too long to fit is refused before anything is decoded.
    if (data.size() > (kMaxPasted + 2) / 3 * 4) return wexa_base::fail(std::string(kPasteTooLarge));
    auto bytes = base64_decode(data);
    if (!bytes) return wexa_base::fail(std::move(bytes).error());
    if (bytes->empty()) return wexa_base::fail(std::string("that file is empty"));
    if (bytes->size() > kMaxPasted) return wexa_base::fail(std::string(kPasteTooLarge));
    std::string type = mime.empty() ? mime_for(name) : std::string(mime);
    // Read before the call below: its arguments include a move of the bytes, and the order in
    // which arguments are evaluated is not fixed.
    const std::uint64_t size = bytes->size();
    return insert(stage, name, std::move(type), std::move(*bytes), size);
}

wexa_base::Result<wexa_base::Bytes, std::string> staged_read(const Stage& stage, std::string_view token,
                                                             std::uint64_t offset, std::uint64_t len) {
    auto entry = stage.get(token);
    if (!entry) return wexa_base::fail(std::move(entry).error());
    // The shared pointer in `entry` keeps this reference valid to the end of the function, even if
    // the token is removed meanwhile.
    Staged& s = **entry;
    std::lock_guard l(s.mu);
    // Capped before the buffer is allocated, so the page's `len` cannot ask for more than kMaxRead
    // bytes of memory.
    const auto n = static_cast<std::size_t>(std::min(len, kMaxRead));
    if (const auto* bytes = std::get_if<wexa_base::Bytes>(&s.source)) {
        // Both ends are held to the buffer: with 10 bytes, offset 8 and len 5, start is 8 and end
        // is min(13, 10) = 10, giving two bytes. An offset past the end gives an empty result, not
        // an error.
        const std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(offset, bytes->size()));
        const std::size_t end = std::min(start + n, bytes->size());
        return wexa_base::Bytes(bytes->begin() + static_cast<std::ptrdiff_t>(start),
                                bytes->begin() + static_cast<std::ptrdiff_t>(end));
    }
    const int fd = std::get<std::unique_ptr<FileSource>>(s.source)->fd;
    // A larger offset would turn negative in the cast to off_t below.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return wexa_base::fail(std::string("preview unavailable"));
    wexa_base::Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
        // pread takes its own offset and leaves the descriptor's file position alone. That
        // position is shared with the duplicates reader_of makes, so a preview does not move it
        // under a sender.
        ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return wexa_base::fail(os_text());
        // End of file. It may come before n bytes, near the end or when the file has shrunk since
        // it was staged.
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    // Drops the unread tail, so the page receives just the bytes that were read; past the end of
    // the file that is an empty answer.
    out.resize(got);
    return out;
}

wexa_client::net::Progress progress(const App& app, std::string tag, std::string dir) {
    // The callback owns copies of the tag and direction and its own handle, so it may outlive the
    // caller's strings. Without an application handle it does nothing, and the transfer itself
    // goes on.
    return [app, tag = std::move(tag), dir = std::move(dir)](std::uint64_t done, std::uint64_t total) {
        if (app) app->emit_json(kTransferEvent, wexa_base::json::write(Transfer{tag, dir, done, total}));
    };
}

namespace {

template <class T>
BodyResult json_of(const T& value) {
    return Answer::of_json(wexa_base::json::write(value));
}

// A reader of its own over the staged entry, from its start.
wexa_base::Result<std::unique_ptr<wexa_client::attachments::Reader>, std::string> reader_of(Staged& s) {
    // Held only while the reader is made, not during the upload that follows, so staged_read can
    // serve previews of the same entry while it is being sent.
    std::lock_guard l(s.mu);
    if (const auto* bytes = std::get_if<wexa_base::Bytes>(&s.source))
        return std::unique_ptr<wexa_client::attachments::Reader>(
            std::make_unique<wexa_client::attachments::BytesReader>(*bytes));
    // The duplicate stays open when the entry is removed and its FileSource closes the original.
    // F_DUPFD_CLOEXEC also keeps it from being inherited by programs the process starts.
    int fd = ::fcntl(std::get<std::unique_ptr<FileSource>>(s.source)->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return wexa_base::fail(os_text());
    return std::unique_ptr<wexa_client::attachments::Reader>(
        std::make_unique<wexa_client::attachments::FileReader>(fd, 0));
}

// An absent or empty text is simply no value and leaves `bad` alone. The flag is only ever set,
// never reset, so one flag can gather the outcome of several calls.
std::optional<wexa_base::Bytes> decoded(const std::optional<std::string>& text, bool& bad) {
    if (!text || text->empty()) return std::nullopt;
    auto b = base64_decode(*text);
    if (!b) {
        bad = true;
        return std::nullopt;
    }
    return std::move(*b);
}

// The sink borrows the descriptor: the caller keeps it open while the sink is in use and closes it
// afterwards.
wexa_client::Client::Sink sink_of(int fd) {
    return [fd](wexa_base::ByteView b) -> wexa_client::Status {
        while (!b.empty()) {
            ssize_t n = ::write(fd, b.data(), b.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return wexa_base::fail(wexa_client::Error::Storage{os_text()});
            // write may take less than it was given: of 10 bytes it may accept 6, and the loop
            // then offers the remaining 4.
            b = b.subspan(static_cast<std::size_t>(n));
        }
        return {};
    };
}

// The whole plaintext into an open file; the bytes written.
wexa_base::Result<std::uint64_t, std::string> export_to(const wexa_client::Client& c, const std::string& conv,
                                                        const std::string& id, bool saved, int fd) {
    auto r = saved ? c.export_saved_attachment(id, sink_of(fd)) : c.export_attachment(conv, id, sink_of(fd));
    if (!r) return wexa_base::fail(e(r.error()));
    // Delayed write errors can surface here, so the export counts as done only after the flush.
    // save_copy relies on this: it renames over the chosen file only once the data has been
    // flushed.
    if (::fsync(fd) != 0) return wexa_base::fail(os_text());
    return *r;
}

// Saving never destroys the chosen file: the copy is written beside it and takes its name only
// when complete. The temporary name is short, so any name the directory takes works.
wexa_base::Result<std::uint64_t, std::string> save_copy(const wexa_client::Client& c, const std::string& conv,
                                                        const std::string& id, bool saved,
                                                        const fs::path& dest) {
    // In the destination's own directory because a rename cannot cross file systems.
    const fs::path tmp = dest.parent_path() / (".wexa-" + wexa_client::rand_hex(6) + ".part");
    // O_EXCL refuses a name that already exists instead of writing into another file. Mode 0666 is
    // narrowed by the umask, so the saved file gets the permissions the user's new files usually
    // have, unlike write_private's 0600.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return wexa_base::fail(os_text());
    auto r = export_to(c, conv, id, saved, fd);
    ::close(fd);
    std::error_code ec;
    // On POSIX the rename replaces an existing file in one step: other programs see either the old
    // content or the complete new one.
    if (r) fs::rename(tmp, dest, ec);
    if (!r || ec) {
        fs::remove(tmp, ec);
        if (r) return wexa_base::fail(ec.message());
    }
    return r;
}

// The message's or saved item's attachment in the cache, downloaded when missing.
wexa_base::Status cached(const wexa_client::Client& c, const App& app, const std::string& conv,
                         const std::string& id, bool saved) {
    // An empty conversation names the saved item.
    auto got = c.fetch_attachment(saved ? "" : conv, id, progress(app, "dl-" + id, "down"));
    if (!got) return wexa_base::fail(e(got.error()));
    return {};
}

// A copy only this user may read.
wexa_base::Result<std::uint64_t, std::string> write_private(const wexa_client::Client& c,
                                                            const std::string& conv, const std::string& id,
                                                            bool saved, const fs::path& dest) {
    // Mode 0600 takes effect only when the file is created, which holds here because path_for
    // gives a new path in a fresh directory. The file is written in place, so a failed export can
    // leave a partial one; attachment_share removes it with its directory.
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return wexa_base::fail(os_text());
    auto r = export_to(c, conv, id, saved, fd);
    ::close(fd);
    return r;
}

}  // namespace

void attach_commands(commands::Dispatcher& d, AppState& state, App app, Stage& stage) {
    // The handlers keep plain pointers to the state and the stage, so both must outlive the
    // dispatcher's use of them; the application handle is captured by value.
    AppState* st = &state;
    Stage* sg = &stage;
    d.attach("attachment_stage_bytes", [sg](const Args& a) -> BodyResult {
        auto info = stage_bytes(*sg, a.text("name"), a.text("mime"), a.text("data"));
        if (!info) return wexa_base::fail(std::move(info).error());
        return json_of(*info);
    });
    // Larger files take several calls with a growing offset: 10 MiB arrives as 4, 4 and 2 MiB. The
    // answer is raw bytes, not JSON.
    d.attach("attachment_staged_read", [sg](const Args& a) -> BodyResult {
        auto bytes = staged_read(*sg, a.text("token"), a.u64("offset"), a.u64("len"));
        if (!bytes) return wexa_base::fail(std::move(bytes).error());
        return Answer::of_raw(std::move(*bytes));
    });
    // Answers null for an unknown token too, so the page may drop a file that was already sent or
    // cleared away.
    d.attach("attachment_unstage", [sg](const Args& a) -> BodyResult {
        sg->remove(a.text("token"));
        return Answer::null();
    });
    d.attach("attachment_fetch", [st, app](const Args& a) -> BodyResult {
        auto c = client(*st);
        if (!c) return wexa_base::fail(std::move(c).error());
        // An empty conversation names the saved item.
        auto r = c->fetch_attachment(a.boolean("saved") ? "" : a.text("conversation"), a.text("id"),
                                     progress(app, "dl-" + a.text("id"), "down"));
        if (!r) return wexa_base::fail(e(r.error()));
        return Answer::null();
    });
    d.attach("attachment_read", [st](const Args& a) -> BodyResult {
        auto c = client(*st);
        if (!c) return wexa_base::fail(std::move(c).error());
        // The length is capped here as in staged_read, so one answer carries at most kMaxRead
        // bytes.
        auto r = c->read_attachment(a.text("conversation"), a.text("id"), a.u64("offset"),
                                    std::min(a.u64("len"), kMaxRead));
        if (!r) return wexa_base::fail(e(r.error()));
        return Answer::of_raw(std::move(*r));
    });
    d.attach("attachment_send", [st, app, sg](const Args& a) -> BodyResult {
        auto c = client(*st);
        if (!c) return wexa_base::fail(std::move(c).error());
        const std::string token = a.text("token");
        auto entry = sg->get(token);
        if (!entry) return wexa_base::fail(std::move(entry).error());
        // `entry` stays in scope for the whole send, so the staged file outlives an unstage or a
        // clear of the store that happens during the upload.
        auto reader = reader_of(**entry);
        if (!reader) return wexa_base::fail(std::move(reader).error());
        bool bad = false;
        wexa_client::attachments::NewAttachment req{
            .name = (*entry)->name, .mime = (*entry)->mime, .size = (*entry)->size};
        // Both fields are decoded before the flag is looked at; a malformed one stops the command
        // before anything is sent, instead of sending the file without it.
        req.thumb = decoded(a.opt_text("thumb"), bad);
        req.wave = decoded(a.opt_text("wave"), bad);
        if (bad) return wexa_base::fail(std::string("bad data"));
        req.caption = a.opt_text("caption");
        if (auto w = a.opt_u64("w")) req.w = static_cast<std::uint32_t>(*w);
        if (auto h = a.opt_u64("h")) req.h = static_cast<std::uint32_t>(*h);
        req.dur = a.opt_u64("dur");
        req.note = a.opt_text("note");
        auto sent = c->send_attachment(a.text("conversation"), req, **reader, a.opt_text("replyTo"),
                                       progress(app, a.text("tag"), "up"));
        // Returns before the entry is removed, so after a failed send the same token can be tried
        // again.
        if (!sent) return wexa_base::fail(e(sent.error()));
        // Sharing one file into several conversations sends it once per conversation.
        if (!a.opt_boolean("keep").value_or(false)) sg->remove(token);
        return json_of(scrub_message(std::move(*sent)));
    });
    d.attach("attachment_pick", [app, sg](const Args&) -> BodyResult {
        if (!app) return wexa_base::fail(std::string("no application window"));
        auto chosen = app->open_file_dialog();
        if (!chosen) return wexa_base::fail(std::move(chosen).error());
        // The dialog gave no file: the answer is null, not an error.
        if (!*chosen) return Answer::null();
        const fs::path& path = **chosen;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return wexa_base::fail(os_text());
        struct stat meta {};
        if (::fstat(fd, &meta) != 0) {
            // The text is taken before the close below, which could change errno. The descriptor
            // is closed by hand here because stage_file has not taken it over yet.
            std::string why = os_text();
            ::close(fd);
            return wexa_base::fail(std::move(why));
        }
        // The type is passed empty, so stage_file derives it from this name.
        std::string name = path.filename().string();
        auto info =
            stage_file(*sg, fd, name.empty() ? "file" : name, "", static_cast<std::uint64_t>(meta.st_size));
        if (!info) return wexa_base::fail(std::move(info).error());
        return json_of(*info);
    });
    d.attach("attachment_save", [st, app](const Args& a) -> BodyResult {
        auto c = client(*st);
        if (!c) return wexa_base::fail(std::move(c).error());
        const bool saved = a.boolean("saved");
        const std::string conv = a.text("conversation"), id = a.text("id");
        // The download comes before the dialog, so a failed fetch is reported without asking the
        // user for a place first.
        if (auto got = cached(*c, app, conv, id, saved); !got) return wexa_base::fail(std::move(got).error());
        if (!app) return wexa_base::fail(std::string("no application window"));
        auto chosen =
            app->save_file_dialog(wexa_client::attachments::sanitize_name(a.text("name")), std::nullopt);
        if (!chosen) return wexa_base::fail(std::move(chosen).error());
        if (!*chosen) return Answer::null();
        auto written = save_copy(*c, conv, id, saved, **chosen);
        if (!written) return wexa_base::fail(std::move(written).error());
        return json_of(fmt::format("Saved to {}", (*chosen)->string()));
    });
    d.attach("attachment_share", [st, app](const Args& a) -> BodyResult {
        auto c = client(*st);
        if (!c) return wexa_base::fail(std::move(c).error());
        const bool saved = a.boolean("saved");
        const std::string conv = a.text("conversation"), id = a.text("id");
        if (auto got = cached(*c, app, conv, id, saved); !got) return wexa_base::fail(std::move(got).error());
        // Asked for only once the attachment is in the cache, so a failed download leaves no
        // share-out directory behind.
        auto path = desktop_share::path_for(app, a.text("name"));
        if (!path) return wexa_base::fail(std::move(path).error());
        // Writing and handing over form one result, so a failure of either reaches the single
        // removal below.
        auto shared = [&]() -> wexa_base::Result<std::string, std::string> {
            auto written = write_private(*c, conv, id, saved, *path);
            if (!written) return wexa_base::fail(std::move(written).error());
            return desktop_share::imp::share(app, *path);
        }();
        std::error_code ec;
        if (!shared) {
            // A plaintext copy that was not handed over has no reason to stay.
            fs::remove_all(path->parent_path(), ec);
            return wexa_base::fail(std::move(shared).error());
        }
        // Reached only after a successful hand-over. The other application may still be opening
        // the file, so the copy stays for the default kKeepFor, 900 seconds, before its directory
        // is removed.
        desktop_share::schedule_cleanup(*path);
        return json_of(*shared);
    });
    d.attach("clipboard_files", [app, sg](const Args&) -> BodyResult {
        // Without an application window the answer is the number 0 rather than the error
        // attachment_pick gives.
        if (!app) return json_of(std::uint64_t{0});
        auto files = app->clipboard_files();
        if (!files) return wexa_base::fail(std::move(files).error());
        return json_of(desktop_in::take(app, *sg, *files, "paste", std::nullopt));
    });
    d.attach("share_pending", [](const Args&) -> BodyResult {
        auto pending = share::take_pending();
        if (!pending) return Answer::null();
        return Answer::of_json(share::to_json(*pending));
    });
    d.attach("forward", [st, app](const Args& a) -> BodyResult {
        auto c = client(*st);
        if (!c) return wexa_base::fail(std::move(c).error());
        // A file sent again fills the source bubble's bar, down and then up.
        const std::string id = a.text("id"), tag = "dl-" + id;
        auto r = c->forward(a.text("conversation"), id, a.texts("targets"), progress(app, tag, "down"),
                            progress(app, tag, "up"));
        if (!r) return wexa_base::fail(e(r.error()));
        // Only the number of results goes back to the page, so there is no message here to scrub.
        return json_of(static_cast<std::uint64_t>(r->size()));
    });
}

std::map<std::string, std::string> data_urls(const std::map<std::string, std::string>& pictures) {
    std::map<std::string, std::string> out;
    for (const auto& [account, b64] : pictures) {
        // Decoded only to find the type from the bytes themselves; the URL reuses the stored
        // base64 text, so nothing is encoded again. One bad picture is skipped without affecting
        // the other accounts.
        auto bytes = wexa_base::unb64(b64);
        if (!bytes) continue;
        if (auto type = wexa_client::attachments::image_mime(*bytes))
            out[account] = "data:" + std::string(*type) + ";base64," + b64;
    }
    return out;
}

bool text_share(std::string_view) {
    return false;
}

}  // namespace wexa_app_lib::rich
