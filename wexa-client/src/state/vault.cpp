/*
 * Keeps the client state in one encrypted file and guards its directory with a lock file. A save
 * fills an Image, seals it where it lies while writing it to a file beside the target, then
 * renames that file into place; a load reads the file into a Plaintext and decrypts it there. Both
 * types borrow their memory from one process-wide buffer and hand it back when dropped, so
 * plaintext has to be wiped before the handover. Copies of a Vault share one hold on the lock. The
 * save calls do not check that hold, so a writer takes the lock first.
 */
#include "wexa-client/src/state/vault.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <system_error>

#include "wexa-crypto/src/aead.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-crypto/src/wipe.hpp"

namespace wexa_client::vault {

namespace {

namespace fs = std::filesystem;
using wexa_base::ByteView;

Error storage(std::string text) {
    return Error::Storage{std::move(text)};
}

// Takes the error number as an argument because a close or unlink on the way out may overwrite
// errno; callers with such cleanup copy it first.
Error io_error(int err) {
    return storage(std::generic_category().message(err));
}

std::span<std::uint8_t> writable(std::string& s) noexcept {
    return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()};
}

// Faulting in a big buffer a 4 KiB page at a time costs more than the work done in it, so it is
// populated in one call (a hint: failure changes nothing). No huge pages: to grant them the kernel may
// compact memory first, which stalls the first big buffer of a process for hundreds of milliseconds.
constexpr std::size_t kBig = std::size_t{4} << 20;
constexpr std::size_t kPage = 4096;
void populate(std::string& s) noexcept {
#ifdef MADV_POPULATE_WRITE
    // The start is rounded up and the end down, so only whole pages inside the allocation are
    // touched. With begin 0x1010 and capacity 0x3000, first is 0x2000 and last is 0x4000: two
    // pages are populated and the partial ones at the edges fault in normally.
    const auto begin = reinterpret_cast<std::uintptr_t>(s.data());
    const auto first = (begin + kPage - 1) & ~(kPage - 1);
    const auto last = (begin + s.capacity()) & ~(kPage - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
    (void)s;
#endif
}

// Room for `total` bytes, the contents kept; the old block is wiped when it held plaintext.
void reserve_big(std::string& s, std::size_t total, bool wipe_old) {
    if (s.capacity() >= total) return;
    // Growing goes through a second string because std::string::reserve would free the old block
    // itself, leaving no chance to wipe it. The new block is populated before the copy, so the
    // append lands on pages already present.
    std::string fresh;
    fresh.reserve(total);
    if (total >= kBig) populate(fresh);
    fresh.append(s);
    if (wipe_old) wexa_crypto::wipe(s);
    s.swap(fresh);
}

// The buffer kept from one save or open to the next: wiped, or holding a sealed file only.
struct Kept {
    std::mutex lock;
    std::string buffer;
};
// A function-local static, built on first use and shared by all threads, hence the mutex beside
// the buffer.
Kept& kept() {
    static Kept k;
    return k;
}
// Moves the buffer out under the lock. Whoever asks while it is lent out gets an empty string and
// allocates its own, so two saves at once never share memory.
std::string take_kept() {
    Kept& k = kept();
    std::lock_guard guard(k.lock);
    std::string out;
    out.swap(k.buffer);
    return out;
}
// The caller must have wiped or sealed the contents already; nothing is checked here. Only the
// larger of the two blocks stays, and the smaller is left in the caller's string to be freed
// there.
void keep(std::string&& s) noexcept {
    Kept& k = kept();
    std::lock_guard guard(k.lock);
    if (s.capacity() > k.buffer.capacity()) k.buffer.swap(s);
}

}  // namespace

// Clearing keeps the capacity, which is the point of taking the kept buffer. The room is reserved
// before anything is appended, so an accurate `expected` means no reallocation while plaintext is
// added.
Image::Image(std::size_t expected) : bytes(take_kept()) {
    bytes.clear();
    reserve(expected);
    bytes.append(kHeaderSize, '\0');
}

Image::~Image() {
    give_back();
}

// The source is left empty and marked sealed, so its destructor has nothing to wipe. Assign to a
// moved-from image before filling it again, because the mark also switches off the wipe.
Image::Image(Image&& other) noexcept : bytes(std::move(other.bytes)), sealed_(other.sealed_) {
    other.bytes.clear();
    other.sealed_ = true;
}

Image& Image::operator=(Image&& other) noexcept {
    // Without this check a self-assignment would wipe and give away the very bytes it is meant to
    // keep.
    if (this != &other) {
        give_back();
        bytes = std::move(other.bytes);
        sealed_ = other.sealed_;
        other.bytes.clear();
        other.sealed_ = true;
    }
    return *this;
}

void Image::give_back() noexcept {
    // This must come before keep(), which makes the block available to the next taker. A sealed
    // image holds ciphertext and skips the cost of the wipe.
    if (!sealed_) wexa_crypto::wipe(bytes);
    keep(std::move(bytes));
    bytes = std::string();
    // Whatever is put into the image from now on counts as plaintext again.
    sealed_ = false;
}

void Image::reserve(std::size_t total) {
    reserve_big(bytes, total, !sealed_);
}

ByteView Image::plaintext() const noexcept {
    // Guards the subtraction below from wrapping around. An image of 148 bytes gives the 100 bytes
    // from offset 32; the result is right only once the tag room has been appended, since the last
    // 16 bytes are left out in any case.
    if (bytes.size() < kMinFileSize) return {};
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()) + kHeaderSize, bytes.size() - kMinFileSize};
}

Plaintext::~Plaintext() {
    wipe();
}

Plaintext::Plaintext(Plaintext&& other) noexcept
    : buffer_(std::move(other.buffer_)), offset_(other.offset_), size_(other.size_) {
    other.buffer_.clear();
    other.offset_ = other.size_ = 0;
}

Plaintext& Plaintext::operator=(Plaintext&& other) noexcept {
    if (this != &other) {
        wipe();
        // wipe() has just left this buffer empty, so the swap also empties the source.
        buffer_.swap(other.buffer_);
        offset_ = other.offset_;
        size_ = other.size_;
        other.offset_ = other.size_ = 0;
    }
    return *this;
}

// Covers the whole buffer and not just the view. Zeroing the offset makes nonce() return nothing
// afterwards.
void Plaintext::wipe() noexcept {
    wexa_crypto::wipe(buffer_);
    keep(std::move(buffer_));
    buffer_ = std::string();
    offset_ = size_ = 0;
}

bool operator==(const Plaintext& a, const Plaintext& b) noexcept {
    return wexa_crypto::ct_equal(a.view(), b.view());
}

int FileOps::open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}
int FileOps::fchmod(int fd, mode_t mode) {
    return ::fchmod(fd, mode);
}
ssize_t FileOps::write(int fd, const void* data, std::size_t size) {
    return ::write(fd, data, size);
}
int FileOps::fsync(int fd) {
    return ::fsync(fd);
}
int FileOps::ftruncate(int fd, off_t size) {
    return ::ftruncate(fd, size);
}
int FileOps::close(int fd) {
    return ::close(fd);
}
int FileOps::rename(const char* from, const char* to) {
    return ::rename(from, to);
}
int FileOps::unlink(const char* path) {
    return ::unlink(path);
}

FileOps& system_file_ops() {
    static FileOps ops;
    return ops;
}

Status write_all(FileOps& ops, int fd, ByteView data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ops.write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return wexa_base::fail(io_error(errno));
        }
        // A write that makes no progress would otherwise repeat this loop forever, so it is
        // reported as an I/O error.
        if (n == 0) return wexa_base::fail(io_error(EIO));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

namespace {

// The lock files this process holds, so that a probe can tell its own hold from another process's;
// each under the holder's process id, so that a forked child does not count its parent's as its own.
std::string held_key(const fs::path& file) {
    // The path is normalised as text only: `d/./state.lock` and `d/state.lock` give one key, while
    // a symlink to the same directory gives another.
    return std::to_string(::getpid()) + '\n' + file.lexically_normal().string();
}
std::mutex& held_mu() {
    static std::mutex mu;
    return mu;
}
std::multiset<std::string>& held_here() {
    static std::multiset<std::string> files;
    return files;
}

}  // namespace

// One hold on the directory's lock, shared by the copies of a Vault and ended by the last of them
// or by unlock(). An fd of -1 means nothing is held, which makes release() harmless to repeat.
struct Vault::DirLock {
    int fd = -1;
    std::string file;  // its key among those held
    ~DirLock() { release(); }
    void release() noexcept {
        if (fd < 0) return;
        {
            std::lock_guard l(held_mu());
            // Erases by iterator, so only one entry goes even if another hold has an equal key.
            if (auto it = held_here().find(file); it != held_here().end()) held_here().erase(it);
        }
        ::close(fd);
        fd = -1;
    }
};

Status sync_dir(FileOps& ops, const fs::path& dir) {
    // The parent of a bare "state.wexa" is an empty path, which open would reject; it stands for
    // the current directory.
    const std::string name = dir.empty() ? std::string(".") : dir.string();
    int fd = ops.open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return wexa_base::fail(io_error(errno));
    if (ops.fsync(fd) != 0) {
        int err = errno;
        ops.close(fd);
        return wexa_base::fail(io_error(err));
    }
    if (ops.close(fd) != 0) return wexa_base::fail(io_error(errno));
    return {};
}

Vault::Vault(const fs::path& dir, ByteView key, FileOps* ops)
    : path_(dir / kFileName), key_(key), ops_(ops) {}

fs::path Vault::temp_path() const {
    fs::path p = path_;
    p.replace_extension("tmp");
    return p;
}

// Needs a name apart from temp_path(), because write_aside starts by unlinking its target: with a
// shared name, an ordinary save would delete the file a compaction is still writing.
fs::path Vault::next_path() const {
    fs::path p = path_;
    p.replace_extension("next");
    return p;
}

// Needs no lock: saves replace the file by rename, so the descriptor opened here keeps seeing one
// whole version. A missing file is an empty result, other failures are errors. On an early return
// the destructor of `plain` wipes the buffer and gives it back.
Result<std::optional<Plaintext>> Vault::load() const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<Plaintext>{};
        return wexa_base::fail(io_error(errno));
    }
    // Read straight into the buffer that is decrypted in place: one byte more than the file's size, so
    // the end shows (growing it should the file grow meanwhile).
    Plaintext plain;
    std::string& raw = plain.buffer_;
    // The buffer a save or an earlier open left, already faulted in.
    raw = take_kept();
    raw.clear();
    struct stat info {};
    std::size_t room = 65536;
    // For a file of 1000 bytes the room is 1001: the first read can take all 1000, and the next
    // finds the end with one byte still free, so the buffer need not grow.
    if (::fstat(fd, &info) == 0 && info.st_size > 0) room = static_cast<std::size_t>(info.st_size) + 1;
    reserve_big(raw, room, false);
    std::size_t filled = 0;
    for (;;) {
        // May move the data to a new block without wiping the old one, which is fine because only
        // ciphertext has been read so far.
        if (raw.size() == filled) raw.resize(filled + room);
        ssize_t n = ::read(fd, raw.data() + filled, raw.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return wexa_base::fail(io_error(err));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // The buffer is usually longer than what was read, so the length test uses `filled` and not
    // raw.size().
    if (filled < kMinFileSize || std::string_view(raw).substr(0, kMagic.size()) != kMagic)
        return wexa_base::fail(storage("state file is not a WEXA vault"));
    std::uint8_t* bytes = plain.base();
    const std::size_t size = filled - kMinFileSize;
    // The key, the place of the nonce and the associated data must match what write_aside gives
    // the sealer; changing one side alone makes existing files fail to open.
    auto opened = wexa_crypto::xchacha20poly1305::open_in_place(
        key_, ByteView(bytes + kMagic.size(), kNonceSize), wexa_base::as_bytes(kAssociatedData),
        std::span(bytes + kHeaderSize, size),
        std::span<const std::uint8_t, kTagSize>(bytes + kHeaderSize + size, kTagSize));
    if (!opened) return wexa_base::fail(storage("state file does not decrypt with this device's key"));
    plain.offset_ = kHeaderSize;
    plain.size_ = size;
    return std::optional<Plaintext>(std::move(plain));
}

Status Vault::save(ByteView plaintext) const {
    // Sized exactly, so the copy of the plaintext never moves to another block.
    Image image(kMinFileSize + plaintext.size());
    image.bytes.append(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
    image.bytes.append(kTagSize, '\0');
    return save(image);
}

Status Vault::save(Image& image) const {
    return save(image, {});
}

Status Vault::save(Image& image, const BeforeRename& before_rename) const {
    const fs::path tmp = temp_path();
    WEXA_TRY(wexa_base::Bytes nonce, write_aside(image, tmp));
    // At this point the old state file is still in place, and a refusal leaves it so. The rename
    // can still fail after the callback succeeds, so what the callback records must hold up with
    // either file in place.
    if (before_rename) {
        if (auto st = before_rename(nonce); !st) {
            ops_->unlink(tmp.c_str());
            return st;
        }
    }
    return put_in_place(tmp);
}

// An image is good for one call: afterwards it holds ciphertext or wiped bytes, and a second call
// would seal those. `where` has to be on the state file's filesystem for the later rename to work.
Result<wexa_base::Bytes> Vault::write_aside(Image& image, const fs::path& where) const {
    // Whatever goes wrong, no plaintext stays behind.
    struct Guard {
        Image& image;
        ~Guard() {
            // A failure midway leaves the buffer part ciphertext and part plaintext, so all of it
            // is wiped unless the sealing was finished.
            if (!image.sealed_) wexa_crypto::wipe(image.bytes);
            image.sealed_ = true;
        }
    } guard{image};
    std::span<std::uint8_t> bytes = writable(image.bytes);
    if (bytes.size() < kMinFileSize) return wexa_base::fail(storage("encrypt"));
    std::copy(kMagic.begin(), kMagic.end(), bytes.begin());
    // Drawn anew for each write, since a nonce must not repeat under the same key; 24 random bytes
    // are long enough to rule that out in practice.
    wexa_crypto::random_bytes(bytes.subspan(kMagic.size(), kNonceSize));
    auto sealer = wexa_crypto::xchacha20poly1305::Sealer::start(
        key_, bytes.subspan(kMagic.size(), kNonceSize), wexa_base::as_bytes(kAssociatedData));
    if (!sealer) return wexa_base::fail(storage("encrypt"));

    // Made afresh, never reused: whatever an earlier save left there goes first.
    const std::string tmp = where.string();
    if (ops_->unlink(tmp.c_str()) != 0 && errno != ENOENT) return wexa_base::fail(io_error(errno));
    // O_EXCL refuses a file or symlink that appeared since the unlink, so the bytes go only into a
    // file created here.
    int fd = ops_->open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return wexa_base::fail(io_error(errno));
    // A failed save closes and removes its temporary file.
    bool is_open = true;
    struct Cleanup {
        FileOps& ops;
        const std::string& tmp;
        int fd;
        bool& is_open;
        bool done = false;
        ~Cleanup() {
            if (done) return;
            if (is_open) ops.close(fd);
            ops.unlink(tmp.c_str());
        }
    } cleanup{*ops_, tmp, fd, is_open};
    // Narrowed before any byte is written, so the sealed state is never readable by others even briefly.
    if (ops_->fchmod(fd, 0600) != 0) return wexa_base::fail(io_error(errno));
    // Sealed and written a piece at a time, each piece's writeback started at once, so the disk works
    // while the rest is sealed and the final sync has little left to wait for.
    constexpr std::size_t kPiece = std::size_t{4} << 20;
    const std::size_t end = bytes.size() - kTagSize;
    // Starts at 0 while `at` starts after the header, so the first write carries the header along.
    // With 10 MiB of plaintext the pieces are 4, 4 and 2 MiB, the first write is 4 MiB + 32 bytes,
    // and the last is the 16-byte tag. With no plaintext the loop is skipped and the final write
    // sends header and tag together.
    std::size_t written = 0;
    for (std::size_t at = kHeaderSize; at < end;) {
        const std::size_t n = std::min(kPiece, end - at);
        // Sealing comes before the write of the same range, so no plaintext reaches the disk.
        sealer->seal(bytes.subspan(at, n));
        at += n;
        if (auto st = write_all(*ops_, fd, bytes.subspan(written, at - written)); !st)
            return wexa_base::fail(std::move(st).error());
        ::sync_file_range(fd, static_cast<off_t>(written), static_cast<off_t>(at - written),
                          SYNC_FILE_RANGE_WRITE);
        written = at;
    }
    sealer->finish(bytes.subspan(end).first<kTagSize>());
    image.sealed_ = true;
    if (auto st = write_all(*ops_, fd, bytes.subspan(written)); !st)
        return wexa_base::fail(std::move(st).error());
    // Has to finish before the rename, or a crash could leave the state file's name on data that
    // never reached the device. The early writeback above does not replace it.
    if (ops_->fsync(fd) != 0) return wexa_base::fail(io_error(errno));
    // Cleared before the close because Linux frees the descriptor even when close reports an
    // error; closing it again could hit a file another thread has just opened.
    is_open = false;
    if (ops_->close(fd) != 0) return wexa_base::fail(io_error(errno));
    cleanup.done = true;
    const auto nonce = bytes.subspan(kMagic.size(), kNonceSize);
    return wexa_base::Bytes(nonce.begin(), nonce.end());
}

// A failed rename leaves the old state file untouched. If only the directory sync fails, the error
// is returned although the new file is already in place.
Status Vault::put_in_place(const fs::path& written) const {
    if (ops_->rename(written.c_str(), path_.c_str()) != 0) {
        const int err = errno;
        ops_->unlink(written.c_str());
        return wexa_base::fail(io_error(err));
    }
    // The rename itself lasts only once the directory is on the device.
    return sync_dir(*ops_, path_.parent_path());
}

std::size_t Vault::file_size() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || st.st_size < 0) return 0;
    return static_cast<std::size_t>(st.st_size);
}

Status Vault::remove(bool keep_lock) const {
    std::error_code ec;
    // The state file goes before its journal: the other way round, a failure in between would
    // leave a state file that lacks its later changes. An error returns early with the lock still
    // held.
    fs::remove(path_, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return wexa_base::fail(storage(ec.message()));
    for (std::string_view name : {kJournalName, kJournalTemp}) {
        fs::remove(path_.parent_path() / name, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) return wexa_base::fail(storage(ec.message()));
    }
    remove_leftovers();
    // Given up last, so no other process starts writing here while files are still being removed.
    // The lock file itself stays.
    if (!keep_lock) unlock();
    return {};
}

void Vault::unlock() const {
    if (lock_) lock_->release();
}

void Vault::remove_leftovers() const {
    std::error_code ec;
    fs::remove(temp_path(), ec);
    fs::remove(next_path(), ec);
}

Status Vault::lock() {
    // Returning here also skips the removal of leftovers, which could otherwise take away a file
    // this process is still writing. After unlock() the fd is -1 and a new hold is taken, which
    // copies made earlier do not share.
    if (lock_ && lock_->fd >= 0) return {};
    auto held = std::make_shared<DirLock>();
    const fs::path file = path_.parent_path() / kLockName;
    held->fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (held->fd < 0) return wexa_base::fail(io_error(errno));
    // The lock belongs to the open file and not to the process, so a second vault in this process
    // is refused just as another process is.
    while (::flock(held->fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return wexa_base::fail(storage(std::string(kInUse)));
        return wexa_base::fail(io_error(errno));
    }
    // Set only once the lock is won. A refused attempt is destroyed with an empty key, so it
    // closes its own descriptor and leaves the real holder's entry alone.
    held->file = held_key(file);
    {
        std::lock_guard l(held_mu());
        held_here().insert(held->file);
    }
    lock_ = std::move(held);
    remove_leftovers();
    return {};
}

bool Vault::held_elsewhere() const {
    const fs::path file = path_.parent_path() / kLockName;
    {
        std::lock_guard l(held_mu());
        // Asked first because the probe below opens the file anew and would be refused by this
        // process's own hold too.
        if (held_here().contains(held_key(file))) return false;
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // Without a lock file nobody holds the lock; the probe does not create one.
    if (fd < 0) return false;
    int r = 0;
    while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    const bool busy = r != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // and with it the probe's own hold
    return busy;
}

// Says only that something is at the path, not that it is a vault or opens with this key.
bool Vault::exists() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0;
}

}  // namespace wexa_client::vault
