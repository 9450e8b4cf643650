// The blob store: encrypted attachment files uploaded in chunks by signed requests, completed
// against their length and SHA-256, fetched by anyone who knows the id, by byte range. The bytes
// are files beside the database (or kept in memory), each chunk synced before it is counted.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "home/src/db.hpp"
#include "home/src/faults.hpp"
#include "home/src/files.hpp"
#include "home/src/http.hpp"
#include "home/src/store.hpp"
#include "wexa-base/src/bytes.hpp"

namespace wexa_home {

class BlobStore {
  public:
    static constexpr std::uint64_t kMaxBlob = 104864027;  // the encrypted form of 100 MiB
    static constexpr std::uint64_t kMaxTotal = 1ULL << 30;
    static constexpr std::uint64_t kDefaultTtlS = 2592000;
    static constexpr std::uint64_t kPreferredChunk = 2097152;

    void set_faults(const BlobFaults& f);
    // Takes the blobs stored in `db` (kept for every later change) with their files; bytes beyond
    // what a blob counted were never acknowledged and are cut.
    wexa_base::Result<void> attach(Db& db, Files files);

    // `account` is the signed requester's; only the creator's account may put, ask, complete or delete.
    Answer<http::Reply> create(const std::string& account, std::string_view body, std::uint64_t now);
    Answer<http::Reply> put(const std::string& account, const std::string& id,
                            const std::map<std::string, std::string>& query, std::string_view body,
                            std::uint64_t now);
    Answer<http::Reply> status(const std::string& account, const std::string& id, std::uint64_t now);
    Answer<http::Reply> complete(const std::string& account, const std::string& id, std::string_view body,
                                 std::uint64_t now);
    Answer<http::Reply> remove(const std::string& account, const std::string& id, std::uint64_t now);
    // Unsigned; only completed blobs. `range` is the raw "Range" header, if any.
    Answer<http::Reply> get(const std::string& id, const std::optional<std::string>& range,
                            std::uint64_t now);
    // The new expiry of a stored blob; none for an id the store does not hold.
    std::optional<std::uint64_t> expire(const std::string& id, std::uint64_t at, std::uint64_t now);

    // Test hooks: a stored blob's bytes, and replacing them (length, digest and expiry stay).
    std::optional<wexa_base::Bytes> stored(const std::string& id) const;
    bool replace(const std::string& id, wexa_base::Bytes data);

  private:
    struct Blob {
        std::string owner;
        std::uint64_t size = 0;
        std::uint64_t expires = 0;
        bool complete = false;
        std::uint64_t received = 0;  // bytes kept
    };
    // The live blob of that id; an expired one is dropped.
    Blob* live(const std::string& id, std::uint64_t now);
    Answer<Blob*> owned(const std::string& account, const std::string& id, std::uint64_t now);
    void drop(const std::string& id);  // removes a blob, its row and its file; under mu_
    Answer<void> commit(const std::function<void(Db::Tx&)>& body) { return commit_to(db_, body); }

    Db* db_ = nullptr;  // none: kept in memory only
    Files files_;

    mutable std::mutex mu_;
    BlobFaults faults_;
    std::map<std::string, Blob> blobs_;
    std::uint64_t total_ = 0;  // bytes announced by live blobs
};

}  // namespace wexa_home
