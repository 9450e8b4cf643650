// The key-transparency rounds of the own-account monitor over 1 000, 5 000 and 20 000 new leaves of the
// own home (an inclusion proof and a signature check for each) on the in-process home: the time one
// round holds the client lock, during which every command waits (goal: under 500 ms at each size), and
// the rounds that catch up over all of them.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/goals.hpp"

#include "home/src/server.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/team/people_records.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/wire.hpp"

namespace {

using wexa_client::Client;

struct Log {
    int leaves;
    std::filesystem::path root;
    std::unique_ptr<wexa_home::Server> server;
    std::optional<Client> alice;
    std::uint64_t start = 0;  // the monitor's position after the own leaf

    explicit Log(int n) : leaves(n) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "wexa-bench-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        wexa_home::Config c;
        c.home = "wexa.test";
        c.keys.push_back({"bench-1", wexa_crypto::random(32)});
        c.witnesses = {wexa_crypto::random(32), wexa_crypto::random(32)};
        auto digest = wexa_base::hex(wexa_crypto::sha256(wexa_base::as_bytes(std::string_view("pw"))));
        c.accounts.push_back({"alice", 100, digest, std::nullopt});
        c.accounts.push_back({"bob", 101, digest, std::nullopt});
        wexa_home::Options o;
        o.threads = 16;
        o.keep_alive_s = 0;
        server = std::move(wexa_home::Server::start(std::move(c), o)).value();
        wexa_client::net::Tables tables;
        tables.api = server->base_url();
        for (auto& [kid, key] : server->witnesses()) tables.witnesses.push_back({kid, key});
        auto endpoints = wexa_client::net::Endpoints::assemble(server->base_url(),
                                                               {{"wexa.test", server->base_url()}}, tables);
        alice = Client::sign_in(endpoints, root / "a", "wexa.test", "alice", "pw", "laptop",
                                wexa_crypto::random(32))
                    .value();
        auto inner = alice->lock();
        inner->endpoints.kt_start = 0;
        (void)inner->kt_round(true);
        start = inner->kt.monitor_next;
        // Devices of another account of the own home: each is proven and verified, none alerts.
        for (int i = 0; i < leaves; ++i) (void)server->enrol_unclaimed("bob", "d" + std::to_string(i));
    }
    ~Log() {
        alice.reset();
        server->stop();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

// One log at a time: the runs of a size come one after the other.
Log& the_log(int leaves) {
    static std::unique_ptr<Log> log;
    if (!log || log->leaves != leaves) {
        log.reset();
        log = std::make_unique<Log>(leaves);
    }
    return *log;
}

// One round from the start of the new leaves, the lock taken and released as the sync round does.
void BM_KtRoundHold(benchmark::State& state) {
    Log& log = the_log(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto inner = log.alice->lock();
        inner->kt.monitor_next = log.start;
        auto events = inner->kt_round(true);
        if (inner->kt.monitor_next <= log.start) {
            state.SkipWithError("the monitor did not move");
            return;
        }
        benchmark::DoNotOptimize(events);
    }
}

// Rounds until the monitor has caught up over all the new leaves; the counters give how many rounds
// that took and the longest hold among them.
void BM_KtRoundCatchUp(benchmark::State& state) {
    Log& log = the_log(static_cast<int>(state.range(0)));
    double rounds = 0, longest_ms = 0;
    for (auto _ : state) {
        {
            auto inner = log.alice->lock();
            inner->kt.monitor_next = log.start;
        }
        rounds = 0;
        longest_ms = 0;
        for (;;) {
            std::uint64_t before = 0, after = 0;
            const auto t0 = std::chrono::steady_clock::now();
            {
                auto inner = log.alice->lock();
                before = inner->kt.monitor_next;
                auto events = inner->kt_round(true);
                after = inner->kt.monitor_next;
                benchmark::DoNotOptimize(events);
            }
            const std::chrono::duration<double, std::milli> held = std::chrono::steady_clock::now() - t0;
            rounds += 1;
            longest_ms = std::max(longest_ms, held.count());
            if (after >= log.start + static_cast<std::uint64_t>(log.leaves)) break;
            if (after <= before) {
                state.SkipWithError("the monitor stopped short");
                return;
            }
        }
    }
    state.counters["rounds"] = rounds;
    state.counters["longest_hold_ms"] = longest_ms;
    state.SetItemsProcessed(state.iterations() * log.leaves);
}

constexpr int kSizes[] = {1000, 5000, 20000};

}  // namespace

int main(int argc, char** argv) {
    // Both runs of a size together, so each log is made once.
    std::vector<wexa_bench::Goal> goals;
    for (int leaves : kSizes) {
        benchmark::RegisterBenchmark("BM_KtRoundHold", BM_KtRoundHold)
            ->ArgName("leaves")
            ->Arg(leaves)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(10);
        benchmark::RegisterBenchmark("BM_KtRoundCatchUp", BM_KtRoundCatchUp)
            ->ArgName("leaves")
            ->Arg(leaves)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
        // A command that waits behind one round waits at most this long.
        goals.push_back({"BM_KtRoundHold/leaves:" + std::to_string(leaves) + "/iterations:10", 500});
    }
    return wexa_bench::run_with_goals(argc, argv, goals);
}
