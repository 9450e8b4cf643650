// Failed tries of work the sync rounds repeat, by key, in process memory only: a bound on retries
// that leaves the stored state in the form the landed code reads. A restart starts every count afresh,
// so the bound holds per run of the process.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace wexa_client {

class TryCounts {
  public:
    // One more failed try of `key`; the tries so far, this one included.
    std::size_t failed(std::string_view key) {
        std::lock_guard lock(mu_);
        return ++counts_[std::string(key)];
    }
    // The work of `key` succeeded or ended: its count goes.
    void forget(std::string_view key) {
        std::lock_guard lock(mu_);
        if (auto it = counts_.find(key); it != counts_.end()) counts_.erase(it);
    }

  private:
    std::mutex mu_;
    std::map<std::string, std::size_t, std::less<>> counts_;
};

}  // namespace wexa_client
