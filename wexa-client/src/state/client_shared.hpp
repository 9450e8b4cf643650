// What every copy of a client handle shares: the lock and the state behind it, and the downloads in
// progress. Only the files that build a client or manage its downloads include this.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "wexa-base/src/runtime.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"

namespace wexa_client {

// A cache file's size, inode and modification time, and its digest (lower-case hex) when checked.
struct CheckedFile {
    std::string digest;
    std::uint64_t size = 0, inode = 0;
    std::int64_t mtime_ns = 0;
};

struct Client::Shared {
    // Out of line, so that a file which includes this header does not build the state's moves.
    explicit Shared(Inner i);
    wexa_base::rt::FairMutex mu;
    Inner inner;
    // The attachment cache directory, fixed with the state file's place.
    const std::filesystem::path att_dir;
    // One download per blob id; the mutex of a blob lives while someone downloads it.
    std::mutex fetch_mu;
    std::map<std::string, std::weak_ptr<std::mutex>> fetching;
    // Cache files whose digest was checked in this run, by blob id; a file is hashed again only when
    // its stamp changes.
    std::mutex checked_mu;
    std::map<std::string, CheckedFile> checked;
    // The clean-up: one walk at a time, due after this process added a cache file or once its interval
    // has passed since the last walk.
    std::mutex gc_mu;
    std::atomic<bool> gc_added{true};
    std::uint64_t gc_last_ms = 0;
    // Told when the outbox task ends.
    std::mutex outbox_mu;
    std::condition_variable outbox_idle;
};

}  // namespace wexa_client
