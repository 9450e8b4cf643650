// Repairing a system's task tree of 1 000 tasks (a chain of 999 links, a cycle through 500 tasks,
// repeated ids; goal: linear, under 2 ms), and the task_tree read: copy and repair of 500 stored
// tasks under the lock (goal: under 1 ms).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/team/task_tree.hpp"
#include "wexa-client/tests/state_fixture.hpp"
#include "wexa-core/src/conversation.hpp"

namespace {

using namespace wexa_client;

constexpr std::uint64_t kNow = 1'750'000'000'000ULL;

tree::TreeTask task(std::string id, std::optional<std::string> parent) {
    tree::TreeTask t;
    t.id = std::move(id);
    t.parent = std::move(parent);
    t.title = "  build step\tof a typical length  ";
    t.status = "running";
    t.host = "ci-runner-7";
    t.last = "compiling 412 of 980 files";
    t.created = kNow - 1000;
    t.updated = kNow + 1000;
    return t;
}

// 999 tasks each the parent of the next, listed backwards, then a repeat of the first id.
std::vector<tree::TreeTask> chain() {
    std::vector<tree::TreeTask> v;
    for (int i = 998; i >= 0; --i)
        v.push_back(
            task("c" + std::to_string(i), i ? std::optional("c" + std::to_string(i - 1)) : std::nullopt));
    v.push_back(task("c998", std::nullopt));
    return v;
}

// 500 tasks in one cycle, then 500 repeats of their ids.
std::vector<tree::TreeTask> cycle() {
    std::vector<tree::TreeTask> v;
    for (int i = 0; i < 500; ++i)
        v.push_back(task("y" + std::to_string(i), "y" + std::to_string((i + 1) % 500)));
    for (int i = 0; i < 500; ++i) v.push_back(task("y" + std::to_string(i), std::nullopt));
    return v;
}

void Tree_Sanitize(benchmark::State& state) {
    const auto input = state.range(0) == 0 ? chain() : cycle();
    for (auto _ : state) {
        auto copy = input;
        benchmark::DoNotOptimize(tree::sanitize_tree(std::move(copy), kNow));
    }
}

void Tree_Command(benchmark::State& state) {
    testing::TempDir dir;
    Inner inner = testing::make_inner(dir.path);
    auto stored = chain();
    stored.resize(500);
    inner.ws.trees["c0ffee"] =
        tree::TaskTree{kNow, "ci", "carol@example.org/ci", tree::sanitize_tree(stored, kNow)};
    for (auto _ : state) benchmark::DoNotOptimize(inner.task_tree("c0ffee"));
}

BENCHMARK(Tree_Sanitize)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(Tree_Command)->Unit(benchmark::kMicrosecond);

}  // namespace
