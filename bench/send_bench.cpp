// Sending texts one after another into a two-device conversation against the in-process home: the
// check, the encryption, the save before delivery, the sealed request (rejected, as the recipient has
// registered nothing) with its signed fallback, and the final save. Run with different amounts of
// history already stored to see that the cost per message does not grow with it beyond the save.
// A commit through the client in a group of 2 and of 1 024 members, first after a bulk add of everyone
// and in a full tree of 1 024 (goals: under 100 ms at 1 024, each way).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/goals.hpp"
#include "bench/home_bench.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/team/people_records.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/wire.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wexa_client;

using wexa_bench::must;

wexa_home::Options roomy() {
    wexa_home::Options o;
    o.threads = 48;  // the device lists of a check side by side, and the sends beside them
    return o;
}

struct Bench {
    wexa_bench::BenchHome home{{"alice", "bob"}, roomy()};
    fs::path dir;
    std::unique_ptr<Client> client;
    std::string conversation;

    // members: alice, bob and devices known only by their key packages (the home queues to enrolled
    // devices alone), all added in one commit; or, when `full`, added two at a time with the first of
    // each two committing a self-update right after joining, so that every parent node holds a key.
    explicit Bench(std::size_t history, std::size_t members = 2, bool full = false) {
        std::string tmpl = (fs::temp_directory_path() / "wexa-send-bench-XXXXXX").string();
        dir = fs::path(::mkdtemp(tmpl.data()));

        auto [alice_api, alice, alice_att] = home.device("alice", "laptop");
        auto [bob_api, bob, bob_att] = home.device("bob", "phone");
        auto g = must(alice.create_conversation(), "group");
        auto member = [](std::size_t i) {
            return must(wexa_core::Device::create("m" + std::to_string(i) + "@bench.test/d"), "device");
        };
        std::vector<wexa_base::Bytes> kps{must(bob.key_package(), "key package")};
        for (std::size_t i = 2; i < members && !full; ++i)
            kps.push_back(must(member(i).key_package(), "key package"));
        must(g.add(alice, kps), "add");
        must(g.confirm(alice), "confirm");
        // Each step on the group as stored, as the client takes it.
        const wexa_base::Bytes gid = g.id();
        auto group = [&](wexa_core::Device& d) { return must(d.conversation(gid), "open"); };
        for (std::size_t i = 2; i < members && full; i += 2) {
            auto left = member(i);
            std::vector<wexa_base::Bytes> two{must(left.key_package(), "key package")};
            if (i + 1 < members) two.push_back(must(member(i + 1).key_package(), "key package"));
            auto added = must(group(alice).add(alice, two), "add");
            must(group(alice).confirm(alice), "confirm");
            must(left.join(*added.welcome), "join");
            auto up = must(group(left).refresh(left), "self-update");
            must(group(left).confirm(left), "confirm");
            must(group(alice).receive_with_sender(alice, up.commit), "receive");
        }
        conversation = wexa_base::hex(g.id());

        Inner inner{std::move(alice), std::move(alice_api), home.endpoints,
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
        client = std::make_unique<Client>(must(Client::assemble(std::move(inner), home.base), "client"));
    }
    ~Bench() {
        client.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// One text a run.
void send_texts(benchmark::State& state, Bench& b) {
    for (auto _ : state) {
        auto m = b.client->send_text(b.conversation, "a text of ordinary length for the benchmark");
        if (!m) {
            state.SkipWithError(("send failed: " + m.error().to_string()).c_str());
            break;
        }
        // The home queues every message for bob; nobody reads it.
        b.home.server->clear_requests();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SendText(benchmark::State& state) {
    Bench b(static_cast<std::size_t>(state.range(0)));
    send_texts(state, b);
}
// A commit through the client, as a renewal of this device's leaf keys: staged, sent in order to the
// home, merged and saved, with the history stored beside it.
void commit_through_client(benchmark::State& state, bool full) {
    Bench b(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)), full);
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
        b.home.server->clear_requests();
    }
    state.SetItemsProcessed(state.iterations());
}
// After a bulk add no parent node holds a key yet: each commit encrypts to every other member.
void BM_CommitThroughClient(benchmark::State& state) {
    commit_through_client(state, false);
}
// Every parent node holds a key: a commit encrypts to one node a level.
void BM_FullTreeCommitThroughClient(benchmark::State& state) {
    commit_through_client(state, true);
}
BENCHMARK(BM_CommitThroughClient)
    ->ArgNames({"history", "members"})
    ->Args({0, 2})
    ->Args({10000, 2})
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitThroughClient)
    ->ArgNames({"history", "members"})
    ->Args({0, 1024})
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullTreeCommitThroughClient)
    ->ArgNames({"history", "members"})
    ->Args({0, 1024})
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A send into a conversation of 20 other accounts whose device lists the home answers after 500 ms:
// the reach check runs beside the send, so the send costs what it does without it.
void BM_SendWhileListsAreSlow(benchmark::State& state) {
    Bench b(0, 21);
    b.home.server->set_fault("GET /v1/accounts/{account}/devices",
                             wexa_home::Fault{.delay = std::chrono::milliseconds(500)});
    send_texts(state, b);
}
BENCHMARK(BM_SendWhileListsAreSlow)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SendText)
    ->ArgName("history")
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return wexa_bench::run_with_goals(
        argc, argv,
        {{"BM_CommitThroughClient/history:0/members:1024/iterations:10/real_time", 100},
         {"BM_FullTreeCommitThroughClient/history:0/members:1024/iterations:10/real_time", 100},
         // Below one list's answer: no send waits for the lists.
         {"BM_SendWhileListsAreSlow/iterations:20/real_time", 400}});
}
