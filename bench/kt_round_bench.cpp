// One key-transparency round catching the own-account monitor up over 5 000 leaves of the own home
// (10 pages, an inclusion proof and a signature check for each leaf) on the in-process home.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "home/src/server.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-crypto/src/random.hpp"

namespace {

using wexa_client::Client;

constexpr int kLeaves = 5000;

struct Log {
    std::filesystem::path root;
    std::unique_ptr<wexa_home::Server> server;
    std::optional<Client> alice;
    std::uint64_t start = 0;  // the monitor's position after the own leaf

    Log() {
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
        for (int i = 0; i < kLeaves; ++i) (void)server->enrol_unclaimed("bob", "d" + std::to_string(i));
    }
    ~Log() {
        alice.reset();
        server->stop();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

void BM_KtRoundCatchUp5000(benchmark::State& state) {
    static Log log;
    for (auto _ : state) {
        auto inner = log.alice->lock();
        inner->kt.monitor_next = log.start;
        auto events = inner->kt_round(true);
        if (inner->kt.monitor_next != log.start + kLeaves) {
            state.SkipWithError("the monitor did not catch up");
            return;
        }
        benchmark::DoNotOptimize(events);
    }
    state.SetItemsProcessed(state.iterations() * kLeaves);
}
BENCHMARK(BM_KtRoundCatchUp5000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
