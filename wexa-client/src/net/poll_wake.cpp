#include "wexa-client/src/net/poll_wake.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace wexa_client::net {

namespace {

struct Registry {
    std::mutex mu;
    std::vector<PollWake*> waiting;
    // The earliest ring per device that came while none of its polls waited.
    std::map<std::string, std::uint64_t, std::less<>> pending;
};

Registry& registry() {
    static Registry r;
    return r;
}

thread_local const std::atomic<bool>* current_flag = nullptr;

bool earlier(std::uint64_t at_ms, std::uint64_t ends_ms) {
    return at_ms < ends_ms && ends_ms - at_ms > PollWake::kSlackMs;
}

}  // namespace

PollWake::PollWake(std::string_view device, std::uint64_t ends_ms)
    : device_(device), ends_ms_(ends_ms), outer_(current_flag) {
    auto& r = registry();
    {
        std::lock_guard lock(r.mu);
        // The wait of this poll was reckoned after such a ring only if it ends by the ring's time.
        if (auto it = r.pending.find(device_); it != r.pending.end()) {
            if (earlier(it->second, ends_ms_)) cut_.store(true);
            r.pending.erase(it);
        }
        r.waiting.push_back(this);
    }
    current_flag = &cut_;
}

PollWake::~PollWake() {
    current_flag = outer_;
    auto& r = registry();
    std::lock_guard lock(r.mu);
    std::erase(r.waiting, this);
}

const std::atomic<bool>* PollWake::current() noexcept {
    return current_flag;
}

void PollWake::ring(std::string_view device, std::uint64_t at_ms) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    bool waits = false;
    for (PollWake* p : r.waiting) {
        if (p->device_ != device) continue;
        waits = true;
        if (earlier(at_ms, p->ends_ms_)) p->cut_.store(true);
    }
    if (waits) return;
    auto [it, fresh] = r.pending.try_emplace(std::string(device), at_ms);
    if (!fresh) it->second = std::min(it->second, at_ms);
}

}  // namespace wexa_client::net
