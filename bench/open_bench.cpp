// The first open a user waits for at start: a new process runs Client::open on a state of 10 000,
// 50 000 or 100 000 messages in 51 conversations whose journal holds 200 records after the last
// compaction (the lock, the read, the journal replay, the expiry sweep and the repairs). Each iteration
// starts this program again as a child that opens the state once and reports the time of the call and
// its peak memory; the parent's run time is that figure, `cpu_ms` the processor time the call took (all
// threads) and `process_ms` the child's whole life.
// `rss_per_message_B` is the peak resident memory the open added beyond that of the same state with an
// empty history (BM_FirstOpen/0: the libraries' and the groups' share, `fixed_MiB`), less the messages'
// bodies, a message. The file is in the page cache, as it is after a restart. Goals: under 400 ms at
// 100 000 messages, and under 1 KiB a message beyond the bodies at every size.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_dir.hpp"
#include "bench/goals.hpp"
#include "wexa-base/src/encoding.hpp"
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

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace wexa_client;
using wexa_base::Bytes;
using Clock = std::chrono::steady_clock;

constexpr const char* kChild = "--open-child";
constexpr std::size_t kJournalRecords = 200;
const Bytes kKey(32, 7);

template <class T, class E>
T must(wexa_base::Result<T, E> r) {
    if (!r.ok()) {
        std::fprintf(stderr, "setup failed: %s\n", r.error().to_string().c_str());
        std::abort();
    }
    return std::move(r).value();
}

Message message(std::mt19937& rng, const std::string& from, bool mine, std::uint64_t ts) {
    Message m;
    m.id = rand_hex(8);
    m.from = from;
    m.mine = mine;
    m.ts = ts;
    m.body.assign(100 + rng() % 201, 'x');
    for (auto& ch : m.body) ch = static_cast<char>('a' + rng() % 26);
    m.read = true;
    return m;
}

// The state directory: compacted with all messages, then one journal record per new message.
fs::path state_dir(std::size_t messages) {
    static std::map<std::size_t, fs::path> dirs;
    auto& dir = dirs[messages];
    if (dir.empty())
        dir = [messages] {
            fs::path d = wexa_bench::bench_dir("wexa-open-bench") / std::to_string(messages);
            fs::create_directories(d);
            const std::string me = "me@bench.example/laptop";
            auto device = must(wexa_core::Device::create(me));
            std::vector<wexa_core::Device> others;
            for (int i = 0; i < 9; ++i)
                others.push_back(
                    must(wexa_core::Device::create("u" + std::to_string(i) + "@bench.example/d")));
            net::Api api("https://api.bench.example", me, net::http(), wexa_proto::DeviceKey::generate());
            Inner in{std::move(device), std::move(api),
                     net::Endpoints::assemble("https://api.bench.example", {}), vault::Vault(d, kKey)};
            std::mt19937 rng(1);
            std::vector<std::string> ids;
            for (std::size_t c = 0; c < 51; ++c) {
                auto g = must(in.device.create_conversation());
                std::vector<Bytes> kps;
                for (auto& o : others) kps.push_back(must(o.key_package()));
                (void)must(g.add(in.device, kps));
                if (!g.confirm(in.device)) std::abort();
                ConversationInfo info;
                info.id = wexa_base::hex(g.id());
                info.active = true;
                info.title = "conversation " + std::to_string(c);
                info.members = {"me@bench.example", "u" + std::to_string(c % 9) + "@bench.example"};
                ids.push_back(info.id);
                in.conversations[info.id] = info;
            }
            for (std::size_t i = 0; i < messages; ++i) {
                const auto& id = ids[i % ids.size()];
                in.messages[id].push_back(message(rng, i % 2 ? me : in.conversations[id].members[1] + "/d",
                                                  i % 2 == 1, 1'790'000'000'000 + i));
            }
            if (!in.compact()) std::abort();
            // Every record stays in the journal, however small the state file.
            in.saving.snapshot = std::numeric_limits<std::uint64_t>::max();
            for (std::size_t i = 0; i < kJournalRecords; ++i) {
                in.add_message(ids[i % ids.size()], message(rng, me, true, now_ms()));
                if (!in.save()) std::abort();
            }
            return d;
        }();
    return dir;
}

// The process's peak resident memory in KiB (VmHWM: the rusage figure carries the parent's peak
// through the spawn).
long peak_kib() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

// The processor time of the whole process so far, user and system, in microseconds.
long long cpu_us() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    auto us = [](const timeval& t) { return static_cast<long long>(t.tv_sec) * 1'000'000 + t.tv_usec; };
    return us(ru.ru_utime) + us(ru.ru_stime);
}

// In the child: one open; on stdout its time and processor time in microseconds, the peak memory it
// added in KiB, and the number of messages and the bytes of their bodies.
int child(const char* dir) {
    const long before = peak_kib();
    const long long cpu_before = cpu_us();
    const auto start = Clock::now();
    auto c = Client::open(dir, kKey);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    const long long cpu = cpu_us() - cpu_before;
    if (!c) {
        std::fprintf(stderr, "open failed: %s\n", c.error().to_string().c_str());
        return 2;
    }
    const long added = peak_kib() - before;
    std::size_t n = 0, bodies = 0;
    for (const auto& [id, list] : c->lock()->messages)
        for (const auto& m : list) {
            ++n;
            bodies += m.body.size();
        }
    std::printf("%lld %lld %ld %zu %zu\n", static_cast<long long>(us), cpu, added, n, bodies);
    return 0;
}

// The empty history's open (run first): peak memory added, and its bodies and messages (the journal's).
double g_fixed = 0, g_fixed_bodies = 0, g_fixed_n = 0;

void BM_FirstOpen(benchmark::State& st) {
    const fs::path dir = state_dir(static_cast<std::size_t>(st.range(0)));
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) bytes += e.file_size();
    double process_ms = 0, cpu_ms = 0, per_message = 0;
    for (auto _ : st) {
        int out[2];
        if (::pipe(out) != 0) std::abort();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::string self = fs::read_symlink("/proc/self/exe").string();
        std::string flag = kChild;
        std::string path = dir.string();
        char* argv[] = {self.data(), flag.data(), path.data(), nullptr};
        const auto start = Clock::now();
        pid_t pid = 0;
        if (posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        std::string text;
        char buf[64];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        process_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
            st.SkipWithError("the child could not open the state");
            break;
        }
        long long us = 0, cpu_us = 0;
        long added_kib = 0;
        std::size_t n = 0, bodies = 0;
        if (std::sscanf(text.c_str(), "%lld %lld %ld %zu %zu", &us, &cpu_us, &added_kib, &n, &bodies) != 5 ||
            n != static_cast<std::size_t>(st.range(0)) + kJournalRecords) {
            st.SkipWithError("the child did not report");
            break;
        }
        st.SetIterationTime(static_cast<double>(us) / 1e6);
        cpu_ms += static_cast<double>(cpu_us) / 1e3;
        const double added = static_cast<double>(added_kib) * 1024;
        if (st.range(0) == 0) {
            // The smallest of the runs: what an open costs whatever the history.
            g_fixed = g_fixed == 0 ? added : std::min(g_fixed, added);
            g_fixed_bodies = static_cast<double>(bodies);
            g_fixed_n = static_cast<double>(n);
        } else {
            per_message =
                std::max(per_message, (added - g_fixed - (static_cast<double>(bodies) - g_fixed_bodies)) /
                                          (static_cast<double>(n) - g_fixed_n));
        }
    }
    st.counters["process_ms"] = benchmark::Counter(process_ms, benchmark::Counter::kAvgIterations);
    st.counters["cpu_ms"] = benchmark::Counter(cpu_ms, benchmark::Counter::kAvgIterations);
    if (st.range(0) == 0)
        st.counters["fixed_MiB"] = g_fixed / (1 << 20);
    else
        st.counters["rss_per_message_B"] = per_message;
    st.counters["state_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_FirstOpen)
    ->Arg(0)
    ->Arg(10'000)
    ->Arg(50'000)
    ->Arg(100'000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], kChild) == 0) return child(argv[2]);
    std::vector<wexa_bench::Goal> goals{{"BM_FirstOpen/100000/iterations:5/manual_time", 400}};
    // The counter is in bytes; a goal's figure is read as it is.
    for (const char* n : {"10000", "50000", "100000"})
        goals.push_back({std::string("BM_FirstOpen/") + n + "/iterations:5/manual_time", 1024, "", true,
                         "rss_per_message_B"});
    return wexa_bench::run_with_goals(argc, argv, goals);
}
