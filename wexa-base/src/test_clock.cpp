/*
 * Shifts a base clock by an offset kept in a small text file, so time can be moved while the
 * process runs. now_ms() rereads the file when its last reading is old enough and applies the
 * cached offset, which threads share under mu_. Sleeps go straight to the base clock.
 */
#include "wexa-base/src/test_clock.hpp"

#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>

namespace wexa_base::rt {

namespace {

constexpr std::uint64_t kRereadMs = 1000;
constexpr std::size_t kMaxFile = 64;  // an offset is a few digits; anything longer is not one

std::optional<std::int64_t> read_offset(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // One byte over the limit, so a file that is too long shows itself without being read whole.
    char buf[kMaxFile + 1];
    in.read(buf, sizeof buf);
    auto n = static_cast<std::size_t>(in.gcount());
    if (n > kMaxFile) return std::nullopt;
    std::string_view text(buf, n);
    constexpr std::string_view kBlank = " \t\r\n";
    auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(kBlank) - first + 1);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be the number: "12x" is refused.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::uint64_t shifted(std::uint64_t ms, std::int64_t offset) {
    if (offset >= 0) {
        auto up = static_cast<std::uint64_t>(offset);
        return ms > std::numeric_limits<std::uint64_t>::max() - up ? std::numeric_limits<std::uint64_t>::max()
                                                                   : ms + up;
    }
    // Adding 1 before negating avoids overflow at the lowest int64: -5 gives 4, then 5.
    auto down = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    return ms < down ? 0 : ms - down;
}

}  // namespace

OffsetFileClock::OffsetFileClock(std::string path, Clock& base) : path_(std::move(path)), base_(base) {}

std::uint64_t OffsetFileClock::now_ms() const {
    const std::uint64_t base = base_.now_ms();
    std::lock_guard l(mu_);
    // The middle test catches a base that went back, where the subtraction would wrap.
    if (!read_once_ || base < read_at_ || base - read_at_ >= kRereadMs) {
        if (auto v = read_offset(path_)) offset_ = *v;
        // Set even when reading failed, so a missing file is not tried on each call.
        read_at_ = base;
        read_once_ = true;
    }
    return shifted(base, offset_);
}

bool OffsetFileClock::sleep_ms(std::uint64_t ms, const CancelToken& cancel) {
    return base_.sleep_ms(ms, cancel);
}

void install_test_clock(const char* value) {
    if (value == nullptr || *value == '\0') return;
    // Lives as long as the process: every thread may ask the clock until the end.
    static SystemClock system;
    static OffsetFileClock clock(value, system);
    set_clock(&clock);
}

}  // namespace wexa_base::rt
