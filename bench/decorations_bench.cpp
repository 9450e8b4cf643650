// Message decorations on a large history: the per-round step and the sweep with nothing due, the commands
// that change one message and save, and an incoming receipt of 400 ids.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_dir.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/team/people_records.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/wire.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wexa_client;

template <class T, class E>
T must(wexa_base::Result<T, E> r) {
    if (!r.ok()) {
        std::fprintf(stderr, "setup failed\n");
        std::abort();
    }
    return std::move(r).value();
}

// Each state its own folder, all of them under one the program removes at its end.
fs::path state_dir() {
    static std::size_t n = 0;
    fs::path p = wexa_bench::bench_dir("wexa-deco-bench") / std::to_string(n++);
    fs::create_directories(p);
    return p;
}

constexpr std::string_view kMe = "me@bench.example/laptop";

// `messages` spread over `conversations`, the first conversation an MLS group of this device alone; one
// message in ten carries a timer that lies far ahead.
std::unique_ptr<Inner> make_state(std::size_t messages, std::size_t conversations) {
    auto device = must(wexa_core::Device::create(std::string(kMe)));
    net::Api api("http://127.0.0.1:1", std::string(kMe), net::http(), wexa_proto::DeviceKey::generate());
    auto in = std::make_unique<Inner>(Inner{std::move(device), std::move(api),
                                            net::Endpoints::assemble("http://127.0.0.1:1", {}),
                                            vault::Vault(state_dir(), wexa_crypto::random(32))});
    auto group = must(in->device.create_conversation());
    std::vector<std::string> ids{wexa_base::hex(group.id())};
    while (ids.size() < conversations) ids.push_back(rand_hex(16));
    for (const auto& id : ids) {
        ConversationInfo c;
        c.id = id;
        c.active = true;
        c.members = {"me@bench.example", "bob@bench.example"};
        in->conversations[id] = c;
    }
    const std::uint64_t now = now_ms();
    for (std::size_t i = 0; i < messages; ++i) {
        Message m;
        m.id = rand_hex(8);
        m.mine = i % 2 == 0;
        m.from = m.mine ? std::string(kMe) : "bob@bench.example/phone";
        m.ts = now - 1000;
        m.body.assign(150, 'x');
        if (i % 10 == 0) {
            m.ttl = 2419200;
            m.expires_ms = now + 2419200000ULL;
        }
        in->messages[ids[i % ids.size()]].push_back(std::move(m));
    }
    return in;
}

Inner& big() {
    static std::unique_ptr<Inner> s = make_state(100000, 1000);
    return *s;
}

// The MLS group: the commands below send in it (the other conversations have no group here).
const std::string& first_conv() {
    static const std::string id = [] {
        for (const auto& [conv, c] : big().conversations)
            if (auto gid = wexa_base::unhex(conv); gid && big().device.conversation(*gid)) return conv;
        std::abort();
    }();
    return id;
}

void BM_RichStepIdle(benchmark::State& st) {
    Inner& in = big();
    (void)in.rich_step();
    for (auto _ : st) benchmark::DoNotOptimize(in.rich_step());
}

void BM_SweepIdle(benchmark::State& st) {
    Inner& in = big();
    (void)in.sweep_expired();
    for (auto _ : st) benchmark::DoNotOptimize(in.sweep_expired());
}

// A state save at this size, the floor the commands below are compared with.
void BM_Save(benchmark::State& st) {
    Inner& in = big();
    for (auto _ : st)
        if (!in.save()) st.SkipWithError("save failed");
}

// Turns a change of the first conversation's newest message on and off, one command a round.
template <class F>
void toggle(benchmark::State& st, F command) {
    Inner& in = big();
    const std::string& conv = first_conv();
    // The newest message that is not a line a pin left in the list.
    const auto& list = in.messages.at(conv);
    const auto m = std::find_if(list.rbegin(), list.rend(), [](const Message& x) { return !x.system; });
    const std::string id = m->id;
    bool on = false;
    for (auto _ : st) {
        on = !on;
        if (!command(in, conv, id, on)) st.SkipWithError("command failed");
    }
}

void BM_React(benchmark::State& st) {
    toggle(st, [](Inner& in, const std::string& conv, const std::string& id, bool on) {
        return in.set_reaction(conv, id, on ? std::optional<std::string>("👍") : std::nullopt).ok();
    });
}

void BM_Pin(benchmark::State& st) {
    toggle(st, [](Inner& in, const std::string& conv, const std::string& id, bool on) {
        return in.set_pin(conv, id, on).ok();
    });
}

void BM_Edit(benchmark::State& st) {
    Inner& in = big();
    const std::string& conv = first_conv();
    const std::string id = in.messages.at(conv).front().id;  // an own message
    for (auto _ : st)
        if (!in.edit_message(conv, id, "changed")) st.SkipWithError("edit failed");
}

void BM_ReceiptFlush(benchmark::State& st) {
    Inner& in = big();
    const std::string& conv = first_conv();
    std::set<std::string> ids;
    for (const auto& m : in.messages.at(conv))
        if (!m.mine && ids.size() < 50) ids.insert(m.id);
    for (auto _ : st) {
        in.rich.receipts.pending_delivered[conv] = ids;
        in.receipts_flush(true);
    }
}

void BM_OnReceipt(benchmark::State& st) {
    static std::unique_ptr<Inner> in = make_state(10000, 1);
    const std::string conv = in->conversations.begin()->first;
    std::vector<std::string> ids;
    for (const auto& m : in->messages.at(conv))
        if (m.mine && ids.size() < 400) ids.push_back(m.id);
    for (auto _ : st) benchmark::DoNotOptimize(in->on_receipt(conv, "bob@bench.example", "r", ids, now_ms()));
}

}  // namespace

BENCHMARK(BM_RichStepIdle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SweepIdle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_React)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Edit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiptFlush)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OnReceipt)->Unit(benchmark::kMicrosecond);
