/*
 * Takes the smallest of several limits on the CPUs this process may use. The count starts from the
 * hardware, is replaced by the affinity mask when that can be read, and is then lowered by the
 * cpu.max quota of each cgroup from the root down to the process's own. Files that cannot be read
 * or parsed set no limit.
 */
#include "wexa-base/src/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace wexa_base::rt {

namespace {

// The whole text must be digits: "12x", an empty text and an overflow all give nothing.
std::optional<std::uint64_t> number(std::string_view s) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// A missing file reads as empty text, which cpu_max_cpus takes as no limit.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The unified hierarchy's path of this process ("0::/user.slice/..."), or nothing under cgroup v1.
std::optional<std::string> own_cgroup() {
    std::istringstream lines(read_file("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("0::")) return line.substr(3);
    return std::nullopt;
}

}  // namespace

std::optional<unsigned> cpu_max_cpus(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view quota_text = text.substr(0, space);
    if (quota_text == "max") return std::nullopt;
    const auto quota = number(quota_text);
    const auto period = number(text.substr(space + 1));
    if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
    // Rounds up: "150000 100000" gives 1 + 1 = 2.
    const std::uint64_t cpus = *quota / *period + (*quota % *period != 0);
    // The cap keeps a huge quota from wrapping when narrowed to unsigned.
    return static_cast<unsigned>(std::min<std::uint64_t>(cpus, 1u << 16));
}

unsigned usable_cpus() {
    unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = std::max(1, CPU_COUNT(&set));
    if (auto group = own_cgroup()) {
        // A quota on any cgroup above this one limits it too.
        std::filesystem::path dir = "/sys/fs/cgroup";
        // For "/a/b" the list becomes the root, then a, then a/b, as dir grows with each part.
        std::vector<std::filesystem::path> dirs{dir};
        for (const auto& part : std::filesystem::path(*group).relative_path()) dirs.push_back(dir /= part);
        for (const auto& d : dirs)
            if (auto limit = cpu_max_cpus(read_file(d / "cpu.max")))
                cpus = std::min(cpus, std::max(1u, *limit));
    }
    return cpus;
}

}  // namespace wexa_base::rt
