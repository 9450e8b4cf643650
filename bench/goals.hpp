// Goals a benchmark program checks against its own runs: after the runs it prints each goal with its
// figure and exits non-zero when one is missed, so a script can list the misses.
//
//   int main(int argc, char** argv) { return wexa_bench::run_with_goals(argc, argv, {goals...}); }
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace wexa_bench {

struct Goal {
    std::string run;   // as the run is named in the output, e.g. "BM_Commit/1024"
    double at_most;    // milliseconds an iteration, or the ratio to `base`
    std::string base;  // when set, the goal is run / base
    // Wall time, what a user waits for; ratios of one thread's work compare processor time, which
    // other load on the machine disturbs less.
    bool wall = true;
    // When set, the figure is this counter of the run in place of its time, in the unit its name ends
    // with (e.g. "p99_ms").
    std::string counter = {};
};

namespace detail {

// Keeps the times an iteration of every run while the console shows them as usual.
class KeepingReporter : public benchmark::ConsoleReporter {
  public:
    // Colours only on a terminal, so that logs stay plain.
    KeepingReporter() : ConsoleReporter(::isatty(1) ? OO_ColorTabular : OO_Tabular) {}
    struct Ms {
        double wall, cpu;
        std::map<std::string, double> counters;
    };
    std::map<std::string, Ms> ms;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations <= 0) continue;
            const auto n = static_cast<double>(r.iterations);
            Ms m{1e3 * r.real_accumulated_time / n, 1e3 * r.cpu_accumulated_time / n, {}};
            for (const auto& [name, c] : r.counters) m.counters[name] = c.value;
            ms[r.benchmark_name()] = std::move(m);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace detail

// Goals whose runs were filtered out are listed as not run and do not count as misses.
inline int run_with_goals(int argc, char** argv, const std::vector<Goal>& goals) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    detail::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    int missed = 0;
    for (const Goal& g : goals) {
        auto run = reporter.ms.find(g.run);
        auto base = g.base.empty() ? reporter.ms.end() : reporter.ms.find(g.base);
        if (run == reporter.ms.end() || (!g.base.empty() && base == reporter.ms.end())) {
            std::printf("goal %s: not run\n", g.run.c_str());
            continue;
        }
        if (!g.counter.empty()) {
            auto c = run->second.counters.find(g.counter);
            if (c == run->second.counters.end()) {
                std::printf("goal %s %s: not reported\n", g.run.c_str(), g.counter.c_str());
                ++missed;
                continue;
            }
            const bool met = c->second <= g.at_most;
            missed += !met;
            // The unit is the counter's last word: "p99_ms", "rss_per_message_B".
            const std::string unit = g.counter.substr(g.counter.rfind('_') + 1);
            std::printf("goal %s %s under %.3g %s: %.3g %s, %s\n", g.run.c_str(), g.counter.c_str(),
                        g.at_most, unit.c_str(), c->second, unit.c_str(), met ? "met" : "MISSED");
            continue;
        }
        auto pick = [&](const detail::KeepingReporter::Ms& m) { return g.wall ? m.wall : m.cpu; };
        const double figure = g.base.empty() ? pick(run->second) : pick(run->second) / pick(base->second);
        const bool met = figure <= g.at_most;
        missed += !met;
        if (g.base.empty()) {
            std::printf("goal %s under %.3g ms (%s): %.3g ms, %s\n", g.run.c_str(), g.at_most,
                        g.wall ? "wall" : "cpu", figure, met ? "met" : "MISSED");
        } else {
            std::printf("goal %s within %.3gx of %s (%s): %.3gx, %s\n", g.run.c_str(), g.at_most,
                        g.base.c_str(), g.wall ? "wall" : "cpu", figure, met ? "met" : "MISSED");
        }
    }
    return missed ? 1 : 0;
}

}  // namespace wexa_bench
