// Latency of one text from send_message on device A to its arrival in a sync round of device B,
// both against the in-process home on loopback, beside a bare signed round trip to the same home.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "home/src/server.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/messaging/sync.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-crypto/src/random.hpp"

namespace {

using wexa_client::Client;

struct Pair {
    std::filesystem::path root;
    std::unique_ptr<wexa_home::Server> server;
    std::optional<Client> a, b;
    std::string conversation;

    Pair() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "wexa-bench-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        wexa_home::Config c;
        c.home = "wexa.test";
        c.keys.push_back({"bench-1", wexa_crypto::random(32)});
        auto digest = wexa_base::hex(wexa_crypto::sha256(wexa_base::as_bytes(std::string_view("pw"))));
        c.accounts.push_back({"alice", 100, digest, std::nullopt});
        c.accounts.push_back({"bob", 101, digest, std::nullopt});
        wexa_home::Options o;
        o.threads = 16;
        o.keep_alive_s = 0;
        server = std::move(wexa_home::Server::start(std::move(c), o)).value();
        auto endpoints =
            wexa_client::net::Endpoints::assemble(server->base_url(), {{"wexa.test", server->base_url()}});
        a = Client::sign_in(endpoints, root / "a", "wexa.test", "alice", "pw", "laptop",
                            wexa_crypto::random(32))
                .value();
        b = Client::sign_in(endpoints, root / "b", "wexa.test", "bob", "pw", "laptop",
                            wexa_crypto::random(32))
                .value();
        conversation = a->start_conversation({"bob@wexa.test"}, "").value();
        while (!b->lock()->conversations.contains(conversation)) (void)b->sync(0);
        (void)a->sync(0);
    }
    ~Pair() {
        a.reset();
        b.reset();
        server->stop();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

Pair& pair() {
    static Pair p;
    return p;
}

void BM_SendToArrival(benchmark::State& state) {
    auto& p = pair();
    for (auto _ : state) {
        auto sent = p.a->send_message(p.conversation, "ping", std::nullopt);
        if (!sent) {
            state.SkipWithError(sent.error().to_string().c_str());
            return;
        }
        bool arrived = false;
        while (!arrived) {
            auto r = p.b->sync(0);
            if (!r) {
                state.SkipWithError(r.error().to_string().c_str());
                return;
            }
            for (const auto& e : *r)
                arrived = arrived || std::holds_alternative<wexa_client::UiEvent::Message>(e.value);
        }
    }
}
BENCHMARK(BM_SendToArrival)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();

void BM_BareSignedRoundTrip(benchmark::State& state) {
    auto& p = pair();
    for (auto _ : state) {
        auto r = wexa_client::sync::inbox(p.b->api(), 0);
        if (!r) {
            state.SkipWithError(r.error().to_string().c_str());
            return;
        }
    }
}
BENCHMARK(BM_BareSignedRoundTrip)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace
