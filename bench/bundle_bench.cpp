// The state bundle of 1 000 conversations with 50 messages each: building it with its JSON text, and
// importing it into a state that already holds it all (goal: under 1 s at 50 000 messages).
#include <benchmark/benchmark.h>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/devices/bundle.hpp"
#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/team/people_records.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/tests/state_fixture.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/wire.hpp"

namespace {

using namespace wexa_client;

// Fills 1 000 conversations with 50 messages each, under new random ids. The messages are one
// second apart and rising, so each list is in time order.
void fill(Inner& inner) {
    for (int c = 0; c < 1000; ++c) {
        std::string id = rand_hex(32);
        ConversationInfo info;
        info.id = id;
        info.title = "conversation " + std::to_string(c);
        info.members = {std::string(testing::kDeviceId), "bob@example.org/phone"};
        inner.conversations[id] = info;
        auto& list = inner.messages[id];
        for (int m = 0; m < 50; ++m) {
            Message msg;
            msg.id = rand_hex(8);
            msg.ts = 1'800'000'000'000ULL + static_cast<std::uint64_t>(m) * 1000;
            msg.from = "bob@example.org/phone";
            msg.body = "a message of a typical length, with a few words in it";
            list.push_back(std::move(msg));
        }
    }
}

// Both the building of the bundle and the writing of its JSON are timed; the state is filled once,
// before the loop.
void Bundle_BuildAndWrite(benchmark::State& state) {
    testing::TempDir dir;
    Inner inner = testing::make_inner(dir.path);
    fill(inner);
    for (auto _ : state) {
        std::string text = json::write(inner.bundle(50));
        benchmark::DoNotOptimize(text.data());
    }
}

void Bundle_ImportKnown(benchmark::State& state) {
    testing::TempDir dir;
    Inner inner = testing::make_inner(dir.path);
    fill(inner);
    // Taken from the same state it is later imported into, so every conversation and message in it
    // is already known. The 50 is the number of messages fill gives each conversation; keep the
    // two alike.
    const link::Bundle bundle = inner.bundle(50);
    for (auto _ : state) {
        // The import is handed its bundle to move from, so each iteration needs a copy of its own,
        // made while the clock is stopped.
        state.PauseTiming();
        link::Bundle copy = bundle;
        state.ResumeTiming();
        auto counts = inner.import_bundle(std::move(copy));
        benchmark::DoNotOptimize(counts);
    }
}

}  // namespace

BENCHMARK(Bundle_BuildAndWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(Bundle_ImportKnown)->Unit(benchmark::kMillisecond);
