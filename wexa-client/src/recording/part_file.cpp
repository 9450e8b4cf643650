/*
 * Writes call media to an encrypted file and reads it back. RecWriter gathers bytes into segments,
 * seals each under a fresh random key and appends it; finish() seals the last one, syncs the file
 * and hands path and key to a RecFile. RecFile::decrypt_to() walks the same segments in order and
 * passes the plaintext to a Sink. Both directions build their nonces with set_nonce(), so prefix,
 * counter and last flag must agree exactly. A writer that still holds its descriptor when released
 * deletes its file.
 */
#include "wexa-client/src/recording/part_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "wexa-client/src/attachments/file.hpp"
#include "wexa-crypto/src/aead.hpp"
#include "wexa-crypto/src/random.hpp"

namespace wexa_client::recording {

namespace fs = std::filesystem;
namespace aead = wexa_crypto::xchacha20poly1305;

namespace {

// 4294967294 full segments and a last one a byte short of full. The highest segment number is then
// 4294967294, so the 32-bit cast in decrypt_to() loses nothing.
constexpr std::uint64_t kMaxBody = 4294967294ULL * kStoredSegment + kStoredSegment - 1;

// Call it straight after the failing system call, before anything else can change errno.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

// One error for a bad header, a wrong length and a failed tag, so the caller cannot tell them
// apart.
Error no_decrypt() {
    return Error::Security{std::string(kNoDecrypt)};
}

// The nonce of segment `counter`: prefix, big-endian counter, last flag.
void set_nonce(wexa_crypto::SecretBuffer& nonce, std::uint32_t counter, bool last) {
    // Only these five bytes differ between segments. Counter 258 on the last segment gives 0, 0,
    // 1, 2, 1.
    nonce[kPrefixSize + 0] = static_cast<std::uint8_t>(counter >> 24);
    nonce[kPrefixSize + 1] = static_cast<std::uint8_t>(counter >> 16);
    nonce[kPrefixSize + 2] = static_cast<std::uint8_t>(counter >> 8);
    nonce[kPrefixSize + 3] = static_cast<std::uint8_t>(counter);
    nonce[kPrefixSize + 4] = last ? 1 : 0;
}

// Loops because write() may take only part of the bytes. On false, errno holds the reason and some
// bytes may already be in the file.
bool write_fd(int fd, wexa_base::ByteView bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Exactly out.size() bytes, or false on a failure or an early end.
bool read_exact(int fd, std::span<std::uint8_t> out) {
    while (!out.empty()) {
        ssize_t n = ::read(fd, out.data(), out.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Closes the descriptor on each early return of decrypt_to().
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// The extension is what clean_leftovers() looks for, so the two must change together.
fs::path part_path(const fs::path& dir, std::string_view token) {
    return dir / (std::string(token) + ".part");
}

wexa_base::Status FdSink::write_all(wexa_base::ByteView bytes) {
    if (!write_fd(fd_, bytes)) return wexa_base::fail(last_error().message());
    return {};
}

Result<RecWriter> RecWriter::create(const fs::path& path) {
    return create_with_limit(path, kDefaultLimit);
}

Result<RecWriter> RecWriter::create_with_limit(const fs::path& path, std::uint64_t limit) {
    RecWriter w;
    w.key_ = wexa_crypto::random_secret(aead::kKeySize);
    w.nonce_ = wexa_crypto::SecretBuffer(aead::kNonceSize);
    // Only the prefix is random; set_nonce() fills the other bytes before each seal.
    wexa_crypto::random_bytes(std::span(w.nonce_.data(), kPrefixSize));
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail(attachments::io(ec));
    }
    // O_EXCL makes an existing file an error instead of overwriting it, and 0600 limits access to
    // the owner.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(attachments::io(last_error()));
    std::uint8_t header[kHeaderSize];
    std::memcpy(header, kMagic.data(), kMagic.size());
    std::memcpy(header + kMagic.size(), w.nonce_.data(), kPrefixSize);
    if (!write_fd(fd, header)) {
        Error e = attachments::io(last_error());
        ::close(fd);  // left for the next start's clean-up
        return fail(std::move(e));
    }
    w.path_ = path;
    // From here the writer owns the file: with fd_ set, release() closes and deletes it.
    w.fd_ = fd;
    w.limit_ = limit;
    w.buf_ = wexa_crypto::SecretBuffer(kSegment);
    w.out_.resize(kStoredSegment);
    return w;
}

// The source is left with fd_ at -1, so its destructor does not delete the file that now belongs
// to this writer.
RecWriter::RecWriter(RecWriter&& other) noexcept
    : path_(std::move(other.path_)),
      buf_(std::move(other.buf_)),
      fill_(std::exchange(other.fill_, 0)),
      out_(std::move(other.out_)),
      key_(std::move(other.key_)),
      nonce_(std::move(other.nonce_)),
      written_(other.written_),
      limit_(other.limit_),
      fd_(std::exchange(other.fd_, -1)),
      counter_(other.counter_) {}

RecWriter& RecWriter::operator=(RecWriter&& other) noexcept {
    if (this != &other) {
        // An unfinished recording held by the target is deleted before the new one is taken over.
        release();
        path_ = std::move(other.path_);
        buf_ = std::move(other.buf_);
        fill_ = std::exchange(other.fill_, 0);
        out_ = std::move(other.out_);
        key_ = std::move(other.key_);
        nonce_ = std::move(other.nonce_);
        written_ = other.written_;
        limit_ = other.limit_;
        fd_ = std::exchange(other.fd_, -1);
        counter_ = other.counter_;
    }
    return *this;
}

RecWriter::~RecWriter() {
    release();
}

void RecWriter::release() noexcept {
    // An open descriptor marks an unfinished file. finish() takes the descriptor out first, so a
    // finished file is kept.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    buf_.clear();
    key_.clear();
    nonce_.clear();
    fill_ = 0;
}

Status RecWriter::write(wexa_base::ByteView chunk) {
    if (fd_ < 0) return fail(Error::Refused{"the recording is already finished"});
    std::uint64_t total = written_ + chunk.size();
    // A sum that wrapped round is pinned to the maximum so that it cannot slip under the limit.
    if (total < written_) total = std::numeric_limits<std::uint64_t>::max();
    if (total > limit_)
        return fail(Error::Refused{fmt::format("the recording reached the {} GiB limit", limit_ >> 30)});
    written_ = total;
    // A 600000-byte chunk on an empty buffer seals two segments directly and leaves 75712 bytes
    // pending; a chunk of exactly 262144 bytes only fills the buffer.
    while (!chunk.empty()) {
        // A full buffer is sealed only once another byte is waiting, so the last segment stays short.
        if (fill_ == kSegment) {
            if (auto s = seal(std::span(buf_.data(), kSegment), false); !s) {
                // Takes back only the bytes not yet buffered, so written_ still equals what is
                // sealed plus what is pending.
                written_ -= chunk.size();
                return s;
            }
            fill_ = 0;
        }
        // Whole segments with more to come go straight from the chunk to the file.
        if (fill_ == 0 && chunk.size() > kSegment) {
            if (auto s = seal(chunk.first(kSegment), false); !s) {
                // The segment that failed becomes the pending buffer and stays counted; only the
                // bytes after it are taken back.
                std::memcpy(buf_.data(), chunk.data(), kSegment);
                fill_ = kSegment;
                written_ -= chunk.size() - kSegment;
                return s;
            }
            chunk = chunk.subspan(kSegment);
            continue;
        }
        std::size_t n = std::min(kSegment - fill_, chunk.size());
        std::memcpy(buf_.data() + fill_, chunk.data(), n);
        fill_ += n;
        chunk = chunk.subspan(n);
    }
    return {};
}

Status RecWriter::seal(wexa_base::ByteView plain, bool last) {
    const std::size_t n = plain.size();
    set_nonce(nonce_, counter_, last);
    // Sealed in a copy, so a failed file write leaves the pending plaintext as it was.
    std::memcpy(out_.data(), plain.data(), n);
    auto sealed = aead::seal_in_place(key_, nonce_, {}, std::span(out_.data(), n),
                                      std::span<std::uint8_t, kTagSize>(out_.data() + n, kTagSize));
    if (!sealed) return fail(Error::Crypto{"recording encryption"});
    if (fd_ < 0) return fail(Error::Refused{"the recording is already finished"});
    if (!write_fd(fd_, std::span(out_.data(), n + kTagSize))) return fail(attachments::io(last_error()));
    // A wrapped counter would repeat a nonce under the same key. The highest number that succeeds
    // is 4294967294, matching kMaxBody.
    if (counter_ == std::numeric_limits<std::uint32_t>::max())
        return fail(Error::Refused{"the recording is too long"});
    ++counter_;
    return {};
}

Result<RecFile> RecWriter::finish() && {
    // The local writer now owns the file, so a failed seal deletes it on return, and the caller's
    // object refuses further writes.
    RecWriter self = std::move(*this);
    // The last segment must be shorter than a full one, so a full buffer goes out as an ordinary
    // segment followed by an empty last one. Exactly 262144 bytes of media make a file of 27 +
    // 262160 + 16 = 262203 bytes.
    if (self.fill_ == kSegment) {
        WEXA_TRY_VOID(self.seal(std::span(self.buf_.data(), kSegment), false));
        self.fill_ = 0;
    }
    WEXA_TRY_VOID(self.seal(std::span(self.buf_.data(), self.fill_), true));
    self.fill_ = 0;
    int fd = std::exchange(self.fd_, -1);
    int synced = ::fsync(fd);
    // Taken before close(), which may change errno; it means something only when the sync failed.
    Error e = attachments::io(last_error());
    ::close(fd);
    // A failed sync leaves the file for the next start's clean-up.
    if (synced != 0) return fail(std::move(e));
    return RecFile(self.path_, std::move(self.key_), self.written_);
}

void RecWriter::discard() && {
    RecWriter self = std::move(*this);
    self.release();
}

Result<std::uint64_t> RecFile::decrypt_to(Sink& sink) const {
    Fd f;
    f.fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) return fail(attachments::io(last_error()));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail(attachments::io(last_error()));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Even an empty recording has the header and one tag, 43 bytes.
    if (size < kHeaderSize + kTagSize) return fail(no_decrypt());
    std::uint8_t header[kHeaderSize];
    if (!read_exact(f.fd, header) || std::memcmp(header, kMagic.data(), kMagic.size()) != 0)
        return fail(no_decrypt());
    wexa_crypto::SecretBuffer nonce(aead::kNonceSize);
    std::memcpy(nonce.data(), header + kMagic.size(), kPrefixSize);
    const std::uint64_t body = size - kHeaderSize;
    const std::uint64_t n = body / kStoredSegment, r = body % kStoredSegment;
    // The remainder is the last segment and holds at least its tag, so a file cut at a segment
    // boundary fails here. A body of 262176 bytes gives n = 1 and r = 16: one full segment and an
    // empty last one.
    if (r < kTagSize || body > kMaxBody) return fail(no_decrypt());
    wexa_crypto::SecretBuffer seg(kStoredSegment);
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i <= n; ++i) {
        const bool last = i == n;
        const std::size_t len = last ? static_cast<std::size_t>(r) : kStoredSegment;
        if (!read_exact(f.fd, std::span(seg.data(), len))) return fail(no_decrypt());
        // The flag is part of the nonce, so a file cut inside a segment, or with segments swapped,
        // fails to open.
        set_nonce(nonce, static_cast<std::uint32_t>(i), last);
        const std::size_t plain = len - kTagSize;
        auto opened =
            aead::open_in_place(key_, nonce, {}, std::span(seg.data(), plain),
                                std::span<const std::uint8_t, kTagSize>(seg.data() + plain, kTagSize));
        if (!opened) return fail(no_decrypt());
        auto put = sink.write_all(std::span(seg.data(), plain));
        // Wiped before the result is checked, so a failing sink leaves no plaintext behind in this
        // buffer.
        wexa_crypto::wipe(std::span(seg.data(), plain));
        if (!put) return fail(Error::Storage{put.error()});
        total += plain;
    }
    if (auto flushed = sink.flush(); !flushed) return fail(Error::Storage{flushed.error()});
    return total;
}

void RecFile::remove() && {
    std::error_code ignored;
    fs::remove(path_, ignored);
    // Wiped even if the deletion failed; the file cannot be decrypted without the key.
    key_.clear();
}

// Does not check whether a writer still has a file open, so run it before any recording starts in
// `dir`. An entry that cannot be deleted is skipped and not counted.
std::size_t clean_leftovers(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    std::size_t count = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (p.extension() != ".part") continue;
        std::error_code e2;
        if (!fs::is_regular_file(p, e2)) continue;
        if (fs::remove(p, e2)) ++count;
    }
    return count;
}

}  // namespace wexa_client::recording
