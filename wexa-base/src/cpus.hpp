// How many CPUs this process may run on, for sizing its worker pools.
#pragma once

#include <optional>
#include <string_view>

namespace wexa_base::rt {

// The CPUs a cgroup v2 `cpu.max` text allows ("<quota> <period>", quota "max" for none), rounded up;
// nothing when unlimited or unreadable.
std::optional<unsigned> cpu_max_cpus(std::string_view text);

// The CPUs of the calling thread's affinity mask, lowered by the CPU quota of its cgroup and of each
// cgroup above it; at least 1.
unsigned usable_cpus();

}  // namespace wexa_base::rt
