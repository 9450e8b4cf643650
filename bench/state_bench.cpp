// Saving and opening the client state as history grows: a save after a new message (a journal record),
// compaction (serialise, encrypt, write, sync and rename the whole state), then read, decrypt and parse. The
// MLS snapshot holds 50 conversations of 10 devices and one of 1000, as seen from their creator. BM_SealOnly
// seals and writes a plaintext of the same size with no JSON work, the floor a save is compared with.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/team/people_records.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/state/saved.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/wire.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wexa_client;
using wexa_base::Bytes;

template <class T, class E>
T must(wexa_base::Result<T, E> r) {
    if (!r.ok()) {
        std::fprintf(stderr, "setup failed\n");
        std::abort();
    }
    return std::move(r).value();
}

const Bytes kKey(32, 7);

// Each state in a directory of its own, as each device has its own file; all of them removed when the
// program ends.
struct BenchRoot {
    fs::path path;
    BenchRoot() {
        std::string tmpl = (fs::temp_directory_path() / "wexa-state-bench-XXXXXX").string();
        path = fs::path(::mkdtemp(tmpl.data()));
    }
    ~BenchRoot() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};
fs::path bench_dir(std::size_t messages) {
    static BenchRoot root;
    fs::path own = root.path / std::to_string(messages);
    fs::create_directories(own);
    return own;
}

// BM_OpenFirst is the first open in the process as a user's is: Client::open takes the directory's lock,
// reads the state file, replays its journal of 200 records, sweeps and repairs, and pays the page faults
// of the heap the decoded messages grow into. BM_Open and BM_Decode (the read, decryption and parse
// alone) warm up first; between opens the C library may give the freed heap back to the system, so
// BM_Open can pay those faults again.

// The creator's device with every group in its storage.
wexa_core::Device& mls_device() {
    static std::unique_ptr<wexa_core::Device> device = [] {
        auto me =
            std::make_unique<wexa_core::Device>(must(wexa_core::Device::create("me@bench.example/laptop")));
        std::vector<std::unique_ptr<wexa_core::Device>> others;
        for (int i = 0; i < 999; ++i)
            others.push_back(std::make_unique<wexa_core::Device>(
                must(wexa_core::Device::create("u" + std::to_string(i) + "@bench.example/d"))));
        auto group = [&](std::size_t members) {
            auto c = must(me->create_conversation());
            std::vector<Bytes> kps;
            for (std::size_t i = 0; i + 1 < members; ++i) kps.push_back(must(others[i]->key_package()));
            auto open = must(me->conversation(c.id()));
            (void)must(open.add(*me, kps));
            auto again = must(me->conversation(c.id()));
            if (!again.confirm(*me)) std::abort();
        };
        for (int g = 0; g < 50; ++g) group(10);
        group(1000);
        return me;
    }();
    return *device;
}

Inner make_state(std::size_t messages) {
    wexa_core::Device& mls = mls_device();
    auto device =
        must(wexa_core::Device::restore(mls.identity(), mls.signature_key(), must(mls.export_state())));
    net::Api api("https://api.bench.example", mls.identity(), net::http(), wexa_proto::DeviceKey::generate());
    Inner in{std::move(device), std::move(api), net::Endpoints::assemble("https://api.bench.example", {}),
             vault::Vault(bench_dir(messages), kKey)};
    std::mt19937 rng(1);
    const std::size_t conversations = 51;
    for (std::size_t c = 0; c < conversations; ++c) {
        ConversationInfo info;
        info.id = rand_hex(16);
        info.title = "conversation " + std::to_string(c);
        info.members = {"me@bench.example", "u" + std::to_string(c) + "@bench.example"};
        in.conversations[info.id] = info;
    }
    auto it = in.conversations.begin();
    for (std::size_t i = 0; i < messages; ++i) {
        if (it == in.conversations.end()) it = in.conversations.begin();
        Message m;
        m.id = rand_hex(8);
        m.from = i % 2 ? "me@bench.example" : it->second.members[1];
        m.mine = i % 2 == 1;
        m.ts = 1'790'000'000'000 + i;
        m.body.assign(100 + rng() % 201, 'x');
        for (auto& ch : m.body) ch = static_cast<char>('a' + rng() % 26);
        m.read = true;
        m.delivered[it->second.members[1]] = m.ts + 5;
        in.messages[it->first].push_back(std::move(m));
        ++it;
    }
    return in;
}

Inner& state(std::size_t messages) {
    static std::map<std::size_t, std::unique_ptr<Inner>> states;
    auto& s = states[messages];
    if (!s) s = std::make_unique<Inner>(make_state(messages));
    return *s;
}

// A new message of this device's own.
Message own_message() {
    Message m;
    m.id = rand_hex(8);
    m.from = "me@bench.example";
    m.mine = true;
    m.ts = now_ms();
    m.body.assign(200, 'y');
    return m;
}

// A save with nothing changed since the last: one journal record of the small sections.
void BM_Save(benchmark::State& st) {
    Inner& in = state(static_cast<std::size_t>(st.range(0)));
    std::size_t bytes = 0;
    for (auto _ : st) {
        if (!in.save()) st.SkipWithError("save failed");
        bytes = fs::file_size(in.vault.path());
    }
    st.counters["file_bytes"] = static_cast<double>(bytes);
    st.counters["snapshot_bytes"] = static_cast<double>(must(in.device.export_state()).size());
}

// What a user's save costs: one new message, then the save (a journal record, or a compaction once the
// journal is twice due, whose share shows in the mean; a due one waits for the next sync round).
void BM_SaveAfterMessage(benchmark::State& st) {
    Inner& in = state(static_cast<std::size_t>(st.range(0)));
    const std::string conversation = in.conversations.begin()->first;
    // A state never saved is written whole by its first save; timing starts with a journal in place.
    if (!in.saving.live() && !in.compact()) st.SkipWithError("compaction failed");
    std::uint64_t compactions = 0;
    for (auto _ : st) {
        in.add_message(conversation, own_message());
        if (!in.save()) st.SkipWithError("save failed");
        compactions += in.saving.seq == 1;
    }
    st.counters["compactions"] = static_cast<double>(compactions);
}

// The whole state rewritten and a new journal started.
void BM_Compact(benchmark::State& st) {
    Inner& in = state(static_cast<std::size_t>(st.range(0)));
    for (auto _ : st)
        if (!in.compact()) st.SkipWithError("compaction failed");
}

// The serialising step of a save: the image the vault then seals in place.
void BM_Encode(benchmark::State& st) {
    Inner& in = state(static_cast<std::size_t>(st.range(0)));
    for (auto _ : st) benchmark::DoNotOptimize(encode_image(in));
}

void BM_SealOnly(benchmark::State& st) {
    Inner& in = state(static_cast<std::size_t>(st.range(0)));
    const auto plain = must(encode_state(in));
    for (auto _ : st)
        if (!in.vault.save(plain)) st.SkipWithError("seal failed");
}

// The pages this process has faulted in so far, the first-touch share of an open.
long minor_faults() {
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    return use.ru_minflt;
}

void BM_Open(benchmark::State& st) {
    Inner& in = state(static_cast<std::size_t>(st.range(0)));
    if (!in.save()) st.SkipWithError("save failed");
    const long faults_before = minor_faults();
    for (auto _ : st) {
        auto loaded = must(in.vault.load());
        auto decoded = must(decode_state(*loaded));
        auto restored = restore_state(std::move(decoded.saved), decoded.snapshot,
                                      vault::Vault(bench_dir(static_cast<std::size_t>(st.range(0))), kKey));
        if (!restored) st.SkipWithError("open failed");
        benchmark::DoNotOptimize(restored);
    }
    st.counters["page_faults"] = benchmark::Counter(static_cast<double>(minor_faults() - faults_before),
                                                    benchmark::Counter::kAvgIterations);
}

void BM_OpenFirst(benchmark::State& st) {
    const auto n = static_cast<std::size_t>(st.range(0));
    Inner& in = state(n);
    const std::string conversation = in.conversations.begin()->first;
    if (!in.compact()) st.SkipWithError("compaction failed");
    // The records a day of use leaves after the last compaction.
    const std::uint64_t snapshot =
        std::exchange(in.saving.snapshot, std::numeric_limits<std::uint64_t>::max());
    for (int i = 0; i < 200; ++i) {
        in.add_message(conversation, own_message());
        if (!in.save()) st.SkipWithError("save failed");
    }
    in.saving.snapshot = snapshot;
    const long faults_before = minor_faults();
    for (auto _ : st) {
        auto client = Client::open(bench_dir(n), kKey);
        if (!client) st.SkipWithError("open failed");
        benchmark::DoNotOptimize(client);
    }
    st.counters["page_faults"] = static_cast<double>(minor_faults() - faults_before);
}

void BM_Decode(benchmark::State& st) {
    Inner& in = state(static_cast<std::size_t>(st.range(0)));
    const auto plain = must(encode_state(in));
    for (auto _ : st) benchmark::DoNotOptimize(decode_state(plain));
}

}  // namespace

BENCHMARK(BM_Save)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveAfterMessage)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compact)->Arg(1000)->Arg(10000)->Arg(100000)->MinWarmUpTime(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealOnly)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenFirst)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open)->Arg(1000)->Arg(10000)->Arg(100000)->MinWarmUpTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Arg(1000)->Arg(10000)->Arg(100000)->MinWarmUpTime(2)->Unit(benchmark::kMillisecond);
