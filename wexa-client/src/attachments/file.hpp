// The encrypted attachment file: a 27-byte header ("WEXAAT01" and a 19-byte nonce prefix), then the
// padded plaintext in 256 KiB chunks, each sealed with XChaCha20-Poly1305 under a nonce of prefix,
// counter and last-chunk flag. Length and key travel only in the attachment record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "wexa-base/src/bytes.hpp"
#include "wexa-client/src/records/attachments/records.hpp"
#include "wexa-client/src/records/error.hpp"
#include "wexa-crypto/src/secret.hpp"

namespace wexa_client::attachments {

inline constexpr std::string_view kMagic = "WEXAAT01";
inline constexpr std::size_t kPrefixSize = 19;
inline constexpr std::size_t kHeaderSize = 27;
inline constexpr std::size_t kChunk = 262144;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kStoredChunk = kChunk + kTagSize;
inline constexpr std::string_view kNoDecrypt = "attachment does not decrypt (wrong key or altered file)";

// The Padmé length of L plaintext bytes (at least 1), its chunk count and the file length.
std::uint64_t padded_size(std::uint64_t size);
std::uint64_t chunk_count(std::uint64_t padded);
std::uint64_t encrypted_size(std::uint64_t size);

// An operating-system failure, and a failed blocking job, as storage errors.
Error io(const std::error_code& e);
Error storage_err(std::string_view what);

// A sequential source of plaintext. A failure is the text of an I/O error.
class Reader {
  public:
    virtual ~Reader() = default;
    // Up to `out.size()` bytes; 0 only at the end.
    virtual wexa_base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) = 0;
};

// A file read from `start` by positioned reads, so other readers of the same descriptor never
// move this one; owns the descriptor.
class FileReader final : public Reader {
  public:
    explicit FileReader(int fd, std::uint64_t start = 0) : fd_(fd), pos_(start) {}
    ~FileReader() override;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    wexa_base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override;

  private:
    int fd_;
    std::uint64_t pos_;
};

// Bytes held in memory.
class BytesReader final : public Reader {
  public:
    explicit BytesReader(wexa_base::Bytes bytes) : bytes_(std::move(bytes)) {}
    wexa_base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override;

  private:
    wexa_base::Bytes bytes_;
    std::size_t pos_ = 0;
};

struct Encrypted {
    wexa_crypto::SecretBuffer key;  // 32 bytes
    std::string digest;             // lower-case hex SHA-256 of the whole file
    std::uint64_t ct = 0;
};

// Encrypts `size` bytes of `source` into a new file at `dest` (truncating one there) under a fresh
// key and prefix, and syncs it. A source that ends early is an error, never a shorter file; the
// caller removes what a failure leaves.
Result<Encrypted> encrypt_to_file(Reader& source, std::uint64_t size, const std::filesystem::path& dest);

// One open encrypted file. Reads authenticate every chunk they touch and keep no plaintext between
// calls; one decryptor serves one thread at a time.
class Decryptor {
  public:
    // Uses the record's key and size only.
    static Result<Decryptor> open(const std::filesystem::path& path, const Attachment& record);
    ~Decryptor();
    Decryptor(Decryptor&& other) noexcept;
    Decryptor& operator=(Decryptor&&) = delete;
    Decryptor(const Decryptor&) = delete;

    // Plaintext from `offset` up to min(offset + len, size); none past the end.
    Result<wexa_base::Bytes> read_at(std::uint64_t offset, std::uint64_t len) const;
    // The same into `out`, which holds at least min(len, size - offset) bytes; the count.
    Result<std::size_t> read_into(std::uint64_t offset, std::span<std::uint8_t> out) const;
    std::uint64_t size() const noexcept { return size_; }

  private:
    Decryptor(int fd, wexa_crypto::SecretBuffer key, std::array<std::uint8_t, kPrefixSize> prefix,
              std::uint64_t size);
    int fd_;
    wexa_crypto::SecretBuffer key_;
    std::array<std::uint8_t, kPrefixSize> prefix_;
    std::uint64_t size_;
    std::uint64_t padded_;
    std::uint64_t chunks_;
    // One stored chunk, reused by every read of this decryptor and wiped after each.
    mutable wexa_crypto::SecretBuffer scratch_;
};

// The plaintext from its start, at most one chunk per read.
class PlainReader final : public Reader {
  public:
    explicit PlainReader(Decryptor d) : d_(std::move(d)) {}
    wexa_base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override;

  private:
    Decryptor d_;
    std::uint64_t pos_ = 0;
};

}  // namespace wexa_client::attachments
