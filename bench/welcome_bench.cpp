// A Welcome refused because this device is still in its group, with 1 and with 50 groups stored: the
// refusal reads the Welcome and looks up that one group, so its cost does not grow with the others.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/goals.hpp"
#include "bench/home_bench.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wexa_client;

using wexa_bench::must;

struct Bench {
    wexa_bench::BenchHome home{{"alice", "mallory"}};
    fs::path dir;
    std::unique_ptr<Inner> inner;
    wexa_base::Bytes welcome;

    explicit Bench(std::size_t groups) {
        std::string tmpl = (fs::temp_directory_path() / "wexa-welcome-bench-XXXXXX").string();
        dir = fs::path(::mkdtemp(tmpl.data()));
        auto [alice_api, alice, alice_att] = home.device("alice", "laptop");
        auto [mallory_api, mallory, mallory_att] = home.device("mallory", "phone");
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < groups; ++i) {
            auto g = must(alice.create_conversation(), "group");
            ids.push_back(wexa_base::hex(g.id()));
        }
        // Another member's group of the same id as alice's first, with alice invited.
        auto copy =
            must(mallory.create_conversation_with_id(must(wexa_base::unhex(ids.front()), "id")), "copy");
        auto commit = must(copy.add(mallory, {must(alice.key_package(), "key package")}), "add");
        welcome = *commit.welcome;
        inner.reset(new Inner{std::move(alice), std::move(alice_api), home.endpoints,
                              vault::Vault(dir, wexa_crypto::random(32))});
        for (const auto& id : ids) {
            ConversationInfo info;
            info.id = id;
            info.active = true;
            inner->conversations[id] = info;
        }
    }
    ~Bench() {
        inner.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void BM_RefusedWelcome(benchmark::State& state) {
    Bench b(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto r = b.inner->on_welcome(b.welcome);
        if (r || !r.error().is<Error::Refused>()) {
            state.SkipWithError("the Welcome was not refused");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefusedWelcome)
    ->ArgName("groups")
    ->Arg(1)
    ->Arg(50)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Processor time: the same work either way, within the machine's noise.
    return wexa_bench::run_with_goals(argc, argv,
                                      {{"BM_RefusedWelcome/groups:50/iterations:200", 1.3,
                                        "BM_RefusedWelcome/groups:1/iterations:200", false}});
}
