// The encrypted part file of a call recording: "WEXARC01", a 19-byte nonce prefix, then the media in
// 256 KiB segments sealed with XChaCha20-Poly1305 in the STREAM construction (prefix, big-endian segment
// number, last-segment flag). The key lives only in memory, so a part file outliving its process is
// useless and is deleted at the next start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/result.hpp"
#include "wexa-client/src/records/error.hpp"
#include "wexa-crypto/src/secret.hpp"

namespace wexa_client::recording {

inline constexpr std::string_view kMagic = "WEXARC01";
inline constexpr std::size_t kPrefixSize = 19;
inline constexpr std::size_t kHeaderSize = 27;
inline constexpr std::size_t kSegment = 262144;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kStoredSegment = kSegment + kTagSize;
inline constexpr std::uint64_t kDefaultLimit = 4294967296;
inline constexpr std::string_view kNoDecrypt =
    "the recording does not decrypt (wrong key, or the file was cut short or altered)";

// `dir`/`token`.part
std::filesystem::path part_path(const std::filesystem::path& dir, std::string_view token);

// Where decrypted media goes; a failure is the sink's error text.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual wexa_base::Status write_all(wexa_base::ByteView bytes) = 0;
    virtual wexa_base::Status flush() = 0;
};

// Writes to a descriptor it does not own.
class FdSink final : public Sink {
  public:
    explicit FdSink(int fd) : fd_(fd) {}
    wexa_base::Status write_all(wexa_base::ByteView bytes) override;
    wexa_base::Status flush() override { return {}; }

  private:
    int fd_;
};

// A sealed part file and its key. Releasing it wipes the key and leaves the file.
class RecFile {
  public:
    RecFile(std::filesystem::path path, wexa_crypto::SecretBuffer key, std::uint64_t size)
        : path_(std::move(path)), key_(std::move(key)), size_(size) {}
    RecFile(RecFile&&) noexcept = default;
    RecFile& operator=(RecFile&&) noexcept = default;

    // Verified segments reach the sink before the next one is read; the caller drops its output on error.
    Result<std::uint64_t> decrypt_to(Sink& sink) const;
    // Deletes the part file (a failure is ignored) and wipes the key.
    void remove() &&;

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const { return size_; }
    const wexa_crypto::SecretBuffer& key() const { return key_; }

  private:
    std::filesystem::path path_;
    wexa_crypto::SecretBuffer key_;
    std::uint64_t size_ = 0;
};

// The one writer of a part file. Released unfinished (discard, or dropped on any path) it deletes the file.
class RecWriter {
  public:
    static Result<RecWriter> create(const std::filesystem::path& path);
    static Result<RecWriter> create_with_limit(const std::filesystem::path& path, std::uint64_t limit);
    RecWriter(RecWriter&& other) noexcept;
    RecWriter& operator=(RecWriter&& other) noexcept;
    RecWriter(const RecWriter&) = delete;
    RecWriter& operator=(const RecWriter&) = delete;
    ~RecWriter();

    // The chunk goes through the one segment buffer; a refused chunk leaves the writer as it was.
    Status write(wexa_base::ByteView chunk);
    Result<RecFile> finish() &&;
    void discard() &&;

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t written() const { return written_; }

  private:
    RecWriter() = default;
    // Seals `plain` as the next segment and appends it.
    Status seal(wexa_base::ByteView plain, bool last);
    void release() noexcept;

    std::filesystem::path path_;
    wexa_crypto::SecretBuffer buf_;  // kSegment bytes, the first fill_ of them pending
    std::size_t fill_ = 0;
    wexa_base::Bytes out_;  // one sealed segment on its way to the file
    wexa_crypto::SecretBuffer key_;
    wexa_crypto::SecretBuffer nonce_;  // prefix, counter, flag
    std::uint64_t written_ = 0;
    std::uint64_t limit_ = 0;
    int fd_ = -1;
    std::uint32_t counter_ = 0;
};

// Deletes the regular files named *.part directly in `dir`; the number deleted (0 when it cannot be listed).
std::size_t clean_leftovers(const std::filesystem::path& dir);

}  // namespace wexa_client::recording
