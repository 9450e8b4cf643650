// The attachment cache: downloads by range windows into a partial file, verified against the digest
// before it takes the blob's name; decrypted reads and exports; the size-capped clean-up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <unordered_set>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-client/src/attachments/file.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/attachments/attachments.hpp"
#include "wexa-client/src/state/client_shared.hpp"
#include "wexa-client/src/state/journal.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-crypto/src/hash.hpp"

namespace wexa_client {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kCacheCap = 3221225472;  // 3 GiB
constexpr std::uint64_t kMaxRead = 4194304;
constexpr std::size_t kHashPiece = 1 << 20;
constexpr std::string_view kPartial = ".dl-";
constexpr std::string_view kCacheLog = "wexa_client::attachments";

Error errno_error() {
    return attachments::io(std::error_code(errno, std::generic_category()));
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

Result<std::string> sha256_file(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno_error());
    wexa_crypto::Sha256 sha;
    wexa_base::Bytes buf(kHashPiece);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Error e = errno_error();
            ::close(fd);
            return fail(e);
        }
        if (n == 0) break;
        sha.update(wexa_base::ByteView(buf.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return wexa_base::hex(sha.finish());
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

Status append(int fd, wexa_base::ByteView bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_error());
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// Downloads the rest of the blob into the partial file and checks it; the file is closed on return.
Status download(const attachments::Attachment& att, const fs::path& partial, const net::Api& api,
                const attachments::Sleeper& sleep, const net::Progress& progress) {
    std::error_code ec;
    std::uint64_t offset = fs::file_size(partial, ec);
    if (ec) offset = 0;
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return fail(errno_error());
    auto run = [&]() -> Status {
        WEXA_TRY(net::Http client, net::fresh_download());
        while (offset < att.ct) {
            auto window = attachments::with_retries(
                [&] { return net::blob_get(client, api.base(), att.id, offset, att.ct); }, sleep);
            if (!window) {
                // More than the blob lacks: it cannot match, whatever was meant.
                if (const auto* p = window.error().get<Error::Protocol>();
                    p && p->text == net::kAnswerTooLarge)
                    return fail(
                        Error::Security{"attachment does not match its digest (altered or corrupted)"});
                return fail(window.error());
            }
            if (window->empty()) return fail(Error::Protocol{"empty attachment window"});
            WEXA_TRY_VOID(append(fd, *window));
            offset += window->size();
            if (progress) progress(offset, att.ct);
        }
        if (::fsync(fd) != 0) return fail(errno_error());
        return {};
    };
    Status got = run();
    ::close(fd);
    if (!got) {
        if (got.error().is<Error::Security>()) fs::remove(partial, ec);
        return got;
    }
    auto digest = sha256_file(partial);
    if (!digest) return fail(digest.error());
    if (*digest != lower(att.digest) || offset != att.ct) {
        fs::remove(partial, ec);
        return fail(Error::Security{"attachment does not match its digest (altered or corrupted)"});
    }
    return {};
}

constexpr std::uint64_t kGcEveryMs = 600000;

std::int64_t mtime_ns(const struct ::stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

fs::file_time_type file_time(const struct ::stat& st) {
    return std::chrono::file_clock::from_sys(
        std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(mtime_ns(st))));
}

// The cache's files, oldest first, and their total size; the caller does not hold the lock. One
// lstat a file: at 20 000 files the walk is mostly system calls.
std::pair<std::vector<Inner::CachedFile>, std::uint64_t> walk_cache(const fs::path& dir) {
    std::vector<Inner::CachedFile> kept;
    std::uint64_t total = 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        std::string name = p.filename().string();
        if (name.starts_with('.')) continue;
        struct ::stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        kept.push_back({file_time(st), size, std::move(name)});
        total += size;
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Inner::CachedFile& a, const Inner::CachedFile& b) {
        return std::tie(a.time, a.size, a.name) < std::tie(b.time, b.size, b.name);
    });
    return {std::move(kept), total};
}

// The files of `kept` (the whole cache, `total` bytes) to remove, in their order, sparing the files of
// `saved` (the saved items'), until the cache would be within its cap; touches no file.
std::vector<Inner::CachedFile> pick_doomed(const std::set<std::string, std::less<>>& saved,
                                           const std::vector<Inner::CachedFile>& kept, std::uint64_t total) {
    std::vector<Inner::CachedFile> doomed;
    for (const auto& e : kept) {
        if (total <= kCacheCap) break;
        if (saved.contains(e.name)) continue;
        doomed.push_back(e);
        total -= e.size;
    }
    return doomed;
}

std::set<std::string, std::less<>> saved_blobs(const Inner& inner) {
    std::set<std::string, std::less<>> saved;
    for (const auto& [id, item] : inner.rich.saved)
        if (item.message.att) saved.insert(item.message.att->id);
    return saved;
}

// Files removed under one hold of the lock.
constexpr std::size_t kRemovals = 32;

// A command waits behind one slice of the mark walk at most: so many messages looked at, so many marks
// dropped (and saved) under one hold of the lock.
constexpr std::size_t kMarkVisits = 4096;
constexpr std::size_t kMarkDrops = 256;

// Where the mark walk stands between slices: the conversation, the next position in its list and the
// id of the message before it, by which a list changed in the meantime is found again.
struct MarkCursor {
    std::string conversation;
    std::size_t next = 0;
    std::string last_id;
    bool started = false;
};

// One slice of the walk that drops the `downloaded` mark of every message naming a removed blob; false
// once the walk has passed the end. A file fetched again meanwhile loses its mark too: its next open
// finds the file in place, checks it and marks it again.
bool forget_removed_slice(Inner& inner, const std::unordered_set<std::string>& gone, MarkCursor& at,
                          std::size_t& dropped) {
    std::size_t visits = 0;
    auto it = at.started ? inner.messages.lower_bound(at.conversation) : inner.messages.begin();
    at.started = true;
    while (it != inner.messages.end()) {
        auto& [conv, list] = *it;
        if (conv != at.conversation) {
            at = MarkCursor{conv, 0, {}, true};
        } else if (at.next > 0 && (at.next > list.size() || list[at.next - 1].id != at.last_id)) {
            // Changed while the lock was free: resume after the last message looked at, or from the
            // start when it went (looking again at a message is harmless; passing one is not).
            const std::size_t pos = inner.message_position(conv, at.last_id);
            at.next = pos == MessageIndex::npos ? 0 : pos + 1;
        }
        for (; at.next < list.size(); ++at.next) {
            if (visits == kMarkVisits || dropped == kMarkDrops) {
                at.last_id = at.next > 0 ? list[at.next - 1].id : std::string();
                return true;
            }
            ++visits;
            Message& m = list[at.next];
            if (!m.att || !m.att->downloaded || !gone.contains(m.att->id)) continue;
            m.att->downloaded = false;
            inner.message_changed(conv, at.next);
            ++dropped;
        }
        ++it;
    }
    return false;
}

// The file's size, inode and modification time; nullopt when it cannot be read.
std::optional<CheckedFile> stamp(const fs::path& p) {
    struct ::stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return CheckedFile{
        {}, static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino), mtime_ns(st)};
}

bool same_file(const CheckedFile& a, const CheckedFile& b) {
    return a.size == b.size && a.inode == b.inode && a.mtime_ns == b.mtime_ns;
}

// The attachment record of a saved item.
Result<attachments::Attachment> saved_attachment(const Inner& inner, std::string_view id) {
    auto it = inner.rich.saved.find(std::string(id));
    if (it == inner.rich.saved.end() || !it->second.message.att ||
        !attachments::valid_blob_id(it->second.message.att->id))
        return fail(Error::NotFound{});
    return *it->second.message.att;
}

}  // namespace

// ---- state (the caller holds the lock)

Result<attachments::Attachment> Inner::find_attachment(std::string_view conversation,
                                                       std::string_view id) const {
    const Message* m = find_message(conversation, id);
    if (!m || !m->att || !attachments::valid_blob_id(m->att->id)) return fail(Error::NotFound{});
    return *m->att;
}

void Inner::set_downloaded(std::string_view conversation, std::string_view id) {
    auto list = messages.find(std::string(conversation));
    if (list == messages.end()) return;
    for (auto& m : list->second)
        if (m.id == id) {
            if (m.att && !m.att->downloaded) {
                m.att->downloaded = true;
                message_changed(conversation, m);
            }
            return;
        }
}

bool Inner::blob_referenced(std::string_view blob_id) const {
    for (const auto& [id, item] : rich.saved)
        if (item.message.att && item.message.att->id == blob_id) return true;
    for (const auto& [conv, list] : messages)
        for (const auto& m : list)
            if (m.att && m.att->id == blob_id) return true;
    return false;
}

void Inner::remove_local_blob(std::string_view blob_id) const {
    if (!attachments::valid_blob_id(blob_id)) return;
    std::error_code ec;
    fs::remove(att_dir() / std::string(blob_id), ec);
}

// ---- the client (takes the lock itself)

fs::path Client::data_dir() const {
    return lock()->att_dir();
}

// An empty conversation names the saved item `id`: its file comes from the saved record, which may
// have been saved on another own device.
Status Client::fetch_attachment(std::string_view conversation, std::string_view id,
                                const net::Progress& progress) const {
    attachments::Attachment att;
    fs::path dir;
    attachments::Sleeper sleep;
    const bool saved = conversation.empty();
    {
        Guard inner = lock();
        if (saved) {
            WEXA_TRY(att, saved_attachment(*inner, id));
            // The record may say downloaded where it was saved; here only the file counts.
            att.downloaded = false;
        } else {
            WEXA_TRY(att, inner->find_attachment(conversation, id));
        }
        dir = inner->att_dir();
        sleep = inner->transfer_sleep;
    }
    // Two fetches of one blob would interleave their bytes in one partial file: the later one waits
    // and then finds the file in place.
    std::shared_ptr<std::mutex> blob_mu;
    {
        std::lock_guard l(shared_->fetch_mu);
        auto& slot = shared_->fetching[att.id];
        blob_mu = slot.lock();
        if (!blob_mu) slot = blob_mu = std::make_shared<std::mutex>();
    }
    auto work = [&]() -> Status {
        wexa_base::rt::BlockingScope waiting;
        std::lock_guard one(*blob_mu);
        const fs::path final_path = dir / att.id;
        if (att.downloaded && present(final_path)) return {};
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return fail(attachments::io(ec));
        // A file cached for another record of the same blob id serves this one only when it is this
        // record's file; else it is fetched again, and replaces the cached one only once it verifies.
        const std::string want = lower(att.digest);
        bool fits = false;
        if (auto digest = cached_digest(final_path, att.id)) fits = *digest == want;
        if (!fits) {
            const fs::path partial = dir / (std::string(kPartial) + att.id);
            WEXA_TRY_VOID(download(att, partial, *api_, sleep, progress));
            fs::rename(partial, final_path, ec);
            if (ec) return fail(attachments::io(ec));
            att_cache_put(final_path, att.id, want);
        }
        if (saved) return {};
        Guard inner = lock();
        inner->set_downloaded(conversation, id);
        return inner->save();
    };
    Status result = work();
    blob_mu.reset();
    {
        std::lock_guard l(shared_->fetch_mu);
        auto it = shared_->fetching.find(att.id);
        if (it != shared_->fetching.end() && it->second.expired()) shared_->fetching.erase(it);
    }
    return result;
}

std::optional<std::string> Client::cached_digest(const fs::path& path, const std::string& blob_id) const {
    auto now = stamp(path);
    if (!now) return std::nullopt;
    {
        std::lock_guard l(shared_->checked_mu);
        auto it = shared_->checked.find(blob_id);
        if (it != shared_->checked.end() && same_file(it->second, *now)) return it->second.digest;
    }
    auto digest = sha256_file(path);
    if (!digest) return std::nullopt;
    // Remembered only when the file kept its stamp while it was read.
    if (auto after = stamp(path); after && same_file(*after, *now)) {
        now->digest = *digest;
        std::lock_guard l(shared_->checked_mu);
        shared_->checked[blob_id] = std::move(*now);
    }
    return std::move(digest).value();
}

void Client::att_cache_added() const {
    shared_->gc_added = true;
}

void Client::att_cache_put(const fs::path& path, std::string_view blob_id, std::string_view digest) const {
    att_cache_added();
    auto now = stamp(path);
    std::lock_guard l(shared_->checked_mu);
    if (!now) {
        shared_->checked.erase(std::string(blob_id));
        return;
    }
    now->digest = lower(std::string(digest));
    shared_->checked[std::string(blob_id)] = std::move(*now);
}

void Client::att_cache_gc() const {
    std::unique_lock one(shared_->gc_mu, std::try_to_lock);
    if (!one.owns_lock()) return;  // a walk is under way
    const std::uint64_t now = now_ms();
    if (!shared_->gc_added.exchange(false) && now - shared_->gc_last_ms < kGcEveryMs) return;
    shared_->gc_last_ms = now;
    auto [files, total] = walk_cache(shared_->att_dir);
    if (total <= kCacheCap) return;
    const std::vector<Inner::CachedFile> doomed = pick_doomed(saved_blobs(*lock()), files, total);
    // Removed under the lock, a slice at a time, each file once more checked against the saved items:
    // a message saved since the pick keeps its file (saving records the item under the lock once the
    // file is in place). A file replaced since the walk (a new download) stays too.
    std::unordered_set<std::string> gone;
    for (std::size_t from = 0; from < doomed.size(); from += kRemovals) {
        Guard inner = lock();
        const auto saved = saved_blobs(*inner);
        for (std::size_t i = from; i < std::min(doomed.size(), from + kRemovals); ++i) {
            const auto& e = doomed[i];
            if (saved.contains(e.name)) continue;
            const fs::path p = shared_->att_dir / e.name;
            struct ::stat st {};
            if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                static_cast<std::uint64_t>(st.st_size) != e.size || file_time(st) != e.time)
                continue;
            if (::unlink(p.c_str()) == 0) gone.insert(e.name);
        }
    }
    if (gone.empty()) return;
    // The marks go in slices, each saved before the lock is let go, so that what a command waits for
    // does not grow with the history. A lost mark is harmless (the files are gone already, and a mark
    // naming a missing file is fetched again), so a slice's record is synced after the lock is let go.
    MarkCursor at;
    std::optional<journal::LateSync> late;
    for (bool more = true; more;) {
        {
            Guard inner = lock();
            if (late) inner->synced(*late);
            std::size_t dropped = 0;
            more = forget_removed_slice(*inner, gone, at, dropped);
            if (dropped > 0)
                if (auto s = inner->save_unsynced(); !s)
                    wexa_base::log::warn(kCacheLog, "cache: save: {}", s.error().to_string());
            late = inner->late_sync();
        }
        if (late)
            if (auto s = late->file.sync(); !s) {
                wexa_base::log::warn(kCacheLog, "cache: sync: {}", s.error().to_string());
                late.reset();
            }
    }
    if (late) lock()->synced(*late);
}

Result<std::pair<attachments::Attachment, fs::path>> Client::attachment_file(std::string_view conversation,
                                                                             std::string_view id) const {
    Guard inner = lock();
    WEXA_TRY(auto att, inner->find_attachment(conversation, id));
    fs::path p = inner->att_dir() / att.id;
    if (!present(p)) return fail(Error::Refused{"this attachment has not been downloaded"});
    return std::pair{std::move(att), std::move(p)};
}

Result<wexa_base::Bytes> Client::read_attachment(std::string_view conversation, std::string_view id,
                                                 std::uint64_t offset, std::uint64_t length) const {
    WEXA_TRY(auto file, attachment_file(conversation, id));
    WEXA_TRY(auto d, attachments::Decryptor::open(file.second, file.first));
    return d.read_at(offset, std::min(length, kMaxRead));
}

namespace {

Result<std::uint64_t> export_file(const fs::path& path, const attachments::Attachment& att,
                                  const Client::Sink& sink) {
    WEXA_TRY(auto d, attachments::Decryptor::open(path, att));
    attachments::PlainReader reader(std::move(d));
    wexa_crypto::SecretBuffer buf(attachments::kChunk);
    std::uint64_t total = 0;
    for (;;) {
        auto n = reader.read(buf.span());
        if (!n) return fail(Error::Storage{n.error()});
        if (*n == 0) return total;
        auto wrote = sink(wexa_base::ByteView(buf.data(), *n));
        if (!wrote) {
            const Error& e = wrote.error();
            return fail(e.is<Error::Storage>() ? e : Error::Storage{e.to_string()});
        }
        total += *n;
    }
}

}  // namespace

Result<std::uint64_t> Client::export_attachment(std::string_view conversation, std::string_view id,
                                                const Sink& sink) const {
    WEXA_TRY(auto file, attachment_file(conversation, id));
    return export_file(file.second, file.first, sink);
}

Result<std::uint64_t> Client::export_saved_attachment(std::string_view id, const Sink& sink) const {
    attachments::Attachment att;
    fs::path path;
    {
        Guard inner = lock();
        WEXA_TRY(att, saved_attachment(*inner, id));
        path = inner->att_dir() / att.id;
    }
    if (!present(path)) WEXA_TRY_VOID(fetch_attachment("", id, net::Progress{}));
    return export_file(path, att, sink);
}

}  // namespace wexa_client
