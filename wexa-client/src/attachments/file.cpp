/*
 * Turns a stream of plaintext into a sealed attachment file and reads any byte range back out. The
 * size helpers fix the layout from the plaintext length alone, so the writer and the reader reach
 * the same chunk boundaries without storing them in the file. encrypt_to_file pulls from a Reader,
 * pads, seals, hashes and writes chunk by chunk, and returns the key and digest. Decryptor::open
 * takes the key and size from the record and the nonce prefix from the header; read_into then maps
 * offsets to chunks, and read_at and PlainReader are built on it.
 */
#include "wexa-client/src/attachments/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include "wexa-base/src/encoding.hpp"
#include "wexa-crypto/src/aead.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_client::attachments {

namespace aead = wexa_crypto::xchacha20poly1305;

namespace {

using Nonce = std::array<std::uint8_t, aead::kNonceSize>;

// The index goes in big-endian after the prefix, so chunk 258 that is not the last ends in 00 00
// 01 02 00. Only its low 32 bits are kept, so nonces under one prefix stay distinct for up to 2^32
// chunks. Sealing and opening must build identical bytes or the tag check fails.
Nonce nonce_of(const std::array<std::uint8_t, kPrefixSize>& prefix, std::uint64_t i, bool last) {
    Nonce n{};
    std::copy(prefix.begin(), prefix.end(), n.begin());
    const auto c = static_cast<std::uint32_t>(i);
    n[19] = static_cast<std::uint8_t>(c >> 24);
    n[20] = static_cast<std::uint8_t>(c >> 16);
    n[21] = static_cast<std::uint8_t>(c >> 8);
    n[22] = static_cast<std::uint8_t>(c);
    n[23] = last ? 1 : 0;
    return n;
}

// Needs i below chunk_count(padded), since the subtraction is unsigned. With padded 270336, chunk
// 0 has 262144 bytes and chunk 1 the remaining 8192.
std::size_t chunk_len(std::uint64_t padded, std::uint64_t i) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, padded - i * kChunk));
}

// Call this straight after the failing system call, before anything else can change errno. In a
// return statement it runs before the Fd destructor calls close.
Error last_errno() {
    return io(std::error_code(errno, std::generic_category()));
}

Status write_all(int fd, wexa_base::ByteView bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_errno());
        }
        // write may accept only part of the bytes, so the loop goes on with the rest.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// Reads until `out` is full or the end; the count, or -1 with errno.
ssize_t pread_full(int fd, std::span<std::uint8_t> out, std::uint64_t at) {
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(at + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // End of file gives a short count rather than an error; callers compare it with the length
        // they expected.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Closes the descriptor on every early return, until release() passes ownership on and leaves -1
// behind.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

}  // namespace

std::uint64_t padded_size(std::uint64_t size) {
    // Empty input still pads to one byte, so there is a chunk to seal; it also keeps zero out of
    // the bit arithmetic below.
    if (size < 2) return 1;
    const std::uint64_t e = std::bit_width(size) - 1;
    // Rounds up to a multiple of 2^(e-s), so nearby sizes share one file length. For 270000, e is
    // 18 and s is 5, the mask is 8191 and the result is 270336.
    const std::uint64_t s = std::bit_width(e) - 1 + 1;
    const std::uint64_t mask = (std::uint64_t{1} << (e - s)) - 1;
    return (size + mask) & ~mask;
}

std::uint64_t chunk_count(std::uint64_t padded) {
    return std::max<std::uint64_t>(1, (padded + kChunk - 1) / kChunk);
}

// Must agree with the total that encrypt_to_file counts. For 270000 bytes that is 27 + 270336 + 2
// * 16 = 270395.
std::uint64_t encrypted_size(std::uint64_t size) {
    const std::uint64_t p = padded_size(size);
    return kHeaderSize + p + kTagSize * chunk_count(p);
}

Error io(const std::error_code& e) {
    return Error::Storage{e.message()};
}

Error storage_err(std::string_view what) {
    return Error::Storage{std::string(what)};
}

FileReader::~FileReader() {
    if (fd_ >= 0) ::close(fd_);
}

wexa_base::Result<std::size_t, std::string> FileReader::read(std::span<std::uint8_t> out) {
    for (;;) {
        ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(pos_));
        if (n >= 0) {
            // The position moves only by what was read, so a short read or a failure loses
            // nothing.
            pos_ += static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) return wexa_base::fail(std::error_code(errno, std::generic_category()).message());
    }
}

wexa_base::Result<std::size_t, std::string> BytesReader::read(std::span<std::uint8_t> out) {
    std::size_t n = std::min(out.size(), bytes_.size() - pos_);
    // pos_ never passes the end, so the subtraction above cannot wrap. The guard keeps memcpy away
    // from the possibly null pointers of empty buffers.
    if (n > 0) std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
}

Result<Encrypted> encrypt_to_file(Reader& source, std::uint64_t size, const std::filesystem::path& dest) {
    Encrypted out{wexa_crypto::random_secret(aead::kKeySize), {}, 0};
    const auto prefix = wexa_crypto::random_array<kPrefixSize>();
    const std::uint64_t padded = padded_size(size);
    const std::uint64_t chunks = chunk_count(padded);

    Fd fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fail(last_errno());
    wexa_crypto::Sha256 sha;
    std::array<std::uint8_t, kHeaderSize> header{};
    std::copy(kMagic.begin(), kMagic.end(), header.begin());
    std::copy(prefix.begin(), prefix.end(), header.begin() + kMagic.size());
    // The digest covers the bytes as stored, header and tags included, so it can be checked
    // without the key.
    sha.update(header);
    WEXA_TRY_VOID(write_all(fd.get(), header));
    std::uint64_t total = kHeaderSize;

    // The plaintext and, behind it, the tag: one buffer written whole per chunk.
    wexa_crypto::SecretBuffer buf(kStoredChunk);
    std::uint64_t left = size;
    for (std::uint64_t i = 0; i < chunks; ++i) {
        const std::size_t c = chunk_len(padded, i);
        // d is the real plaintext in this chunk and c its padded length; d can be 0, as for an
        // empty source, where c is 1. Source bytes beyond `size` are not read.
        const std::size_t d = static_cast<std::size_t>(std::min<std::uint64_t>(c, left));
        std::size_t got = 0;
        while (got < d) {
            auto n = source.read(buf.span().subspan(got, d - got));
            if (!n) return fail(Error::Storage{n.error()});
            if (*n == 0) return fail(Error::Refused{"the file got shorter while reading it"});
            got += *n;
        }
        left -= d;
        // The buffer still holds the previous chunk's ciphertext, so the padding has to be zeroed
        // explicitly.
        if (c > d) std::memset(buf.data() + d, 0, c - d);
        const Nonce nonce = nonce_of(prefix, i, i + 1 == chunks);
        auto data = buf.span().subspan(0, c);
        auto tag = buf.span().subspan(c, kTagSize).first<kTagSize>();
        // Sealing overwrites the plaintext in the buffer, so what is hashed and written below is
        // ciphertext and tag.
        if (!aead::seal_in_place(out.key, nonce, {}, data, tag))
            return fail(Error::Crypto{"attachment encryption"});
        const wexa_base::ByteView stored(buf.data(), c + kTagSize);
        sha.update(stored);
        WEXA_TRY_VOID(write_all(fd.get(), stored));
        total += stored.size();
    }
    // Success is reported only after the data has been synced.
    if (::fsync(fd.get()) != 0) return fail(last_errno());
    out.digest = wexa_base::hex(sha.finish());
    out.ct = total;
    return out;
}

Decryptor::Decryptor(int fd, wexa_crypto::SecretBuffer key, std::array<std::uint8_t, kPrefixSize> prefix,
                     std::uint64_t size)
    : fd_(fd),
      key_(std::move(key)),
      prefix_(prefix),
      size_(size),
      padded_(padded_size(size)),
      chunks_(chunk_count(padded_)) {}

Decryptor::~Decryptor() {
    if (fd_ >= 0) ::close(fd_);
    wexa_crypto::wipe(prefix_);
}

// Leaves -1 in the source, so only the new object closes the descriptor.
Decryptor::Decryptor(Decryptor&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      key_(std::move(o.key_)),
      prefix_(o.prefix_),
      size_(o.size_),
      padded_(o.padded_),
      chunks_(o.chunks_),
      scratch_(std::move(o.scratch_)) {}

Result<Decryptor> Decryptor::open(const std::filesystem::path& path, const Attachment& record) {
    auto raw = wexa_proto::unb64(record.key);
    if (!raw) return fail(Error(raw.error()));
    wexa_crypto::SecretBuffer key(*raw);
    // Wiped before the first check that can return, so the decoded key does not linger in `raw`.
    wexa_crypto::wipe(*raw);
    if (key.size() != aead::kKeySize) return fail(Error::Security{std::string(kNoDecrypt)});
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(last_errno());
    std::array<std::uint8_t, kHeaderSize> header{};
    // The prefix is not checked here, but it is part of each nonce, so a changed one makes chunks
    // fail to open.
    if (pread_full(fd.get(), header, 0) != static_cast<ssize_t>(kHeaderSize) ||
        !std::equal(kMagic.begin(), kMagic.end(), header.begin()))
        return fail(Error::Security{std::string(kNoDecrypt)});
    std::array<std::uint8_t, kPrefixSize> prefix{};
    std::copy_n(header.begin() + kMagic.size(), kPrefixSize, prefix.begin());
    return Decryptor(fd.release(), std::move(key), prefix, record.size);
}

// A chunk can only be authenticated whole, so even a one-byte read loads and opens its full chunk.
// With size 270000, offset 262100 and 100 bytes wanted, the first pass copies 44 bytes from chunk
// 0 and the second 56 from chunk 1. After an error, `out` may already hold bytes from earlier
// chunks.
Result<std::size_t> Decryptor::read_into(std::uint64_t offset, std::span<std::uint8_t> out) const {
    const std::uint64_t want = out.size();
    // Testing against the maximum first keeps offset + want from wrapping. Capping at size_ keeps
    // padding out of the result.
    const std::uint64_t end =
        want > std::numeric_limits<std::uint64_t>::max() - offset ? size_ : std::min(offset + want, size_);
    if (offset >= end) return std::size_t{0};
    if (scratch_.size() != kStoredChunk) scratch_ = wexa_crypto::SecretBuffer(kStoredChunk);
    wexa_crypto::SecretBuffer& chunk = scratch_;
    std::size_t written = 0;
    while (offset < end) {
        const std::uint64_t k = offset / kChunk;
        const std::size_t c = chunk_len(padded_, k);
        auto stored = chunk.span().subspan(0, c + kTagSize);
        // Stored chunks before the last all have the same length, so chunk 1 starts at 27 + 262160
        // = 262187.
        ssize_t n = pread_full(fd_, stored, kHeaderSize + k * kStoredChunk);
        if (n < 0) return fail(last_errno());
        if (static_cast<std::size_t>(n) != stored.size())
            return fail(Error::Security{std::string(kNoDecrypt)});
        const Nonce nonce = nonce_of(prefix_, k, k + 1 == chunks_);
        auto data = stored.subspan(0, c);
        std::span<const std::uint8_t, kTagSize> tag(stored.data() + c, kTagSize);
        if (!aead::open_in_place(key_, nonce, {}, data, tag))
            return fail(Error::Security{std::string(kNoDecrypt)});
        const std::size_t from = static_cast<std::size_t>(offset % kChunk);
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, c - from));
        std::memcpy(out.data() + written, data.data() + from, take);
        wexa_crypto::wipe(data);
        written += take;
        offset += take;
    }
    return written;
}

Result<wexa_base::Bytes> Decryptor::read_at(std::uint64_t offset, std::uint64_t len) const {
    if (offset >= size_) return wexa_base::Bytes{};
    // Clamping before the allocation lets callers pass a huge len to mean "to the end".
    const std::uint64_t n = std::min(len, size_ - offset);
    wexa_base::Bytes out(static_cast<std::size_t>(n));
    WEXA_TRY(std::size_t got, read_into(offset, out));
    out.resize(got);
    return out;
}

wexa_base::Result<std::size_t, std::string> PlainReader::read(std::span<std::uint8_t> out) {
    if (out.empty() || pos_ >= d_.size()) return std::size_t{0};
    // A buffer of kChunk bytes keeps reads aligned to one chunk each. Smaller ones open the same
    // chunk repeatedly: 4096-byte reads open it 64 times.
    auto n = d_.read_into(pos_, out.first(std::min(out.size(), kChunk)));
    if (!n) return wexa_base::fail(n.error().to_string());
    pos_ += *n;
    return *n;
}

}  // namespace wexa_client::attachments
