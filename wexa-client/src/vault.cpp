/*
 * Keeps one encrypted state blob on disk and hands its plaintext back. Saving encrypts under the
 * vault's key with a new random nonce, writes magic, nonce and ciphertext to a temporary file,
 * syncs it and renames it over the state file. Loading reverses this: read everything, check
 * length and magic, then decrypt. Saves go through the replaceable FileOps, while loading,
 * removing and the existence check call the system directly.
 */
#include "wexa-client/src/vault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "wexa-crypto/src/aead.hpp"
#include "wexa-crypto/src/random.hpp"

namespace wexa_client::vault {

namespace {

namespace fs = std::filesystem;
using wexa_base::ByteView;

Error storage(std::string text) {
    return Error::Storage{std::move(text)};
}

Error io_error(int err) {
    return storage(std::generic_category().message(err));
}

// Retries interrupted writes and continues short ones until every byte is written.
Status write_all(FileOps& ops, int fd, ByteView data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ops.write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return wexa_base::fail(io_error(errno));
        }
        // A zero-byte write makes no progress and would loop forever, so it is reported as EIO.
        if (n == 0) return wexa_base::fail(io_error(EIO));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

// The leading :: matters in these wrappers: an unqualified call would find the member itself and
// recurse.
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
int FileOps::close(int fd) {
    return ::close(fd);
}
int FileOps::rename(const char* from, const char* to) {
    return ::rename(from, to);
}

FileOps& system_file_ops() {
    static FileOps ops;
    return ops;
}

Vault::Vault(const fs::path& dir, ByteView key, FileOps* ops)
    : path_(dir / kFileName), key_(key), ops_(ops) {}

fs::path Vault::temp_path() const {
    fs::path p = path_;
    p.replace_extension("tmp");
    return p;
}

Result<std::optional<wexa_crypto::SecretBuffer>> Vault::load() const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is a success holding an empty optional, so callers must test both the
        // result and the optional.
        if (errno == ENOENT) return std::optional<wexa_crypto::SecretBuffer>{};
        return wexa_base::fail(io_error(errno));
    }
    // Read straight into a buffer of the file's size (growing it should the file grow meanwhile).
    wexa_base::Bytes raw;
    struct stat info {};
    std::size_t room = 65536;
    // The extra byte leaves space for the read that reports end of file: a 100-byte file gets 101,
    // the first read can fill 100 and the next returns 0 without another resize.
    if (::fstat(fd, &info) == 0 && info.st_size > 0) room = static_cast<std::size_t>(info.st_size) + 1;
    std::size_t filled = 0;
    for (;;) {
        if (raw.size() - filled == 0) raw.resize(filled + room);
        ssize_t n = ::read(fd, raw.data() + filled, raw.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno.
            int err = errno;
            ::close(fd);
            return wexa_base::fail(io_error(err));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    raw.resize(filled);
    // The length test must come first: with at least 8 + 24 + 16 = 48 bytes, the slices below stay
    // in range.
    if (raw.size() < kMinFileSize || wexa_base::as_text(ByteView(raw).first(kMagic.size())) != kMagic)
        return wexa_base::fail(storage("state file is not a WEXA vault"));
    ByteView nonce = ByteView(raw).subspan(kMagic.size(), kNonceSize);
    ByteView sealed = ByteView(raw).subspan(kMagic.size() + kNonceSize);
    auto opened =
        wexa_crypto::xchacha20poly1305::open(key_, nonce, wexa_base::as_bytes(kAssociatedData), sealed);
    if (!opened) return wexa_base::fail(storage("state file does not decrypt with this device's key"));
    wexa_crypto::SecretBuffer plain(*opened);
    // Wiped only after the secret buffer has been built from it.
    wexa_crypto::wipe(*opened);
    return std::optional<wexa_crypto::SecretBuffer>(std::move(plain));
}

Status Vault::save(ByteView plaintext) const {
    auto nonce = wexa_crypto::random_array<kNonceSize>();
    auto sealed =
        wexa_crypto::xchacha20poly1305::seal(key_, nonce, wexa_base::as_bytes(kAssociatedData), plaintext);
    if (!sealed) return wexa_base::fail(storage("encrypt"));

    const std::string tmp = temp_path().string();
    int fd = ops_->open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return wexa_base::fail(io_error(errno));
    // Takes the error by value, so errno is read before close can change it.
    auto fail_closing = [&](int err) {
        ops_->close(fd);
        return wexa_base::fail(io_error(err));
    };
    // Narrowed before any byte is written, so the sealed state is never readable by others even briefly.
    if (ops_->fchmod(fd, 0600) != 0) return fail_closing(errno);
    for (ByteView part : {wexa_base::as_bytes(kMagic), ByteView(nonce), ByteView(*sealed)}) {
        if (auto st = write_all(*ops_, fd, part); !st) {
            ops_->close(fd);
            return st;
        }
    }
    // Synced before the rename, so the final name does not come to refer to data still unwritten.
    if (ops_->fsync(fd) != 0) return fail_closing(errno);
    if (ops_->close(fd) != 0) return wexa_base::fail(io_error(errno));
    if (ops_->rename(tmp.c_str(), path_.c_str()) != 0) return wexa_base::fail(io_error(errno));
    return {};
}

Status Vault::remove() const {
    std::error_code ec;
    fs::remove(path_, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return wexa_base::fail(storage(ec.message()));
    return {};
}

// False covers every stat failure, not just absence; load tells them apart.
bool Vault::exists() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0;
}

}  // namespace wexa_client::vault
