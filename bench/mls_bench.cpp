// MLS group operations through the wrapper, for groups of several sizes. Every operation reopens the
// group from the device's storage, as the client does. The tree is full: every parent node holds a
// key, as in a group where every member has committed once. Goals: the commit after a bulk add of
// 1 024 and its processing under 50 ms each with 4 usable cores or more, 80 ms with 2 or 3, 120 ms with
// one; the count is the process's usable_cpus() (affinity and cgroup quota), printed with the goals.
// Cores busy with other work on a shared machine are not seen, so a loaded machine may miss a goal its
// count allows. Reading with 127 and 1 000 senders taking turns within 1.25x of 31. The same update
// over the client's journal storage, its record and sync included, is journal_bench's BM_UpdateSaved.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench/goals.hpp"
#include "wexa-base/src/cpus.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"

namespace {

using wexa_base::Bytes;
using wexa_core::Conversation;
using wexa_core::Device;

template <class T>
T must(wexa_core::Result<T> r) {
    if (!r.ok()) {
        fprintf(stderr, "setup failed: %s\n", r.error().to_string().c_str());
        std::abort();
    }
    return std::move(r).value();
}
void must(wexa_core::Status s) {
    if (!s.ok()) {
        fprintf(stderr, "setup failed: %s\n", s.error().to_string().c_str());
        std::abort();
    }
}

Device make(std::size_t i) {
    return must(Device::create("d" + std::to_string(i) + "@bench.example/dev"));
}

// A group of n devices with a full tree. d0 (the committer of the measurements) adds d1 (the receiver),
// then the others two at a time; the left one of each pair commits a self-update right after joining,
// which fills its direct path and clears the pair from the unmerged lists. Joining by Welcome keeps
// the set-up linear in commits: only d0 and d1 process every commit.
struct World {
    std::vector<std::unique_ptr<Device>> devices;
    Bytes group;

    Device& a() { return *devices[0]; }
    Device& b() { return *devices[1]; }
    Conversation open(Device& d) { return must(d.conversation(group)); }

    void add(std::vector<std::size_t> joiners) {
        std::vector<Bytes> kps;
        for (auto i : joiners) kps.push_back(must(devices[i]->key_package()));
        auto commit = must(open(a()).add(a(), kps));
        must(open(a()).confirm(a()));
        if (joiners[0] != 1) must(open(b()).receive_with_sender(b(), commit.commit));
        for (auto i : joiners) must(devices[i]->join(*commit.welcome));
    }

    explicit World(std::size_t n) {
        devices.push_back(std::make_unique<Device>(make(0)));
        devices.push_back(std::make_unique<Device>(make(1)));
        group = must(a().create_conversation()).id();
        add({1});
        for (std::size_t i = 2; i < n; i += 2) {
            devices.push_back(std::make_unique<Device>(make(i)));
            devices.push_back(std::make_unique<Device>(make(i + 1)));
            add({i, i + 1});
            Device& d = *devices[i];
            auto up = must(open(d).refresh(d));
            must(open(d).confirm(d));
            for (Device* r : {&a(), &b(), devices[i + 1].get()})
                must(open(*r).receive_with_sender(*r, up.commit));
            // Only d0 and d1 act from here on.
            devices[i].reset();
            devices[i + 1].reset();
        }
    }
};

World& world(std::size_t n) {
    static std::map<std::size_t, std::unique_ptr<World>> worlds;
    auto& w = worlds[n];
    if (!w) w = std::make_unique<World>(n);
    return *w;
}

void BM_AddCreate(benchmark::State& state) {
    World& w = world(static_cast<std::size_t>(state.range(0)));
    std::size_t counter = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Device joiner = make(100000 + counter++);
        Bytes kp = must(joiner.key_package());
        state.ResumeTiming();
        auto c = w.open(w.a());
        auto commit = must(c.add(w.a(), {kp}));
        benchmark::DoNotOptimize(commit);
        state.PauseTiming();
        must(w.open(w.a()).discard(w.a()));
        state.ResumeTiming();
    }
}

void BM_UpdateCreate(benchmark::State& state) {
    World& w = world(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto c = w.open(w.a());
        auto commit = must(c.refresh(w.a()));
        benchmark::DoNotOptimize(commit);
        state.PauseTiming();
        must(w.open(w.a()).discard(w.a()));
        state.ResumeTiming();
    }
}

// d1 commits a self-update that d0 processes: in the new epoch d0 has sent nothing yet, so the
// handshake keys the committing benchmarks consumed do not put its next message beyond the receiver's
// forward limit.
void fresh_epoch(World& w) {
    auto up = must(w.open(w.b()).refresh(w.b()));
    must(w.open(w.b()).confirm(w.b()));
    must(w.open(w.a()).receive_with_sender(w.a(), up.commit));
}

// The receiver's state is restored before each run so that it processes the same commit at the same epoch.
void process(benchmark::State& state, bool add) {
    World& w = world(static_cast<std::size_t>(state.range(0)));
    fresh_epoch(w);
    Device joiner = make(200000);
    auto c = w.open(w.a());
    auto commit = add ? must(c.add(w.a(), {must(joiner.key_package())})) : must(c.refresh(w.a()));
    must(w.open(w.a()).discard(w.a()));
    const Bytes snapshot = must(w.b().export_state());
    const std::string identity = w.b().identity();
    const Bytes key = w.b().signature_key();
    for (auto _ : state) {
        state.PauseTiming();
        Device b = must(Device::restore(identity, key, snapshot));
        state.ResumeTiming();
        auto r = must(b.conversation(w.group)).receive_with_sender(b, commit.commit);
        if (!r.ok()) state.SkipWithError(r.error().to_string().c_str());
        benchmark::DoNotOptimize(r);
    }
}
void BM_AddProcess(benchmark::State& state) {
    process(state, true);
}
void BM_UpdateProcess(benchmark::State& state) {
    process(state, false);
}

void BM_Encrypt1KiB(benchmark::State& state) {
    World& w = world(static_cast<std::size_t>(state.range(0)));
    const Bytes body(1024, 'x');
    for (auto _ : state) {
        auto msg = w.open(w.a()).encrypt(w.a(), body);
        benchmark::DoNotOptimize(msg);
    }
}

void BM_Decrypt1KiB(benchmark::State& state) {
    World& w = world(static_cast<std::size_t>(state.range(0)));
    const Bytes body(1024, 'x');
    // A new epoch, so that the messages sent unread by the encryption benchmark are not in the way.
    fresh_epoch(w);
    for (auto _ : state) {
        state.PauseTiming();
        Bytes msg = must(w.open(w.a()).encrypt(w.a(), body));
        state.ResumeTiming();
        auto r = w.open(w.b()).receive_with_sender(w.b(), msg);
        if (!r.ok()) state.SkipWithError(r.error().to_string().c_str());
        benchmark::DoNotOptimize(r);
    }
}

// A group of n devices added by one commit; the first `joined` of those added take the Welcome and
// stay, so that they can send or receive.
struct Crowd {
    std::vector<std::unique_ptr<Device>> devices;
    Bytes group;
    Bytes welcome;

    Conversation open(std::size_t i) { return must(devices[i]->conversation(group)); }

    Crowd(std::size_t n, std::size_t joined) {
        for (std::size_t i = 0; i < n; ++i) devices.push_back(std::make_unique<Device>(make(300000 + i)));
        group = must(devices[0]->create_conversation()).id();
        std::vector<Bytes> kps;
        for (std::size_t i = 1; i < n; ++i) kps.push_back(must(devices[i]->key_package()));
        auto commit = must(open(0).add(*devices[0], kps));
        must(open(0).confirm(*devices[0]));
        welcome = *commit.welcome;
        for (std::size_t i = 1; i <= joined; ++i) must(devices[i]->join(welcome));
    }
};

// `use` keeps apart benches that would otherwise share a group: a sender's many discarded commits
// move its handshake ratchet past what a receiver of the first one would still accept.
Crowd& crowd(std::size_t n, std::size_t joined, int use = 0) {
    static std::map<std::tuple<std::size_t, std::size_t, int>, std::unique_ptr<Crowd>> crowds;
    auto& c = crowds[{n, joined, use}];
    if (!c) c = std::make_unique<Crowd>(n, joined);
    return *c;
}

// The 31 members other than the receiver take turns, so that the receiver checks each message under
// another signature key, as in a busy group.
void BM_Decrypt1KiB32Senders(benchmark::State& state) {
    Crowd& c = crowd(32, 31);
    const Bytes body(1024, 'x');
    std::size_t turn = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::size_t from = 1 + turn++ % 31;
        Bytes msg = must(c.open(from).encrypt(*c.devices[from], body));
        state.ResumeTiming();
        auto r = c.open(0).receive_with_sender(*c.devices[0], msg);
        if (!r.ok()) state.SkipWithError(r.error().to_string().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_Decrypt1KiB32Senders)->Unit(benchmark::kMicrosecond);

// The receiver, the creator of a group of 1 001, reads 1 KiB from n of the others taking turns; the
// group is the same for every n, so only the number of talkers differs. Every sender makes its share of
// each run's messages beforehand and then leaves memory (a thousand copies of the group would not
// fit), so each run reads a fixed number of messages. Each run reads them in a receiver restored from
// the group as it was made, outside the timed loop, so that it meets every sender's key cold: no run
// starts with the keys an earlier one checked.
constexpr std::size_t kTalkGroup = 1001;
constexpr std::int64_t kTalkMessages = 3000;
const std::vector<std::int64_t> kTalkers{31, 127, 1000};

struct Talk {
    std::string identity;
    Bytes signature_key;
    Bytes snapshot;  // the receiver's state before it read anything
    Bytes group;
    std::map<std::int64_t, std::vector<Bytes>> messages;  // by number of talkers, in reading order

    Talk() {
        Crowd c(kTalkGroup, 0);
        group = c.group;
        const Bytes body(1024, 'x');
        for (auto n : kTalkers) messages[n].resize(static_cast<std::size_t>(kTalkMessages));
        for (std::size_t i = 1; i < kTalkGroup; ++i) {
            Device& d = *c.devices[i];
            must(d.join(c.welcome));
            // Each run's messages start at the sender's first generation: on one ratchet for every
            // run, the later runs would skip the earlier runs' generations and measure that catch-up.
            const auto runs = std::count_if(kTalkers.begin(), kTalkers.end(), [&](std::int64_t n) {
                return static_cast<std::int64_t>(i) <= n;
            });
            const Bytes joined = runs > 1 ? must(d.export_state()) : Bytes{};
            bool first = true;
            for (auto n : kTalkers) {
                if (static_cast<std::int64_t>(i) > n) continue;
                std::unique_ptr<Device> again;
                if (!first)
                    again = std::make_unique<Device>(
                        must(Device::restore(d.identity(), d.signature_key(), joined)));
                first = false;
                Device& sender = again ? *again : d;
                Conversation conv = must(sender.conversation(group));
                auto& out = messages[n];
                for (std::size_t m = i - 1; m < out.size(); m += static_cast<std::size_t>(n))
                    out[m] = must(conv.encrypt(sender, body));
            }
            c.devices[i].reset();
        }
        identity = c.devices[0]->identity();
        signature_key = c.devices[0]->signature_key();
        snapshot = must(c.devices[0]->export_state());
    }
};

void BM_Decrypt1KiBSenders(benchmark::State& state) {
    static Talk talk;
    auto& messages = talk.messages[state.range(0)];
    Device receiver = must(Device::restore(talk.identity, talk.signature_key, talk.snapshot));
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == messages.size()) {
            state.SkipWithError("out of messages");
            break;
        }
        auto r = must(receiver.conversation(talk.group)).receive_with_sender(receiver, messages[next++]);
        if (!r.ok()) state.SkipWithError(r.error().to_string().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_Decrypt1KiBSenders)
    ->Arg(31)
    ->Arg(127)
    ->Arg(1000)
    ->Iterations(kTalkMessages)
    ->Unit(benchmark::kMicrosecond);

// The first commit after a group was built by adding everyone in one commit: no parent node holds a
// key yet, so the commit encrypts its path secret to every other member (goal at 1 024 by the usable
// cores: see the top), and the receiving side of that commit.
void BM_CommitAfterBulkAdd(benchmark::State& state) {
    Crowd& c = crowd(static_cast<std::size_t>(state.range(0)), 1);
    for (auto _ : state) {
        auto commit = must(c.open(0).refresh(*c.devices[0]));
        benchmark::DoNotOptimize(commit);
        state.PauseTiming();
        must(c.open(0).discard(*c.devices[0]));
        state.ResumeTiming();
    }
}

void BM_CommitAfterBulkAddProcess(benchmark::State& state) {
    Crowd& c = crowd(static_cast<std::size_t>(state.range(0)), 1, 1);
    auto commit = must(c.open(0).refresh(*c.devices[0]));
    must(c.open(0).discard(*c.devices[0]));
    Device& b = *c.devices[1];
    const Bytes snapshot = must(b.export_state());
    for (auto _ : state) {
        state.PauseTiming();
        Device r = must(Device::restore(b.identity(), b.signature_key(), snapshot));
        state.ResumeTiming();
        auto res = must(r.conversation(c.group)).receive_with_sender(r, commit.commit);
        if (!res.ok()) state.SkipWithError(res.error().to_string().c_str());
        benchmark::DoNotOptimize(res);
    }
}
// At least 2 s of runs at each size, so that the 1 024 figure is more than one or two commits. The
// commit spreads its work over the compute pool: the time is the wall's, the CPU the whole process's.
#define WEXA_BULK                                                                             \
    ->Arg(64)->Arg(256)->Arg(1024)->MinTime(2)->UseRealTime()->MeasureProcessCPUTime()->Unit( \
        benchmark::kMillisecond)
BENCHMARK(BM_CommitAfterBulkAdd) WEXA_BULK;
BENCHMARK(BM_CommitAfterBulkAddProcess) WEXA_BULK;

#define WEXA_SIZES ->Arg(2)->Arg(16)->Arg(128)->Arg(1024)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_AddCreate) WEXA_SIZES;
BENCHMARK(BM_AddProcess) WEXA_SIZES;
BENCHMARK(BM_UpdateCreate) WEXA_SIZES;
BENCHMARK(BM_UpdateProcess) WEXA_SIZES;
BENCHMARK(BM_Encrypt1KiB) WEXA_SIZES;
BENCHMARK(BM_Decrypt1KiB) WEXA_SIZES;

}  // namespace

int main(int argc, char** argv) {
    const std::string senders = "BM_Decrypt1KiBSenders/";
    const std::string each = "/iterations:" + std::to_string(kTalkMessages);
    // The commit's encryptions spread over the compute pool, which is as wide as the usable cores.
    const unsigned cpus = wexa_base::rt::usable_cpus();
    const double bulk = cpus >= 4 ? 50 : cpus >= 2 ? 80 : 120;
    std::printf("bulk-add goals for %u usable cores: under %.0f ms\n", cpus, bulk);
    return wexa_bench::run_with_goals(
        argc, argv,
        {{"BM_CommitAfterBulkAdd/1024/min_time:2.000/process_time/real_time", bulk},
         {"BM_CommitAfterBulkAddProcess/1024/min_time:2.000/process_time/real_time", bulk},
         {senders + "127" + each, 1.25, senders + "31" + each, false},
         {senders + "1000" + each, 1.25, senders + "31" + each, false}});
}
