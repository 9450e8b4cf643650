/*
 * Keeps call recordings from the first chunk to the saved file. start() announces the recording to
 * the call and opens a part file under a random token, chunk() appends to it, finish() moves it to
 * the finished ones, and save() decrypts it to a place the user picks. One recording can be active
 * at a time, while finished ones wait in a map by token. Taking a recording out of either place is
 * done under that place's mutex and makes the taker its sole owner, so finish(), cancel() and
 * save() can race without handling the same recording twice. attach() exposes these steps to the
 * page as commands.
 */
#include "app/src/recording/rec.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include "app/src/calls/calls.hpp"
#include "app/src/channel/commands.hpp"
#include "app/src/messaging/rich.hpp"
#include "app/src/state/app_state.hpp"
#include "wexa-base/src/ascii.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/attachments/sanitize.hpp"
#include "wexa-client/src/recording/part_file.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_app_lib::rec {

namespace fs = std::filesystem;
using wexa_base::fail;
using wexa_client::recording::RecFile;
using wexa_client::recording::RecWriter;

namespace {

constexpr std::string_view kRecLog = "wexa_app_lib::rec";
constexpr std::string_view kNoSuch = "no such recording";
// Worded to match kFreeFloor, 1073741824 bytes; change the two together.
constexpr std::string_view kLowSpace = "less than 1 GiB is free on this device";

// The recording being written. `since_check` counts the bytes received since the last free-space
// query.
struct Active {
    std::string call;
    RecWriter writer;
    std::string mime;
    std::uint64_t since_check = 0;
};
// A finished recording. Its type is kept because save() derives the extension and the dialog's
// filter from it.
struct Done {
    RecFile file;
    std::string mime;
};

// Never held together; neither across a wait for the client, a notice or the dialog.
std::mutex g_active_mu;
// The string beside the Active is its token, which chunk(), finish() and cancel() must present.
std::optional<std::pair<std::string, Active>> g_active;
std::mutex g_done_mu;
// Finished recordings by token. They exist in memory only, so after a restart no token leads to an
// old part file.
std::optional<std::map<std::string, Done>> g_done;

std::mutex g_space_mu;
std::function<wexa_base::Result<std::uint64_t, std::string>(const fs::path&)> g_space;

wexa_base::Result<std::uint64_t, std::string> query_space(const fs::path& p) {
    std::function<wexa_base::Result<std::uint64_t, std::string>(const fs::path&)> f;
    {
        std::lock_guard l(g_space_mu);
        // Copied out so that the function runs without g_space_mu held and may itself call
        // set_free_space().
        f = g_space;
    }
    return f ? f(p) : free_space(p);
}

// Without a token it takes whatever is active. With one, a mismatch leaves the active recording
// untouched.
std::optional<std::pair<std::string, Active>> take_active(std::optional<std::string_view> token) {
    std::lock_guard l(g_active_mu);
    if (!g_active || (token && g_active->first != *token)) return std::nullopt;
    // A moved-from optional still counts as holding a value, so the exchange is what frees the
    // slot for the next start().
    return std::exchange(g_active, std::nullopt);
}

void put_done(std::string token, Done d) {
    std::lock_guard l(g_done_mu);
    if (!g_done) g_done.emplace();
    // save() puts a recording back under its old token when it was not written out.
    g_done->insert_or_assign(std::move(token), std::move(d));
}

// While save() holds the taken recording, a second save() with the same token fails and cancel()
// finds nothing to delete.
std::optional<Done> take_done(std::string_view token) {
    std::lock_guard l(g_done_mu);
    if (!g_done) return std::nullopt;
    auto it = g_done->find(std::string(token));
    if (it == g_done->end()) return std::nullopt;
    Done d = std::move(it->second);
    g_done->erase(it);
    return d;
}

// The stop notice after a recording ends; its events go to the page and the call window.
void stop_notice(const App& app, const wexa_client::Client& c, const std::string& call, bool log_failure) {
    auto r = c.call_rec_set(call, false);
    if (r) {
        calls::emit_events(app, *r);
    } else if (log_failure) {
        wexa_base::log::warn(kRecLog, "call: recording stop notice: {}", r.error().to_string());
    }
}

// A recording whose page is gone: what reached the writer is kept and the main window offers it for
// saving; nothing recorded is nothing to offer.
void keep_left(const App& app, const wexa_client::Client& c, std::pair<std::string, Active> taken) {
    // finish() consumes the writer; from here the recording is the returned file.
    auto file = std::move(taken.second.writer).finish();
    if (!file) {
        wexa_base::log::warn(kRecLog, "recording: {}", e(file.error()));
        return;
    }
    if (file->size() == 0) {
        std::move(*file).remove();
        wexa_base::log::warn(kRecLog,
                             "recording: the recording of call {} ended with nothing recorded; "
                             "there is nothing to offer",
                             taken.second.call);
        return;
    }
    // Stays empty when the client no longer lists the call; the offer is then sent without the
    // call's details.
    std::optional<wexa_client::calls::CallInfo> info;
    for (auto& i : c.calls())
        if (i.id == taken.second.call) info = std::move(i);
    // Stored before the event goes out, so that a save made in answer to the event finds the
    // token. Without an app handle the recording is still kept, but not announced.
    put_done(taken.first, Done{std::move(*file), std::move(taken.second.mime)});
    if (!app) return;
    wexa_base::json::Value::Object offer;
    offer.push_back({"token", wexa_base::json::Value(taken.first)});
    offer.push_back({"call", info ? wexa_base::json::to_value(*info) : wexa_base::json::Value()});
    app->emit_json(kLeftEvent, wexa_base::json::write(wexa_base::json::Value(std::move(offer))));
}

// The name the dialog offers: repeated ".ext" endings dropped, cleaned, ".ext" once.
std::string file_name(std::string_view name, const std::string& ext) {
    const std::string ending = "." + ext;
    std::string_view rest = name;
    // With "webm", "talk.webm.webm" shrinks to "talk" and is offered as "talk.webm" if cleaning
    // leaves it unchanged. The comparison is case-sensitive, so "talk.WEBM" keeps its ending and
    // gains a second one.
    while (rest.size() >= ending.size() && rest.substr(rest.size() - ending.size()) == ending)
        rest.remove_suffix(ending.size());
    return wexa_client::attachments::sanitize_name(rest) + ending;
}

// Decrypts into a new file beside `target` and renames it over `target` only once it is complete and on
// disk: a failed save never harms a file already there. The temporary name is short, so any name the
// directory takes works.
wexa_base::Status write_out(const RecFile& file, const fs::path& target) {
    // Placed in the target's own directory because a rename can't cross file systems.
    const fs::path tmp = target.parent_path() / (".wexa-" + wexa_client::rand_hex(6) + ".tmp");
    // O_EXCL makes the open fail if the name is already taken, so no existing file is overwritten.
    // The umask narrows the 0666 mode as for an ordinary new file.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail(std::error_code(errno, std::generic_category()).message());
    auto drop = [&](std::string why) {
        ::close(fd);
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return fail(std::move(why));
    };
    wexa_client::recording::FdSink sink(fd);
    auto n = file.decrypt_to(sink);
    if (!n) return drop(e(n.error()));
    // Flushed before the rename; otherwise a crash could leave the target's name on incomplete
    // data.
    if (::fsync(fd) != 0) return drop(std::error_code(errno, std::generic_category()).message());
    // Some file systems report a write error only at close, so the result counts. `drop` is not
    // used here because it would close the descriptor a second time.
    if (::close(fd) != 0) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return fail(std::error_code(errno, std::generic_category()).message());
    }
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return fail(ec.message());
    }
    return {};
}

}  // namespace

fs::path dir(const App& app) {
    fs::path data = app ? app->data_dir() : fs::path();
    if (data.empty()) data = wexa_client::default_dir("wexa");
    return data / "recordings";
}

// Meant for start-up, before any start(): new part files go into the same directory that is
// cleaned here.
void init(const App& app) {
    std::size_t n = wexa_client::recording::clean_leftovers(dir(app));
    if (n > 0)
        wexa_base::log::info(kRecLog, "removed {} unfinished call recording(s) from an earlier run", n);
}

wexa_base::Result<std::uint64_t, std::string> free_space(const fs::path& path) {
    const std::string& s = path.native();
    // c_str() ends at the first zero byte, so statvfs() would otherwise be asked about a shortened
    // path.
    if (s.find('\0') != std::string::npos) return fail(std::string("the path holds a zero byte"));
    struct statvfs st {};
    if (::statvfs(s.c_str(), &st) != 0)
        return fail(std::error_code(errno, std::generic_category()).message());
    // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4096000. Both are widened
    // first so that the product is computed in 64 bits.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

void set_free_space(std::function<wexa_base::Result<std::uint64_t, std::string>(const fs::path&)> f) {
    std::lock_guard l(g_space_mu);
    g_space = std::move(f);
}

// Drops parameters, trims and lowercases before the lookup: " Video/WebM ; codecs=vp8" gives
// "video/webm" and "webm". Without a semicolon the whole text is the type.
std::optional<std::pair<std::string, std::string>> container(std::string_view mime) {
    std::string base(mime.substr(0, mime.find(';')));
    // ASCII white space only: a page's type is ASCII, and nothing else counts around the semicolon.
    auto blank = [](char ch) {
        return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
    };
    while (!base.empty() && blank(base.back())) base.pop_back();
    std::size_t lead = 0;
    while (lead < base.size() && blank(base[lead])) ++lead;
    base.erase(0, lead);
    for (char& ch : base)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // The stored type is the table's own spelling, so passing it through container() again, as
    // save() does, finds the same row.
    static const std::pair<std::string_view, std::string_view> kTable[] = {
        {"video/webm", "webm"}, {"audio/webm", "weba"}, {"video/mp4", "mp4"},
        {"audio/mp4", "m4a"},   {"audio/ogg", "ogg"},
    };
    for (const auto& [type, ext] : kTable)
        if (base == type) return std::pair{std::string(type), std::string(ext)};
    return std::nullopt;
}

FileFilter save_filter(std::string_view stored_type, std::string_view extension) {
    // Relies on the lowercase type that container() returns; anything not starting with "video/"
    // is labelled "Audio".
    return FileFilter{stored_type.starts_with("video/") ? "Video" : "Audio", std::string(extension)};
}

wexa_base::Result<Started, std::string> start(const App& app, const wexa_client::Client& client,
                                              std::string_view call, std::string_view mime) {
    // Checked first, so an unsupported type fails before the call is notified or the disk is
    // touched.
    auto stored = container(mime);
    if (!stored) return fail(fmt::format("WEXA can't store recordings of type {}", mime));
    // Only the call's id is copied under the lock, so that the client can be asked about its calls
    // with the lock released.
    std::optional<std::string> running;
    {
        std::lock_guard l(g_active_mu);
        if (g_active) running = g_active->second.call;
    }
    if (running) {
        for (const auto& info : client.calls())
            if (info.id == *running && info.state != wexa_client::calls::CallState::ended)
                return fail(std::string("a recording is already running"));
        // Its call has ended or gone with its page: what was recorded is kept and offered, without a
        // notice.
        if (auto stale = take_active(std::nullopt)) keep_left(app, client, std::move(*stale));
    }
    const fs::path d = dir(app);
    std::error_code ec;
    // The directory must exist before the space query, since statvfs() fails on a missing path.
    // One that is already there is no error.
    fs::create_directories(d, ec);
    if (ec) return fail(ec.message());
    auto space = query_space(d);
    if (!space) return fail(std::move(space).error());
    // Exactly 1 GiB free is enough; one byte less is refused.
    if (*space < kFreeFloor) return fail(fmt::format("Can't record: {}", kLowSpace));
    // Comes before the part file is created: if the call can't be told, nothing is recorded.
    auto notice = client.call_rec_set(call, true);
    if (!notice) return fail(e(notice.error()));
    // One token serves as the part file's name and as the key the page must send with its later
    // commands.
    const std::string token = wexa_client::rand_hex(16);
    auto writer = RecWriter::create(wexa_client::recording::part_path(d, token));
    if (!writer) {
        // The call has already been told that recording began, so this takes it back. A failure
        // here is not logged; the caller gets the writer's error.
        stop_notice(app, client, std::string(call), false);
        return fail(e(writer.error()));
    }
    {
        std::lock_guard l(g_active_mu);
        // A concurrent start got there first; this writer's release deletes its part file.
        if (g_active) return fail(std::string("a recording is already running"));
        g_active.emplace(token, Active{std::string(call), std::move(*writer), stored->first, 0});
    }
    // Must precede the return, which moves the events out of `notice`.
    calls::emit_events(app, *notice);
    return Started{token, stored->first, rich::scrub(std::move(*notice))};
}

wexa_base::Status chunk(const App& app, std::string_view token, wexa_base::ByteView bytes) {
    // A chunk of exactly 8388608 bytes is accepted.
    if (bytes.size() > kMaxChunk) return fail(std::string("recording chunk larger than 8 MiB"));
    // Held through the write, so chunks go in whole, one after another, and finish() or cancel()
    // can't take the writer in the middle of one.
    std::lock_guard l(g_active_mu);
    if (!g_active || g_active->first != token) return fail(std::string(kNoSuch));
    Active& a = g_active->second;
    // Spreads the space queries out: with full 8 MiB chunks the eighth brings the count to
    // 67108864 and triggers one.
    a.since_check += bytes.size();
    if (a.since_check >= kCheckEvery) {
        // Reset before the query, so after a failed query the next attempt also waits for another
        // 64 MiB.
        a.since_check = 0;
        // A failed query writes the chunk all the same.
        if (auto space = query_space(dir(app)); space && *space < kFreeFloor)
            return fail(fmt::format("Recording stopped: {}", kLowSpace));
    }
    // On a failed write, as on low space, the recording stays active. The page can still call
    // finish() to keep what was written earlier, or cancel() to drop it.
    if (auto w = a.writer.write(bytes); !w) return fail(fmt::format("Recording stopped: {}", e(w.error())));
    return {};
}

wexa_base::Status call_rec_chunk(const App& app, wexa_base::ByteView body,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string token;
    std::optional<std::string_view> type;
    for (const auto& [k, v] : headers) {
        if (wexa_base::ascii::iequals(k, "x-rec-token")) {
            // Accepts tab and printable ASCII. The cast matters where char is signed: byte 0xE9
            // would be -23, but is compared as 233 and refused.
            bool visible = std::all_of(v.begin(), v.end(), [](char ch) {
                auto u = static_cast<unsigned char>(ch);
                return u == '\t' || (u >= 32 && u <= 126);
            });
            // An unusable header becomes an empty token, which chunk() then answers like an
            // unknown one. If the header is repeated, the last one counts.
            token = visible ? v : std::string();
        } else if (wexa_base::ascii::iequals(k, "content-type")) {
            type = v;
        }
    }
    // The page's JSON calls go as text; raw bytes carry no text type.
    auto starts = [&](std::string_view p) {
        // Compares the beginning only, so "text/plain;charset=UTF-8" is caught too. A request
        // without a content type passes.
        return type && type->size() >= p.size() && wexa_base::ascii::iequals(type->substr(0, p.size()), p);
    };
    if (starts("text/plain") || starts("application/json"))
        return fail(std::string("recording chunks are sent as raw bytes"));
    return chunk(app, token, body);
}

wexa_base::Result<std::uint64_t, std::string> finish(const App& app, const wexa_client::Client& client,
                                                     std::string_view token) {
    // Taken out first, so later chunks with this token are refused while the file is being
    // completed.
    auto taken = take_active(token);
    if (!taken) return fail(std::string(kNoSuch));
    // Sent before the file is completed, so the call learns that recording ended even if
    // completing it fails.
    stop_notice(app, client, taken->second.call, true);
    auto file = std::move(taken->second.writer).finish();
    if (!file) return fail(e(file.error()));
    // Read before the file is moved into the finished map.
    const std::uint64_t size = file->size();
    put_done(std::move(taken->first), Done{std::move(*file), std::move(taken->second.mime)});
    return size;
}

bool finish_left(const App& app, const wexa_client::Client& client, std::string_view call) {
    std::optional<std::pair<std::string, Active>> taken;
    {
        std::lock_guard l(g_active_mu);
        // Matched by call, since the caller knows the call and not the token. Comparing and taking
        // happen under one lock, so a recording of another call that starts meanwhile can't be
        // taken by mistake.
        if (g_active && g_active->second.call == call) taken = std::exchange(g_active, std::nullopt);
    }
    if (!taken) return false;
    stop_notice(app, client, taken->second.call, true);
    keep_left(app, client, std::move(*taken));
    return true;
}

void cancel(const App& app, const std::optional<wexa_client::Client>& client, std::string_view token) {
    // The token may name the active recording or a finished one, so both places are tried; an
    // unknown token does nothing.
    if (auto taken = take_active(token)) {
        if (client) stop_notice(app, *client, taken->second.call, false);
        std::move(taken->second.writer).discard();
        return;
    }
    if (auto done = take_done(token)) std::move(done->file).remove();
}

wexa_base::Result<std::optional<std::string>, std::string> save(const App& app, std::string_view token,
                                                                std::string_view name) {
    auto done = take_done(token);
    if (!done) return fail(std::string(kNoSuch));
    auto stored = container(done->mime);
    if (!stored) return fail(std::string("unknown recording type"));
    const std::string suggested = file_name(name, stored->second);
    // Returns the recording to the finished map before reporting the error, so the page can try
    // again with the same token. It empties `done`, so nothing may use that afterwards.
    auto back = [&](std::string why) {
        put_done(std::string(token), std::move(*done));
        return fail(std::move(why));
    };
    if (!app) return back("no window to ask where to save");
    auto chosen = app->save_file_dialog(suggested, save_filter(stored->first, stored->second));
    if (!chosen) return back(std::move(chosen).error());
    // Closing the dialog is not an error: the recording stays available and the result holds no
    // text.
    if (!*chosen) {
        put_done(std::string(token), std::move(*done));
        return std::optional<std::string>{};
    }
    const fs::path target = **chosen;
    if (auto w = write_out(done->file, target); !w) return back(std::move(w).error());
    // The part file goes only after write_out() has put the complete copy in place.
    std::move(done->file).remove();
    return std::optional<std::string>(fmt::format("Saved to {}", target.string()));
}

void reset_for_tests() {
    if (auto a = take_active(std::nullopt)) std::move(a->second.writer).discard();
    std::optional<std::map<std::string, Done>> all;
    {
        std::lock_guard l(g_done_mu);
        // The map is swapped out under the lock, and the files are deleted after its release.
        all = std::exchange(g_done, std::nullopt);
    }
    if (all)
        for (auto& [_, d] : *all) std::move(d.file).remove();
}

void attach(commands::Dispatcher& d, AppState& state, const App& app) {
    using commands::Answer;
    using commands::Args;
    using BodyResult = wexa_base::Result<Answer, std::string>;
    // The handlers keep this pointer, so the state must outlive the dispatcher. The app handle is
    // copied into each handler instead.
    AppState* st = &state;
    d.attach("call_rec_start", [st, app](const Args& a) -> BodyResult {
        auto c = client(*st);
        if (!c) return fail(std::move(c).error());
        auto r = start(app, *c, a.text("call"), a.text("mime"));
        if (!r) return fail(std::move(r).error());
        return Answer::of_json(wexa_base::json::write(*r));
    });
    // Needs no client, because writing a chunk touches only the local file.
    d.attach("call_rec_chunk", [app](const Args& a) -> BodyResult {
        // The raw body carries no header list of its own beyond what the channel passed.
        std::vector<std::pair<std::string, std::string>> headers;
        if (auto t = a.header("x-rec-token")) headers.emplace_back("x-rec-token", *t);
        if (auto t = a.header("content-type")) headers.emplace_back("content-type", *t);
        if (auto r = call_rec_chunk(app, a.body(), headers); !r) return fail(std::move(r).error());
        return Answer::null();
    });
    d.attach("call_rec_finish", [st, app](const Args& a) -> BodyResult {
        auto c = client(*st);
        if (!c) return fail(std::move(c).error());
        auto r = finish(app, *c, a.text("token"));
        if (!r) return fail(std::move(r).error());
        // A plain decimal number is already valid JSON.
        return Answer::of_json(std::to_string(*r));
    });
    d.attach("call_rec_cancel", [st, app](const Args& a) -> BodyResult {
        auto c = client(*st);
        // A missing client is passed on as none, not returned as an error, so the part file is
        // deleted even then.
        cancel(app, c ? std::optional(*c) : std::nullopt, a.text("token"));
        return Answer::null();
    });
    d.attach("call_rec_save", [app](const Args& a) -> BodyResult {
        auto r = save(app, a.text("token"), a.text("name"));
        if (!r) return fail(std::move(r).error());
        // Null tells the page that the dialog was closed without a choice; a save answers with the
        // message text.
        if (!*r) return Answer::null();
        return Answer::of_json(wexa_base::json::write(wexa_base::json::Value(**r)));
    });
}

}  // namespace wexa_app_lib::rec
