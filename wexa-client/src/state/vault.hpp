// The encrypted state file "state.wexa": "WEXAST01", a 24-byte nonce, then the XChaCha20-Poly1305
// ciphertext of the plaintext with its tag. Replaced whole on every save through a temporary file made
// afresh, a full sync, a rename and a sync of the directory, so a reader sees either the old file or the
// new one. The process using a data directory holds the lock on "state.lock" in it, so no two writers
// ever share one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wexa-base/src/bytes.hpp"
#include "wexa-client/src/records/error.hpp"
#include "wexa-crypto/src/secret.hpp"

namespace wexa_client::vault {

inline constexpr std::string_view kMagic = "WEXAST01";
inline constexpr std::string_view kAssociatedData = "WEXA local state v1";
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kHeaderSize = 8 + kNonceSize;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMinFileSize = kHeaderSize + kTagSize;
inline constexpr std::string_view kFileName = "state.wexa";
inline constexpr std::string_view kLockName = "state.lock";
// The journal of changes since the state file was written, and the temporary file of a new one.
inline constexpr std::string_view kJournalName = "state.journal";
inline constexpr std::string_view kJournalTemp = "state.journal.tmp";
inline constexpr std::string_view kInUse = "this data directory is in use by another WEXA process";

// The bytes of a state file built in one buffer: kHeaderSize bytes of room for the magic and the nonce,
// the plaintext, then kTagSize bytes of room for the tag. The vault seals the plaintext where it lies and
// writes the buffer as it is. The buffer is the one kept from one save to the next (a big state then
// reuses memory already mapped instead of faulting in tens of megabytes of fresh pages every time) and
// goes back wiped, unless it holds only the sealed file.
class Image {
  public:
    // Holds the header room, with room reserved for `expected` bytes in all.
    explicit Image(std::size_t expected = 0);
    ~Image();
    Image(Image&& other) noexcept;
    Image& operator=(Image&& other) noexcept;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // The image so far; the vault fills in the header and the tag.
    std::string bytes;
    // Room for `total` bytes in all; a big buffer is advised onto huge pages.
    void reserve(std::size_t total);
    // What lies between the header room and the tag room (the last kTagSize bytes).
    wexa_base::ByteView plaintext() const noexcept;

  private:
    friend class Vault;
    void give_back() noexcept;
    bool sealed_ = false;
};

// The decrypted state, in the buffer the file was read into; wiped when dropped.
class Plaintext {
  public:
    Plaintext() = default;
    ~Plaintext();
    Plaintext(Plaintext&& other) noexcept;
    Plaintext& operator=(Plaintext&& other) noexcept;
    Plaintext(const Plaintext&) = delete;
    Plaintext& operator=(const Plaintext&) = delete;

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::uint8_t* data() noexcept { return base() + offset_; }
    const std::uint8_t* data() const noexcept { return base() + offset_; }
    std::uint8_t* begin() noexcept { return data(); }
    std::uint8_t* end() noexcept { return data() + size_; }
    const std::uint8_t* begin() const noexcept { return data(); }
    const std::uint8_t* end() const noexcept { return data() + size_; }
    std::uint8_t& operator[](std::size_t i) noexcept { return data()[i]; }
    std::uint8_t operator[](std::size_t i) const noexcept { return data()[i]; }
    wexa_base::ByteView view() const noexcept { return {data(), size_}; }
    operator wexa_base::ByteView() const noexcept { return view(); }
    // The nonce of the file it was read from, which names that write of the file.
    wexa_base::ByteView nonce() const noexcept {
        return offset_ < kHeaderSize ? wexa_base::ByteView()
                                     : wexa_base::ByteView(base() + kMagic.size(), kNonceSize);
    }
    // Constant time in the contents.
    friend bool operator==(const Plaintext& a, const Plaintext& b) noexcept;

  private:
    friend class Vault;
    std::uint8_t* base() noexcept { return reinterpret_cast<std::uint8_t*>(buffer_.data()); }
    const std::uint8_t* base() const noexcept {
        return reinterpret_cast<const std::uint8_t*>(buffer_.data());
    }
    void wipe() noexcept;
    std::string buffer_;
    std::size_t offset_ = 0;
    std::size_t size_ = 0;
};

// The file calls a save makes, so tests can fail each one (permission tricks do not work as root).
// Each returns what the system call returns and leaves errno set on failure.
class FileOps {
  public:
    virtual ~FileOps() = default;
    virtual int open(const char* path, int flags, mode_t mode);
    virtual int fchmod(int fd, mode_t mode);
    virtual ssize_t write(int fd, const void* data, std::size_t size);
    virtual int fsync(int fd);
    virtual int ftruncate(int fd, off_t size);
    virtual int close(int fd);
    virtual int rename(const char* from, const char* to);
    virtual int unlink(const char* path);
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
    // The state path with the extension "next": the state file a compaction in the background writes.
    std::filesystem::path next_path() const;
    wexa_base::ByteView key() const noexcept { return key_.view(); }
    FileOps& ops() const noexcept { return *ops_; }

    // Nothing when the file does not exist.
    Result<std::optional<Plaintext>> load() const;
    Status save(wexa_base::ByteView plaintext) const;
    // Seals the image in place and writes it; afterwards it holds no plaintext, whatever the outcome.
    Status save(Image& image) const;
    // Called with the new file's nonce once the file is on the device and before it replaces the old
    // one; its failure fails the save.
    using BeforeRename = std::function<Status(wexa_base::ByteView nonce)>;
    Status save(Image& image, const BeforeRename& before_rename) const;
    // The two halves of a save: the image sealed in place and written to `where`, made afresh and
    // synced (its nonce), then that file renamed over the state file and the directory synced. A
    // failed rename removes `where`.
    Result<wexa_base::Bytes> write_aside(Image& image, const std::filesystem::path& where) const;
    Status put_in_place(const std::filesystem::path& written) const;
    // The size of the state file now, 0 when there is none: a save's first guess of its size.
    std::size_t file_size() const;
    // Removes the state file, its journal and whatever else a save leaves beside them, then gives up
    // the directory's lock unless told to keep it (for files to go after it); absence counts as success.
    Status remove(bool keep_lock = false) const;
    void unlock() const;
    bool exists() const;

    // Takes the directory's lock for as long as this vault (or a copy) lives, then removes what an
    // interrupted save left behind. Another holder, in this process or another, is refused with
    // kInUse; nothing is written then.
    Status lock();
    bool locked() const noexcept { return lock_ != nullptr; }
    // Whether another process holds the directory's lock now; a hold of this process counts as none.
    // Takes nothing and writes nothing.
    bool held_elsewhere() const;
    // The temporary file an interrupted save may leave behind; removed only under the lock.
    void remove_leftovers() const;

  private:
    struct DirLock;
    std::filesystem::path path_;
    wexa_crypto::SecretBuffer key_;
    FileOps* ops_;
    std::shared_ptr<DirLock> lock_;
};

// Writes every byte, retrying interrupted writes and continuing short ones.
Status write_all(FileOps& ops, int fd, wexa_base::ByteView data);
// Flushes a directory's entries (a rename or removal in it) to the storage device.
Status sync_dir(FileOps& ops, const std::filesystem::path& dir);

}  // namespace wexa_client::vault
