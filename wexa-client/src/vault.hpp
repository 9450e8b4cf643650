// The encrypted state file "state.wexa": "WEXAST01", a 24-byte nonce, then the XChaCha20-Poly1305
// ciphertext of the plaintext with its tag. Replaced whole on every save through a temporary file, a
// full sync and a rename, so a reader sees either the old file or the new one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "wexa-base/src/bytes.hpp"
#include "wexa-client/src/error.hpp"
#include "wexa-crypto/src/secret.hpp"

namespace wexa_client::vault {

inline constexpr std::string_view kMagic = "WEXAST01";
inline constexpr std::string_view kAssociatedData = "WEXA local state v1";
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kMinFileSize = 8 + kNonceSize + 16;
inline constexpr std::string_view kFileName = "state.wexa";

// The file calls a save makes, so tests can fail each one (permission tricks do not work as root).
// Each returns what the system call returns and leaves errno set on failure.
class FileOps {
  public:
    virtual ~FileOps() = default;
    virtual int open(const char* path, int flags, mode_t mode);
    virtual int fchmod(int fd, mode_t mode);
    virtual ssize_t write(int fd, const void* data, std::size_t size);
    virtual int fsync(int fd);
    virtual int close(int fd);
    virtual int rename(const char* from, const char* to);
};

// The real calls; shared by every vault that is given no other.
FileOps& system_file_ops();

class Vault {
  public:
    // The directory joined with "state.wexa"; touches nothing on disk. `ops` must outlive the vault.
    Vault(const std::filesystem::path& dir, wexa_base::ByteView key, FileOps* ops = &system_file_ops());

    const std::filesystem::path& path() const noexcept { return path_; }
    // The state path with the extension "tmp".
    std::filesystem::path temp_path() const;
    wexa_base::ByteView key() const noexcept { return key_.view(); }

    // Nothing when the file does not exist.
    Result<std::optional<wexa_crypto::SecretBuffer>> load() const;
    Status save(wexa_base::ByteView plaintext) const;
    // Absence counts as success; the temporary file is left alone.
    Status remove() const;
    bool exists() const;

  private:
    std::filesystem::path path_;
    wexa_crypto::SecretBuffer key_;
    FileOps* ops_;
};

}  // namespace wexa_client::vault
