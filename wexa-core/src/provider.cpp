#include "wexa-core/src/provider.hpp"

#include <malloc.h>

#include <mutex>

#include "wexa-base/src/runtime.hpp"

namespace wexa_core {
namespace {

// A commit in a big group works through buffers of several megabytes (the tree, the Welcome), and
// glibc's defaults hand such memory back to the system after each use, only to take it again, page
// by page, for the next operation: those page faults cost more than the operation itself. Big
// blocks therefore come from the heap, and up to this much freed memory is kept for reuse.
constexpr int kKeptFreeMemory = 64 << 20;
constexpr int kHeapBlockLimit = 32 << 20;

void keep_freed_memory() {
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, kHeapBlockLimit);
        mallopt(M_TRIM_THRESHOLD, kKeptFreeMemory);
    });
}

}  // namespace

Result<Provider> Provider::create() {
    keep_freed_memory();
    auto suite = wexa_mls::CipherSuite::get(kSuite);
    if (!suite.ok()) return wexa_base::fail(Error::CryptoProvider{wexa_mls::to_string(suite.error())});
    return Provider(*suite, std::make_unique<wexa_mls::MemoryStorage>());
}

std::uint64_t Provider::now() const {
    return wexa_base::rt::process_clock().now_s();
}

}  // namespace wexa_core
