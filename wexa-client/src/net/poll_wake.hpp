// Ending a device's waiting inbox long poll early when something falls due before the poll would
// end (a message scheduled, a reminder set), so the round after it runs on time. The poll's transfer
// checks its flag while no answer has arrived; a poll ended this way is an empty batch.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace wexa_client::net {

class PollWake {
  public:
    // A poll's wait is whole seconds reckoned a moment before it starts: one ending this little after
    // a due time is on time.
    static constexpr std::uint64_t kSlackMs = 2000;

    // The poll of `device` on this thread, ending at `ends_ms` (client clock), until destroyed. A
    // ring that came while none of the device's polls waited ends it at once when it is due earlier.
    PollWake(std::string_view device, std::uint64_t ends_ms);
    ~PollWake();
    PollWake(const PollWake&) = delete;
    PollWake& operator=(const PollWake&) = delete;

    // True once a ring asked this poll to end.
    bool cut() const noexcept { return cut_.load(); }

    // The flag of the poll running on this thread, for its transfer; null when none runs.
    static const std::atomic<bool>* current() noexcept;

    // Something of `device` falls due at `at_ms`: its waiting poll ends when it would end later; with
    // none waiting, the next one to start is measured against it.
    static void ring(std::string_view device, std::uint64_t at_ms);

  private:
    std::string device_;
    std::uint64_t ends_ms_;
    std::atomic<bool> cut_{false};
    const std::atomic<bool>* outer_;
};

}  // namespace wexa_client::net
