// What the attachment cache costs the rounds and the opens a user waits for.
// BM_CacheGcWalk walks a cache of 2 000 and 20 000 files (within the cap) while another thread takes
// and drops the client lock as a command would: its longest wait (lock_wait_max_ms) is what a command
// waits while the walk runs (goal: under 5 ms), every wait kept. A wait in which the probe itself was
// taken off its core may be the scheduler's rather than the walk's: those are counted
// (preempted_waits) and the longest wait without them is shown beside (lock_wait_unpreempted_max_ms),
// so that a loaded machine's figure can be read apart from the lock's. BM_CacheGcTrim does the same for a
// walk over the cap that removes a tenth of the files, with a message naming each file. BM_CacheGcRound
// is a round's clean-up with nothing added since the last walk (goal: under 0.05 ms at 20 000 files).
// BM_OpenSavedTwice opens a 100 MiB saved video twice in a new client as the page does (a fetch, then a
// read of its first 2 MiB, each time): first_ms hashes the file, again_ms must not (goal: under 20 ms).
#include <benchmark/benchmark.h>

#include "bench/bench_dir.hpp"
#include "bench/goals.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/attachments/file.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/team/people_records.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/wire.hpp"

namespace {

namespace fs = std::filesystem;
namespace att = wexa_client::attachments;
using wexa_client::Client;
using Clock = std::chrono::steady_clock;

const fs::path& dir() {
    return wexa_bench::bench_dir("wexa-cache-bench");
}

// A client whose state file sits in `data`; no server is reached.
Client client_in(const fs::path& data) {
    using namespace wexa_client;
    Inner in{.device = wexa_core::Device::create("me@bench.example/laptop").value(),
             .api = net::Api("http://127.0.0.1:1", "me@bench.example/laptop", net::http(),
                             wexa_proto::DeviceKey::generate()),
             .endpoints = net::Endpoints::assemble("http://127.0.0.1:1", {}),
             .vault = vault::Vault(data, wexa_crypto::random(32))};
    return Client::assemble(std::move(in), "http://127.0.0.1:1").value();
}

// A client over a cache of `n` one-byte files, walked once.
Client& gc_client(std::size_t n) {
    static std::map<std::size_t, std::unique_ptr<Client>> clients;
    auto& c = clients[n];
    if (!c) {
        const fs::path data = dir() / ("gc" + std::to_string(n));
        fs::create_directories(data / "attachments");
        for (std::size_t i = 0; i < n; ++i)
            std::ofstream(data / "attachments" / wexa_client::rand_hex(32)) << "x";
        c = std::make_unique<Client>(client_in(data));
        c->att_cache_gc();
    }
    return *c;
}

// Takes and drops the client lock as a command would while armed, keeping the longest wait, and apart
// the longest of those in which this thread was not preempted (an involuntary switch; a wait for a held
// lock sleeps, which is a voluntary one).
class LockProbe {
  public:
    explicit LockProbe(Client& c) : thread_([this, &c] { run(c); }) {}
    ~LockProbe() {
        stop_ = true;
        thread_.join();
    }
    void arm(bool on) {
        ++generation_;
        armed_ = on;
    }
    double worst_ms() const { return static_cast<double>(worst_ns_.load()) / 1e6; }
    double worst_unpreempted_ms() const { return static_cast<double>(worst_calm_ns_.load()) / 1e6; }
    double preempted() const { return static_cast<double>(preempted_.load()); }

  private:
    static long involuntary() {
        rusage u{};
        ::getrusage(RUSAGE_THREAD, &u);
        return u.ru_nivcsw;
    }
    void run(Client& c) {
        while (!stop_) {
            const std::uint64_t gen = generation_;
            const bool armed = armed_;
            const long before = involuntary();
            const auto t0 = Clock::now();
            { auto held = c.lock(); }
            const std::int64_t ns = (Clock::now() - t0).count();
            if (armed && armed_ && gen == generation_) {
                if (ns > worst_ns_) worst_ns_ = ns;
                if (involuntary() != before)
                    ++preempted_;
                else if (ns > worst_calm_ns_)
                    worst_calm_ns_ = ns;
            }
            std::this_thread::yield();
        }
    }
    std::atomic<bool> stop_{false}, armed_{false};
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::int64_t> worst_ns_{0}, worst_calm_ns_{0}, preempted_{0};
    std::thread thread_;
};

void BM_CacheGcWalk(benchmark::State& st) {
    Client& c = gc_client(static_cast<std::size_t>(st.range(0)));
    LockProbe probe(c);
    probe.arm(true);
    for (auto _ : st) {
        c.att_cache_added();
        c.att_cache_gc();
    }
    probe.arm(false);
    st.counters["lock_wait_max_ms"] = probe.worst_ms();
    st.counters["preempted_waits"] = probe.preempted();
    st.counters["lock_wait_unpreempted_max_ms"] = probe.worst_unpreempted_ms();
}

constexpr std::uint64_t kCap = 3ULL << 30;

// A cache of `n` sparse files a tenth over the cap, each named by a downloaded message; the files a
// clean-up removed are made again, the marks set again.
struct OverCap {
    fs::path cache;
    std::vector<std::string> names;
    std::uint64_t each;
    std::unique_ptr<Client> client;

    explicit OverCap(std::size_t n) : each(kCap / (n - n / 10)) {
        const fs::path data = dir() / ("trim" + std::to_string(n));
        cache = data / "attachments";
        fs::create_directories(cache);
        for (std::size_t i = 0; i < n; ++i) names.push_back(wexa_client::rand_hex(32));
        client = std::make_unique<Client>(client_in(data));
        auto inner = client->lock();
        auto& list = inner->messages["c"];
        for (const auto& name : names) {
            wexa_client::Message m;
            m.id = "m" + name;
            m.att = att::Attachment{.id = name, .downloaded = true};
            list.push_back(std::move(m));
        }
        // Saved once, as a client that has run holds its journal: the first save writes the whole state.
        if (!inner->save()) std::abort();
    }
    void refill() {
        for (const auto& name : names) {
            const fs::path p = cache / name;
            if (fs::exists(p)) continue;
            std::ofstream(p).close();
            if (::truncate(p.c_str(), static_cast<off_t>(each)) != 0) std::abort();
        }
        auto inner = client->lock();
        for (auto& m : inner->messages["c"]) m.att->downloaded = true;
    }
};

void BM_CacheGcTrim(benchmark::State& st) {
    static std::map<std::int64_t, std::unique_ptr<OverCap>> caches;
    auto& over = caches[st.range(0)];
    if (!over) over = std::make_unique<OverCap>(static_cast<std::size_t>(st.range(0)));
    Client& c = *over->client;
    LockProbe probe(c);
    for (auto _ : st) {
        st.PauseTiming();
        over->refill();
        probe.arm(true);
        st.ResumeTiming();
        c.att_cache_added();
        c.att_cache_gc();
        st.PauseTiming();
        probe.arm(false);
        st.ResumeTiming();
    }
    st.counters["lock_wait_max_ms"] = probe.worst_ms();
    st.counters["preempted_waits"] = probe.preempted();
    st.counters["lock_wait_unpreempted_max_ms"] = probe.worst_unpreempted_ms();
}

void BM_CacheGcRound(benchmark::State& st) {
    Client& c = gc_client(static_cast<std::size_t>(st.range(0)));
    c.att_cache_added();
    c.att_cache_gc();
    for (auto _ : st) c.att_cache_gc();
}

constexpr std::uint64_t kVideo = 100ULL << 20;

// A data directory whose cache holds the saved video's file; the record that names it.
const att::Attachment& video() {
    static const att::Attachment a = [] {
        const fs::path cache = dir() / "video" / "attachments";
        fs::create_directories(cache);
        wexa_base::Bytes plain(kVideo);
        for (std::size_t i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<std::uint8_t>(i * 131 + (i >> 13));
        att::Attachment r;
        r.id = wexa_client::rand_hex(32);
        att::BytesReader reader(plain);
        auto e = att::encrypt_to_file(reader, plain.size(), cache / r.id);
        if (!e) std::abort();
        r.key = wexa_base::b64(e->key);
        r.digest = e->digest;
        r.ct = e->ct;
        r.size = plain.size();
        r.name = "video.mp4";
        r.mime = "video/mp4";
        return r;
    }();
    return a;
}

void BM_OpenSavedTwice(benchmark::State& st) {
    const att::Attachment& a = video();
    double first = 0, again = 0;
    auto open = [](const Client& c) {
        const auto t0 = Clock::now();
        if (!c.fetch_attachment("", "s", {}).ok()) std::abort();
        if (!c.read_saved_attachment("s", 0, 2 << 20).ok()) std::abort();
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    for (auto _ : st) {
        st.PauseTiming();
        Client c = client_in(dir() / "video");
        wexa_client::Message m;
        m.id = "m";
        m.att = a;
        c.lock()->rich.saved["s"] = wexa_client::rich::SavedItem{"c", "t", 1, m};
        st.ResumeTiming();
        first += open(c);
        again += open(c);
    }
    const auto n = static_cast<double>(st.iterations());
    st.counters["first_ms"] = first / n;
    st.counters["again_ms"] = again / n;
}

BENCHMARK(BM_CacheGcWalk)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CacheGcTrim)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CacheGcRound)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSavedTwice)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    std::vector<wexa_bench::Goal> goals;
    for (const char* n : {"2000", "20000"})
        for (const std::string& run :
             {std::string("BM_CacheGcWalk/") + n, std::string("BM_CacheGcTrim/") + n + "/iterations:5"})
            goals.push_back({run + "/real_time", 5, "", true, "lock_wait_max_ms"});
    goals.push_back({"BM_CacheGcRound/20000", 0.05});
    goals.push_back({"BM_OpenSavedTwice/iterations:3", 20, "", true, "again_ms"});
    return wexa_bench::run_with_goals(argc, argv, goals);
}
