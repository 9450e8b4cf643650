// The home with its data folder beside the home kept in memory: signed sends a second from 8 clients,
// the time from A's send to B's long poll, and the start of a home holding 1 000 accounts and
// 100 000 queued messages (goal: under 1 s) with the memory it then holds.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "bench/bench_dir.hpp"
#include "bench/goals.hpp"
#include "home/src/db.hpp"
#include "home/src/server.hpp"
#include "home/tests/peer.hpp"
#include "wexa-proto/src/attestation.hpp"
#include "wexa-proto/src/wire.hpp"

namespace {

using wexa_home::testing::Peer;
using wexa_home::testing::signed_call;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "setup failed: %s\n", what);
    std::abort();
}

// Reads the resident size from the kernel's status text, whose figure is in kB: "VmRSS: 204800 kB"
// gives 200 MiB. std::stod skips the blanks before the number and stops at the unit. Without such
// a line the result is 0.
double rss_mib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

std::string folder(const std::string& name) {
    return (wexa_bench::bench_dir("wexa-home-store-bench") / name).string();
}

// A running server with alice and bob enrolled over HTTP, one device each. The benchmarks build it
// ahead of their loops, so start and enrolment are not timed.
struct Home {
    std::unique_ptr<wexa_home::Server> server;
    Peer alice, bob;

    explicit Home(bool durable, const std::string& name) {
        auto c = wexa_home::test_config("bench.test", {{"alice", "a"}, {"bob", "b"}});
        // Left unset, the data folder is what separates the in-memory run from the durable one;
        // all else is equal.
        if (durable) c.data_dir = folder(name);
        wexa_home::Options o;
        o.threads = 32;
        o.keep_alive_s = 0;  // as the other benchmarks' home: every request on its own connection
        auto s = wexa_home::Server::start(std::move(c), o);
        if (!s) die("home");
        server = std::move(*s);
        auto http = client();
        auto a = wexa_home::testing::enrol_peer(*http, "bench.test", "alice", "a", "laptop-000001");
        auto b = wexa_home::testing::enrol_peer(*http, "bench.test", "bob", "b", "phone-000002");
        if (!a || !b) die("enrol");
        alice = *a;
        bob = *b;
    }
    // A fresh client for each caller, so the benchmark threads share none. The read timeout of 10
    // s has to outlast the wait that the inbox poll asks for.
    std::unique_ptr<httplib::Client> client() const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        c->set_read_timeout(10, 0);
        return c;
    }
    // The text is only base64-coded, not sealed, and goes to bob's device alone.
    std::string send_body(const std::string& text) const {
        return nlohmann::json{{"to", {bob.id}}, {"payload", wexa_home::codec::b64(wexa_base::as_bytes(text))}}
            .dump();
    }
};

// Each iteration: 8 clients send 25 signed texts each at once.
void BM_SignedSends(benchmark::State& state) {
    const bool durable = state.range(0) != 0;
    Home home(durable, "sends");
    constexpr int kClients = 8, kEach = 25;
    std::int64_t sent = 0;
    for (auto _ : state) {
        // Threads and their clients are made and joined inside the iteration, so their cost is
        // part of the measured rate.
        std::vector<std::thread> clients;
        for (int t = 0; t < kClients; ++t)
            clients.emplace_back([&, t] {
                auto c = home.client();
                // Texts differ across clients as long as kEach stays within 1000: client 3's send
                // with i = 6 carries "3006".
                for (int i = 0; i < kEach; ++i)
                    if (signed_call(*c, home.alice, "POST", "/v1/send",
                                    home.send_body(std::to_string(t * 1000 + i)))
                            .status != 200)
                        die("send");
            });
        for (auto& t : clients) t.join();
        sent += kClients * kEach;
    }
    // kIsRate divides the total by the elapsed time. UseRealTime below makes that wall time; this
    // thread mostly waits in join, so its processor time would say little.
    state.counters["sends_per_s"] =
        benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SignedSends)->ArgName("durable")->Arg(0)->Arg(1)->Iterations(10)->UseRealTime();

// Each iteration: A sends a text and waits until B's long poll has it (then B acknowledges it).
void BM_AToB(benchmark::State& state) {
    const bool durable = state.range(0) != 0;
    Home home(durable, "a-to-b");
    std::mutex mu;
    std::condition_variable cv;
    std::size_t arrived = 0;
    std::atomic<bool> done{false};
    // B's side runs on its own thread with its own client, since its poll blocks while A sends.
    std::thread b([&] {
        auto c = home.client();
        // The flag is looked at only between polls, so the thread can outlive the last iteration
        // by one poll.
        while (!done) {
            auto r = signed_call(*c, home.bob, "GET", "/v1/inbox?wait=1");
            if (r.status != 200) die("poll");
            std::vector<std::int64_t> ids;
            const auto answer = nlohmann::json::parse(r.body);
            for (const auto& i : answer["items"]) ids.push_back(i["id"]);
            // A poll that brought nothing has nothing to acknowledge; going round again also
            // rereads `done`.
            if (ids.empty()) continue;
            {
                // The count changes under the mutex, so A can't test it, miss the change and then
                // sleep through the notification.
                std::lock_guard l(mu);
                arrived += ids.size();
            }
            // A is woken before the acknowledgement goes out, which keeps that request out of this
            // text's wait, though it may overlap the next send.
            cv.notify_all();
            signed_call(*c, home.bob, "POST", "/v1/inbox/ack", nlohmann::json{{"ids", ids}}.dump());
        }
    });
    auto a = home.client();
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::size_t want;
        {
            // The target is read before the send. With 7 arrived, A waits for 8; read after the
            // send, the count might already be 8, and A would wait for a ninth text that nobody
            // sends.
            std::lock_guard l(mu);
            want = arrived + 1;
        }
        if (signed_call(*a, home.alice, "POST", "/v1/send", home.send_body("ping")).status != 200)
            die("send");
        std::unique_lock l(mu);
        cv.wait(l, [&] { return arrived >= want; });
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    // The thread holds references to the locals and to the home, so it has to be joined before
    // they go out of scope.
    done = true;
    b.join();
    std::sort(ms.begin(), ms.end());
    // With 300 samples this is index 150, the upper of the two middle values. The fixed iteration
    // count keeps the list from being empty.
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_AToB)->ArgName("durable")->Arg(0)->Arg(1)->Iterations(300)->UseRealTime();

// The data folder of a large home, written straight into its database once.
wexa_home::Config large_home() {
    // The lambda runs on the first call only; later calls get a copy of the same config, with the
    // keys that signed the stored rows.
    static const wexa_home::Config config = [] {
        constexpr int kAccounts = 1000, kQueued = 100'000;
        std::vector<std::pair<std::string, std::string>> users;
        for (int i = 0; i < kAccounts; ++i) users.emplace_back(fmt::format("u{:04}", i), "pw");
        auto c = wexa_home::test_config("bench.test", users);
        c.data_dir = folder("large");
        std::filesystem::create_directories(c.data_dir);
        auto db = wexa_home::Db::open(std::filesystem::path(c.data_dir) / "home.db");
        if (!db) die("database");
        const auto now = static_cast<std::uint64_t>(::time(nullptr));
        // All 102 000 rows go through one write call: 1000 devices, 1000 leaves and 100 000 inbox
        // items. A single check after it covers them.
        auto written = (*db)->write([&](wexa_home::Db::Tx& tx) {
            // One device for each account, its envelope stored both as device row and as leaf
            // under the same number. For i = 41 that is user u0041 with user_id 42, at seq 41 and
            // idx 41.
            for (int i = 0; i < kAccounts; ++i) {
                wexa_proto::Attestation a;
                a.v = 1;
                a.home = c.home;
                a.user = users[static_cast<std::size_t>(i)].first;
                a.user_id = i + 1;
                a.device = "laptop-000001";
                a.auth_key =
                    wexa_home::codec::b64(wexa_home::codec::public_key(wexa_home::codec::random_bytes(32)));
                a.mls_key = wexa_home::codec::b64(wexa_home::codec::random_bytes(32));
                a.issued = now;
                a.expires = now + c.attestation_lifetime_s;
                // The signature covers this exact string, so the envelope carries it as it is and
                // doesn't write the attestation a second time.
                const std::string body = wexa_proto::write_json(a);
                const std::string envelope = wexa_proto::write_json(wexa_proto::SignedAttestation{
                    body, c.keys.front().kid, wexa_home::codec::sign_attestation(c.keys.front().seed, body)});
                tx.exec("INSERT INTO devices(id, seq, envelope) VALUES(?, ?, ?)",
                        {a.device_id(), i, envelope});
                tx.exec("INSERT INTO kt_leaves(idx, envelope) VALUES(?, ?)", {i, envelope});
            }
            const auto payload = wexa_home::codec::random_bytes(600);  // a text's sealed size
            // Items are spread evenly, 100 to an account, each sent by the next account's device:
            // item 999 goes to u0999 from u0000. The ids run on without gaps from first_item_id.
            for (int i = 0; i < kQueued; ++i)
                tx.exec("INSERT INTO inbox(id, device, payload, sender) VALUES(?, ?, ?, ?)",
                        {c.first_item_id + i, fmt::format("u{:04}@bench.test/laptop-000001", i % kAccounts),
                         payload, fmt::format("u{:04}@bench.test/laptop-000001", (i + 1) % kAccounts)});
        });
        if (!written) die("rows");
        return c;
    }();
    return config;
}

void BM_StartLargeHome(benchmark::State& state) {
    // Fetched ahead of the loop, so writing the database is never part of a timed start.
    const auto config = large_home();
    double grown = 0;
    for (auto _ : state) {
        const double before = rss_mib();
        const auto t0 = Clock::now();
        auto s = wexa_home::Server::start(config, {});
        if (!s) die("start");
        // Only the start is reported, in seconds. The memory reading and the stop come after it
        // and don't count.
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        // Read while the server still runs, as stopping it could release what is being measured.
        // Each iteration overwrites the figure, so the counter shows the last start's growth.
        grown = rss_mib() - before;
        (*s)->stop();
    }
    state.counters["rss_MiB"] = grown;
}
BENCHMARK(BM_StartLargeHome)->Iterations(5)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    // Each name has to match the reported run exactly, with its argument, iteration and time
    // suffixes. After a change to Iterations(300) the first two would be listed as "not run",
    // which doesn't count as a miss. They compare a counter in ms; the last compares the manual
    // time, 1000 ms for the 1 s goal.
    const std::vector<wexa_bench::Goal> goals = {
        {"BM_AToB/durable:0/iterations:300/real_time", 10, {}, true, "median_ms"},
        {"BM_AToB/durable:1/iterations:300/real_time", 10, {}, true, "median_ms"},
        {"BM_StartLargeHome/iterations:5/manual_time", 1000},
    };
    return wexa_bench::run_with_goals(argc, argv, goals);
}
