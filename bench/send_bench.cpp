// Sending texts one after another into a two-device conversation against the in-process home: the
// check, the encryption, the save before delivery, the sealed request (rejected, as the recipient has
// registered nothing) with its signed fallback, and the final save. Run with different amounts of
// history already stored to see that the cost per message does not grow with it beyond the save.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "home/src/server.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wexa_client;
using wexa_base::json::Value;

constexpr std::string_view kHome = "bench.test";
constexpr std::string_view kPassword = "bench password";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "setup failed: %s\n", what.c_str());
    std::abort();
}

template <class T, class E>
T must(wexa_base::Result<T, E> r, const char* what) {
    if (!r.ok()) die(what);
    return std::move(r).value();
}

struct Bench {
    std::unique_ptr<wexa_home::Server> server;
    std::string base;
    net::Endpoints endpoints;
    fs::path dir;
    std::unique_ptr<Client> client;
    std::string conversation;

    Value post(const std::string& path, const Value& body, std::vector<net::Header> headers = {}) {
        headers.push_back({"content-type", "application/json"});
        auto r = must(net::http()->send(net::Request{"POST", base + path, headers,
                                                     wexa_base::to_bytes(wexa_base::json::write(body))}),
                      "post");
        return must(net::decode<Value>(r), "answer");
    }

    // An enrolled device of `user` whose MLS key the home attests.
    std::pair<net::Api, wexa_core::Device> device(const std::string& user, const std::string& name) {
        std::string id = user + "@" + std::string(kHome) + "/" + name;
        auto mls = must(wexa_core::Device::create(id), "device");
        auto key = wexa_proto::DeviceKey::generate();
        Value login = Value::object();
        login.set("username", user);
        login.set("password", std::string(kPassword));
        auto token = post("/api/v1/user/login", login).find("data")->find("access_token")->as_string();
        Value req = Value::object();
        req.set("device", name);
        req.set("auth_key", key.public_b64());
        req.set("mls_key", wexa_proto::b64(mls.signature_key()));
        auto att = must(wexa_base::json::from_value<wexa_proto::SignedAttestation>(
                            post("/api/wexa/attest", req, {{"Authorization", "Bearer " + token}})),
                        "attestation");
        net::Api api(endpoints.api, id, net::http(), std::move(key));
        must(api.enroll(att), "enrol");
        return {std::move(api), std::move(mls)};
    }

    explicit Bench(std::size_t history) {
        wexa_home::Config c;
        c.home = std::string(kHome);
        c.keys.push_back({"bench-1", wexa_crypto::random(32)});
        auto digest = wexa_base::hex(wexa_crypto::sha256(wexa_base::as_bytes(kPassword)));
        c.accounts.push_back({"alice", 100, digest, std::nullopt});
        c.accounts.push_back({"bob", 101, digest, std::nullopt});
        wexa_home::Options o;
        o.threads = 8;
        o.keep_alive_s = 0;
        server = must(wexa_home::Server::start(std::move(c), o), "home");
        base = server->base_url();
        endpoints = net::Endpoints::assemble(base, {{std::string(kHome), base}});
        std::string tmpl = (fs::temp_directory_path() / "wexa-send-bench-XXXXXX").string();
        dir = fs::path(::mkdtemp(tmpl.data()));

        auto [alice_api, alice] = device("alice", "laptop");
        auto [bob_api, bob] = device("bob", "phone");
        auto g = must(alice.create_conversation(), "group");
        auto commit = must(g.add(alice, {must(bob.key_package(), "key package")}), "add");
        must(g.confirm(alice), "confirm");
        conversation = wexa_base::hex(g.id());

        Inner inner{std::move(alice), std::move(alice_api), endpoints,
                    vault::Vault(dir, wexa_crypto::random(32))};
        ConversationInfo info;
        info.id = conversation;
        info.active = true;
        info.kind = workspace::ConvKind::group;
        info.last_refresh = wexa_proto::now();
        inner.conversations[conversation] = info;
        auto& list = inner.messages[conversation];
        for (std::size_t i = 0; i < history; ++i) {
            Message m;
            m.id = rand_hex(8);
            m.from = "bob@bench.test/phone";
            m.body = "an earlier message of ordinary length, number " + std::to_string(i);
            m.ts = 1'700'000'000'000 + i;
            list.push_back(std::move(m));
        }
        client = std::make_unique<Client>(must(Client::assemble(std::move(inner), base), "client"));
        (void)commit;
    }
    ~Bench() {
        client.reset();
        server->stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void BM_SendText(benchmark::State& state) {
    Bench b(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto m = b.client->send_text(b.conversation, "a text of ordinary length for the benchmark");
        if (!m) {
            state.SkipWithError(("send failed: " + m.error().to_string()).c_str());
            break;
        }
        // The home queues every message for bob; nobody reads it.
        b.server->clear_requests();
    }
    state.SetItemsProcessed(state.iterations());
}
// A commit through the client, as a renewal of this device's leaf keys: staged, sent in order to the
// home, merged and saved, with the history stored beside it.
void BM_CommitThroughClient(benchmark::State& state) {
    Bench b(static_cast<std::size_t>(state.range(0)));
    const auto group_id = must(wexa_base::unhex(b.conversation), "group id");
    for (auto _ : state) {
        auto inner = b.client->lock();
        auto group = inner->device.conversation(group_id);
        if (!group) {
            state.SkipWithError(("open failed: " + group.error().to_string()).c_str());
            break;
        }
        const std::uint64_t epoch = group->epoch();
        inner->commit_refresh(b.conversation, *group);
        auto after = inner->device.conversation(group_id);
        if (!after || after->epoch() == epoch) {
            state.SkipWithError("commit failed (see the log)");
            break;
        }
        b.server->clear_requests();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommitThroughClient)
    ->ArgName("history")
    ->Arg(0)
    ->Arg(10000)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SendText)
    ->ArgName("history")
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
