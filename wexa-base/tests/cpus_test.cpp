/*
 * Checks how many processors the program takes itself to have. One test feeds cpu_max_cpus texts
 * of a quota and a period, the other compares usable_cpus with the affinity mask the kernel
 * reports.
 */
#include "wexa-base/src/cpus.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

using wexa_base::rt::cpu_max_cpus;
using wexa_base::rt::usable_cpus;

TEST(UsableCpus, CpuMaxReadsTheQuotaRoundedUp) {
    // The answer is quota over period, rounded up: 150000 over 100000 is 1.5 and gives 2. "max", a
    // zero on either side and malformed text give no answer, and a huge quotient is capped at
    // 65536.
    const struct {
        const char* text;
        std::optional<unsigned> cpus;
    } cases[] = {
        {"max 100000\n", std::nullopt},
        {"200000 100000\n", 2},
        {"150000 100000", 2},
        {"50000 100000\n", 1},
        {"100000 1000000", 1},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"200000", std::nullopt},
        {"0 100000", std::nullopt},
        {"200000 0", std::nullopt},
        {"-200000 100000", std::nullopt},
        {"2e5 100000", std::nullopt},
        {"200000  100000", std::nullopt},
        {"99999999999999999999999 100000", std::nullopt},
        {"18446744073709551615 1", 1u << 16},
    };
    for (const auto& c : cases) EXPECT_EQ(cpu_max_cpus(c.text), c.cpus) << '"' << c.text << '"';
}

TEST(UsableCpus, FollowTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    const unsigned allowed = static_cast<unsigned>(CPU_COUNT(&all));
    EXPECT_GE(usable_cpus(), 1u);
    EXPECT_LE(usable_cpus(), allowed);
    // A thread pinned to one of them may use that one alone.
    std::thread([&] {
        // On Linux, pid 0 means the calling thread, so the pinning stays in this one and the
        // test's own thread keeps its mask.
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &all)) {
                CPU_SET(i, &one);
                break;
            }
        ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(usable_cpus(), 1u);
    }).join();
}
