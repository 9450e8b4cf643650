// Stored byte strings by id (blobs, drops): files in a folder beside the database, each write
// synced before it returns; or, for a home kept in memory, a map.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/result.hpp"

namespace wexa_home {

class Files {
  public:
    Files() = default;  // in memory
    // Files under `folder`, created when missing.
    static wexa_base::Result<Files> in(const std::filesystem::path& folder);
    Files(Files&& o) noexcept : folder_(std::move(o.folder_)), memory_(std::move(o.memory_)) {}
    Files& operator=(Files&& o) noexcept {
        folder_ = std::move(o.folder_);
        memory_ = std::move(o.memory_);
        return *this;
    }

    // The whole content, replaced at once: a reader sees the old bytes or the new ones.
    wexa_base::Result<void> put(const std::string& id, wexa_base::ByteView data);
    // Writes `data` at `offset` (an earlier length), the file cut there first.
    wexa_base::Result<void> write_at(const std::string& id, std::uint64_t offset, wexa_base::ByteView data);
    std::optional<wexa_base::Bytes> get(const std::string& id) const;
    // Cuts the content to `size` bytes, the end of what was acknowledged.
    void truncate(const std::string& id, std::uint64_t size);
    void remove(const std::string& id);
    // Removes every file not named in `ids`: bytes written for a change that was never committed.
    void keep_only(const std::set<std::string>& ids);

  private:
    std::filesystem::path path(const std::string& id) const { return folder_ / id; }

    std::filesystem::path folder_;  // empty: in memory
    mutable std::mutex mu_;
    std::map<std::string, wexa_base::Bytes> memory_;
};

}  // namespace wexa_home
