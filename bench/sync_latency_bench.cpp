// Latency of one text from send_message on device A to its arrival in device B, both running their
// sync loops on threads of their own as the app's sync driver does, against the in-process home on
// loopback and with a history of 0, 10 000 or 100 000 messages on both sides; 1 500 texts, so that
// both sides meet several compactions of their state, whose stall shows in the p99 and the max. The
// saves and compactions of both sides during the run are counted, and the slowest 1 % are taken apart:
// how many of them saw a compaction of either side, and the median of their send part (A's
// send_message) against the rest (B's round). One idle sync round (nothing arrives) at the same
// histories, beside a bare signed inbox call to the same home. Each reports the median, p99 and max of
// single calls, not averages over runs. Goals: arrival median under 10 ms and within 10x of the bare
// signed round trip's median, p99 under 100 ms and flat in the history (each within 2x of that at 0),
// max under 300 ms and within 2x of that at 0 (no compaction on a text's path); the idle round flat in the
// history (its median at 100 000 within 1.25x of that at 0) and its median within 2x of the bare call's.
// Every fsync of either side's state files is counted too: those of its saves, a text's journal records
// (`a_save_fsyncs_per_text`, `b_save_fsyncs_per_text`, goal: one a text on each side), and all of them,
// the compactions' included (`a_fsyncs_per_text`, `b_fsyncs_per_text`; at history 0 the small state
// compacts every 40 texts or so).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/goals.hpp"
#include "home/src/server.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/messaging/sync.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/net/poll_wake.hpp"
#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/team/people_records.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/state/vault.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/wire.hpp"

namespace {

using wexa_client::Client;

// Counts the fsyncs of one client's state files, the background compaction's among them, and apart
// those of its journal, which the saves make (a compaction's go to the files it writes and their
// directory).
struct CountingOps : wexa_client::vault::FileOps {
    std::atomic<std::uint64_t> fsyncs{0}, journal{0};
    int fsync(int fd) override {
        fsyncs.fetch_add(1, std::memory_order_relaxed);
        char target[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::filesystem::path(std::string(target, static_cast<std::size_t>(n))).filename() ==
                         wexa_client::vault::kJournalName)
            journal.fetch_add(1, std::memory_order_relaxed);
        return FileOps::fsync(fd);
    }
};

struct Pair {
    std::filesystem::path root;
    CountingOps ops_a, ops_b;
    std::unique_ptr<wexa_home::Server> server;
    std::optional<Client> a, b;
    wexa_base::Bytes key_a = wexa_crypto::random(32), key_b = wexa_crypto::random(32);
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
        a = Client::sign_in(endpoints, root / "a", "wexa.test", "alice", "pw", "laptop", key_a).value();
        b = Client::sign_in(endpoints, root / "b", "wexa.test", "bob", "pw", "laptop", key_b).value();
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

// The pair with `history` messages in its conversation on both sides, on disk as a whole state file
// and opened from it, as a user's client starts.
Pair& pair(std::size_t history = 0) {
    static std::map<std::size_t, std::unique_ptr<Pair>> pairs;
    auto& p = pairs[history];
    if (p) return *p;
    p = std::make_unique<Pair>();
    for (Client* c : {&*p->a, &*p->b}) {
        auto inner = c->lock();
        auto& list = inner->messages[p->conversation];
        for (std::size_t i = 0; i < history; ++i) {
            wexa_client::Message m;
            m.id = wexa_client::rand_hex(8);
            m.from = "bob@wexa.test/laptop";
            m.body = "an earlier message of ordinary length, number " + std::to_string(i);
            m.ts = 1'700'000'000'000 + i;
            list.push_back(std::move(m));
        }
        if (!inner->compact()) std::abort();
    }
    for (auto [c, key] : {std::pair{&p->a, &p->key_a}, std::pair{&p->b, &p->key_b}}) {
        const std::filesystem::path dir = p->root / (c == &p->a ? "a" : "b");
        c->reset();
        *c = Client::open(dir, *key).value();
        auto inner = (*c)->lock();
        inner->vault = wexa_client::vault::Vault(dir, *key, c == &p->a ? &p->ops_a : &p->ops_b);
    }
    return *p;
}

using Clock = std::chrono::steady_clock;

struct Figures {
    double median = 0, p99 = 0, max = 0;
};
// By run: the bare round trip under -1, the arrivals by history.
std::map<std::int64_t, Figures>& figures() {
    static std::map<std::int64_t, Figures> f;
    return f;
}
// The idle rounds by history.
std::map<std::int64_t, Figures>& idle_figures() {
    static std::map<std::int64_t, Figures> f;
    return f;
}

Figures report(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty()) return {};
    std::sort(ms.begin(), ms.end());
    Figures f{ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back()};
    state.counters["median_ms"] = f.median;
    state.counters["p99_ms"] = f.p99;
    state.counters["max_ms"] = ms.back();
    return f;
}

// What a client's saves did since `seq`/`generation`: saves made and compactions among them (those in
// the background counted apart too).
struct Saves {
    wexa_base::Bytes generation;
    std::uint64_t seq = 0, background_at = 0;
    std::size_t saves = 0, compactions = 0, background = 0;
    explicit Saves(const Client& c) {
        auto in = c.lock();
        auto held = in->saving.hold();
        generation = in->saving.generation;
        seq = in->saving.seq;
        background_at = in->saving.background->done;
    }
    // Whether a compaction ran since the last look.
    bool look(const Client& c) {
        auto in = c.lock();
        auto held = in->saving.hold();
        background += in->saving.background->done - background_at;
        background_at = in->saving.background->done;
        const bool compacted = in->saving.generation != generation;
        if (compacted) {
            ++compactions;
            saves += in->saving.seq;  // the compaction, then the records after it
        } else {
            saves += in->saving.seq - seq;
        }
        generation = in->saving.generation;
        seq = in->saving.seq;
        return compacted;
    }
};

void BM_BareSignedRoundTrip(benchmark::State& state) {
    auto& p = pair();
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto r = wexa_client::sync::inbox(p.b->api(), 0);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!r) {
            state.SkipWithError(r.error().to_string().c_str());
            return;
        }
    }
    figures()[-1] = report(state, std::move(ms));
}
BENCHMARK(BM_BareSignedRoundTrip)->Iterations(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kTexts = 1500;

// A client's sync loop as the app's sync driver runs it: each poll waits at most 50 s and ends by the
// client's next due time (held receipts, an outbox retry), since a poll meant to outlast a due time is
// cut before it is sent and a loop that ignored that would only spin. `round` sees each round's result
// and says whether to go on.
class Loop {
  public:
    template <class F>
    Loop(const Client& c, F round) : client_(c) {
        thread_ = std::thread([this, round = std::move(round)] {
            while (!stop_ && round(client_.sync(wait()))) {
            }
        });
    }
    ~Loop() {
        stop_ = true;
        // Ends a waiting poll now.
        wexa_client::net::PollWake::ring(client_.device_id(), wexa_client::now_ms());
        thread_.join();
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

  private:
    std::uint64_t wait() const {
        constexpr std::uint64_t kWait = 50;
        const auto due = client_.next_due();
        const std::uint64_t now = wexa_client::now_ms();
        if (!due) return kWait;
        if (*due <= now) return 0;
        return std::min(kWait, (*due - now + 999) / 1000);
    }

    const Client& client_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_SendToArrival(benchmark::State& state) {
    auto& p = pair(static_cast<std::size_t>(state.range(0)));
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t arrivals = 0;
    Clock::time_point last;
    std::string failed;
    // False after a failed round, which ends the run.
    auto noted = [&](const wexa_client::Result<std::vector<wexa_client::UiEvent>>& r) {
        if (r) return true;
        std::lock_guard lock(mu);
        failed = r.error().to_string();
        cv.notify_all();
        return false;
    };
    auto a_loop = std::make_unique<Loop>(*p.a, noted);
    auto b_loop =
        std::make_unique<Loop>(*p.b, [&](const wexa_client::Result<std::vector<wexa_client::UiEvent>>& r) {
            const auto at = Clock::now();
            if (!noted(r)) return false;
            std::lock_guard lock(mu);
            for (const auto& e : *r)
                if (std::holds_alternative<wexa_client::UiEvent::Message>(e.value)) {
                    ++arrivals;
                    last = at;
                }
            cv.notify_all();
            return true;
        });
    // B is in its poll before the first send.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<double> ms;
    // Each text's send part and whether a compaction of either side ran with it.
    struct Sample {
        double ms, send_ms;
        bool compaction;
    };
    std::vector<Sample> samples;
    Saves a_saves(*p.a), b_saves(*p.b);
    const std::uint64_t a_fsyncs = p.ops_a.fsyncs, b_fsyncs = p.ops_b.fsyncs;
    const std::uint64_t a_saves_synced = p.ops_a.journal, b_saves_synced = p.ops_b.journal;
    for (auto _ : state) {
        std::unique_lock lock(mu);
        const std::uint64_t before = arrivals;
        lock.unlock();
        const auto start = Clock::now();
        auto sent = p.a->send_message(p.conversation, "ping", std::nullopt);
        const double send_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!sent) {
            state.SkipWithError(sent.error().to_string().c_str());
            break;
        }
        lock.lock();
        cv.wait(lock, [&] { return arrivals > before || !failed.empty(); });
        if (!failed.empty()) {
            state.SkipWithError(failed.c_str());
            break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(last - start).count());
        lock.unlock();
        const bool a_compacted = a_saves.look(*p.a);
        const bool b_compacted = b_saves.look(*p.b);
        samples.push_back({ms.back(), send_ms, a_compacted || b_compacted});
    }
    state.counters["a_saves"] = static_cast<double>(a_saves.saves);
    state.counters["a_compactions"] = static_cast<double>(a_saves.compactions);
    state.counters["b_saves"] = static_cast<double>(b_saves.saves);
    state.counters["b_compactions"] = static_cast<double>(b_saves.compactions);
    state.counters["a_background"] = static_cast<double>(a_saves.background);
    state.counters["b_background"] = static_cast<double>(b_saves.background);
    a_loop.reset();
    b_loop.reset();
    if (!ms.empty()) {
        const auto texts = static_cast<double>(ms.size());
        state.counters["a_fsyncs_per_text"] = static_cast<double>(p.ops_a.fsyncs - a_fsyncs) / texts;
        state.counters["b_fsyncs_per_text"] = static_cast<double>(p.ops_b.fsyncs - b_fsyncs) / texts;
        state.counters["a_save_fsyncs_per_text"] =
            static_cast<double>(p.ops_a.journal - a_saves_synced) / texts;
        state.counters["b_save_fsyncs_per_text"] =
            static_cast<double>(p.ops_b.journal - b_saves_synced) / texts;
    }
    figures()[state.range(0)] = report(state, std::move(ms));
    // The slowest 1 %: what they are made of.
    std::sort(samples.begin(), samples.end(), [](const Sample& x, const Sample& y) { return x.ms > y.ms; });
    samples.resize(std::max<std::size_t>(1, samples.size() / 100));
    std::vector<double> send;
    std::size_t with_compaction = 0;
    for (const auto& x : samples) {
        send.push_back(x.send_ms);
        with_compaction += x.compaction;
    }
    std::sort(send.begin(), send.end());
    std::vector<double> rest;
    for (const auto& x : samples) rest.push_back(x.ms - x.send_ms);
    std::sort(rest.begin(), rest.end());
    state.counters["tail_compacting"] = static_cast<double>(with_compaction);
    state.counters["tail_send_ms"] = send[send.size() / 2];
    state.counters["tail_round_ms"] = rest[rest.size() / 2];
}
BENCHMARK(BM_SendToArrival)
    ->ArgName("history")
    ->Arg(0)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(kTexts)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One sync round of B with nothing waiting: the inbox call (not waiting) and every step of the round.
// B's saves and compactions meanwhile are counted: an idle round makes none.
void BM_IdleRound(benchmark::State& state) {
    auto& p = pair(static_cast<std::size_t>(state.range(0)));
    // The first rounds do the periodic work that falls due at once.
    for (int i = 0; i < 3; ++i) (void)p.b->sync(0);
    Saves saves(*p.b);
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto r = p.b->sync(0);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!r) {
            state.SkipWithError(r.error().to_string().c_str());
            return;
        }
        (void)saves.look(*p.b);
    }
    state.counters["saves"] = static_cast<double>(saves.saves);
    state.counters["compactions"] = static_cast<double>(saves.compactions);
    idle_figures()[state.range(0)] = report(state, std::move(ms));
}
BENCHMARK(BM_IdleRound)
    ->ArgName("history")
    ->Arg(0)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// The goals that compare counters of two runs.
int ratio_goals() {
    int missed = 0;
    auto goal = [&](const std::string& what, double figure, double at_most) {
        const bool met = figure <= at_most;
        missed += !met;
        std::printf("goal %s within %.3gx: %.3gx, %s\n", what.c_str(), at_most, figure,
                    met ? "met" : "MISSED");
    };
    const auto& f = figures();
    for (std::int64_t h : {0, 10000, 100000}) {
        auto run = f.find(h);
        if (run == f.end()) continue;
        const std::string name = "BM_SendToArrival/history:" + std::to_string(h);
        if (auto bare = f.find(-1); bare != f.end() && bare->second.median > 0)
            goal(name + " median of the bare signed round trip's", run->second.median / bare->second.median,
                 10);
        if (auto zero = f.find(0); h != 0 && zero != f.end() && zero->second.p99 > 0) {
            goal(name + " p99 of that at history 0", run->second.p99 / zero->second.p99, 2);
            goal(name + " max of that at history 0", run->second.max / zero->second.max, 2);
        }
    }
    // The idle round by its median, as the arrivals: a mean would carry a preempted round's stall.
    const auto& idle = idle_figures();
    if (auto zero = idle.find(0); zero != idle.end() && zero->second.median > 0) {
        if (auto top = idle.find(100000); top != idle.end())
            goal("BM_IdleRound/history:100000 median of that at history 0",
                 top->second.median / zero->second.median, 1.25);
        if (auto bare = f.find(-1); bare != f.end() && bare->second.median > 0)
            goal("BM_IdleRound/history:0 median of the bare signed round trip's",
                 zero->second.median / bare->second.median, 2);
    }
    return missed ? 1 : 0;
}

int main(int argc, char** argv) {
    std::vector<wexa_bench::Goal> goals;
    for (const char* h : {"0", "10000", "100000"}) {
        const std::string run = std::string("BM_SendToArrival/history:") + h +
                                "/iterations:" + std::to_string(kTexts) + "/real_time";
        goals.push_back({run, 10, {}, true, "median_ms"});
        goals.push_back({run, 100, {}, true, "p99_ms"});
        goals.push_back({run, 300, {}, true, "max_ms"});
        // One a text by the saves; a save that met a due compaction may sync a record more.
        goals.push_back({run, 1.02, {}, true, "a_save_fsyncs_per_text"});
        goals.push_back({run, 1.02, {}, true, "b_save_fsyncs_per_text"});
    }
    const int missed = wexa_bench::run_with_goals(argc, argv, goals);
    return ratio_goals() | missed;
}
