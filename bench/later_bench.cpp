// The later step with due items against the in-process home: half reminders, half scheduled messages
// of another own device past their hand-over, in a conversation with that device and a contact. Each
// reminder sends one own-device sync; each message is composed, sent and saved, then synced. From 100
// to 1 000 items the time per item should stay flat, with one save of the step's own per run.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>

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

// The client under test is alice's laptop, and every run works on this one state. `home` is
// declared first and so destroyed last: the in-process home outlives the client that talks to it.
struct Bench {
    wexa_bench::BenchHome home{{"alice", "bob"}};
    fs::path dir;
    std::unique_ptr<Client> client;
    std::string conversation;
    std::string phone;

    Bench() {
        std::string tmpl = (fs::temp_directory_path() / "wexa-later-bench-XXXXXX").string();
        dir = fs::path(::mkdtemp(tmpl.data()));
        auto [laptop_api, laptop, laptop_att] = home.device("alice", "laptop");
        // The phone and bob's device exist only inside this constructor. They give key packages
        // for the group, and of the phone only its id is kept.
        auto [phone_api, phone_device, phone_att] = home.device("alice", "phone");
        auto [bob_api, bob, bob_att] = home.device("bob", "phone");
        phone = phone_api.device_id();
        auto g = must(laptop.create_conversation(), "group");
        (void)must(g.add(laptop, {must(phone_device.key_package(), "key package"),
                                  must(bob.key_package(), "key package")}),
                   "add");
        must(g.confirm(laptop), "confirm");
        conversation = wexa_base::hex(g.id());
        // The group calls above need `laptop`, so it is moved into the state only once the commit
        // is confirmed.
        Inner inner{std::move(laptop), std::move(laptop_api), home.endpoints,
                    vault::Vault(dir, wexa_crypto::random(32))};
        ConversationInfo info;
        info.id = conversation;
        info.active = true;
        info.kind = workspace::ConvKind::group;
        info.last_refresh = wexa_proto::now();
        inner.conversations[conversation] = info;
        // The message that every reminder from due() names by this id. It has to stay first in the
        // list, since due() cuts the list back to one entry.
        inner.messages[conversation].push_back(Message{.id = "0000000000000000", .from = phone, .ts = 1});
        client = std::make_unique<Client>(must(Client::assemble(std::move(inner), home.base), "client"));
    }
    // The client goes before its directory, where its vault lives. The error code keeps a failed
    // removal from throwing out of the destructor.
    ~Bench() {
        client.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // `n` due items, fresh ids each run, and the messages they sent before gone again.
    void due(std::size_t n, std::size_t run) {
        auto inner = client->lock();
        auto& later = inner->teams.later;
        later.reminders.clear();
        later.scheduled.clear();
        inner->messages[conversation].resize(1);
        const std::uint64_t at = now_ms() - 200'000;
        for (std::size_t i = 0; i < n; ++i) {
            // Sixteen hex digits, the run in the upper eight and the index in the lower: run 1,
            // item 10 gives 000000010000000a. Runs count from 1, so no id equals that of the
            // seeded message.
            const std::string id = fmt::format("{:08x}{:08x}", run, i);
            if (i % 2 == 0) {
                later.reminders[id] = later::Reminder{.id = id,
                                                      .conversation = conversation,
                                                      .message = "0000000000000000",
                                                      .at = at,
                                                      .updated = at};
            } else {
                later.scheduled[id] = later::Scheduled{.id = id,
                                                       .conversation = conversation,
                                                       .text = "a scheduled text of ordinary length",
                                                       .at = at,
                                                       .device = phone,
                                                       .updated = at};
            }
        }
    }
};

void BM_LaterStep(benchmark::State& state) {
    Bench b;
    const auto n = static_cast<std::size_t>(state.range(0));
    // Counts on across the iterations, which keeps the ids of one run apart from those of the
    // next.
    std::size_t run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        b.due(n, ++run);
        b.home.server->clear_requests();
        state.ResumeTiming();
        // The temporary lock lasts until the end of this statement, so it covers the whole step.
        // due() has released its own by then.
        auto events = b.client->lock()->later_step();
        // One event per item and one more for each scheduled message: 150 for 100 items, 1500 for
        // 1000. Any other count ends the benchmark with an error, so a step that left items out is
        // not timed as a fast one.
        if (events.size() != n + n / 2) {
            state.SkipWithError(fmt::format("{} events", events.size()).c_str());
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// The fixed iteration counts give both sizes the same total, 20 × 100 and 2 × 1000 items.
BENCHMARK(BM_LaterStep)->Arg(100)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaterStep)->Arg(1000)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
