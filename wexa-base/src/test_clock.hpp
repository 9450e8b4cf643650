// A start-up switch for test runs that move time without waiting: when WEXA_TEST_CLOCK_FILE names a
// file, the process's wall clock adds the millisecond offset written there. Processes given one file
// move together, so request signatures stay inside the server's time window. Sleeps are unchanged.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "wexa-base/src/runtime.hpp"

namespace wexa_base::rt {

inline constexpr const char* kTestClockVar = "WEXA_TEST_CLOCK_FILE";

// `base` plus the offset in `path`, a decimal integer (a leading "-" allowed, white space around it).
// The file is read at most once a second of `base`; a missing, unreadable or malformed file keeps the
// last offset read (0 at first).
class OffsetFileClock final : public Clock {
  public:
    OffsetFileClock(std::string path, Clock& base);
    std::uint64_t now_ms() const override;
    bool sleep_ms(std::uint64_t ms, const CancelToken& cancel) override;

  private:
    std::string path_;
    Clock& base_;
    mutable std::mutex mu_;
    mutable std::int64_t offset_ = 0;
    mutable std::uint64_t read_at_ = 0;
    mutable bool read_once_ = false;
};

// Installs an OffsetFileClock over the system clock as the process clock when `value` (the
// variable's value, nullptr when unset) is not empty; otherwise changes nothing. Call once, first
// thing in main.
void install_test_clock(const char* value);

}  // namespace wexa_base::rt
