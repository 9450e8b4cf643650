// The backup against the in-process home: a forced upload of 1 000, 10 000 and 100 000 messages in 100
// conversations, the daily look at unchanged content (no request), and a restore of 1 000, 10 000 and
// 100 000 messages in 100 conversations of three member accounts on a newly signed-in device of the
// account, with its requests counted. A backup keeps at most 1 000 messages a conversation and about
// 16 MiB of plaintext: at 1 000 a conversation and messages of chat length even the largest is whole,
// which the restore checks. Goals: making the backup under 1 000 ms and restoring it under 2 000 ms at
// 100 000 messages.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bench/goals.hpp"
#include "home/src/server.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/backup/backup.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-crypto/src/random.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wexa_client;

constexpr std::string_view kHome = "bench.test";
constexpr std::string_view kPassword = "bench password";
constexpr std::size_t kConversations = 100;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "setup failed: %s\n", what.c_str());
    std::abort();
}

// A home server inside this process and a directory for its clients' state. Declare it before the
// clients it signs in: locals are destroyed in reverse order, so the clients close before the
// server stops and the directory is removed.
struct Home {
    std::unique_ptr<wexa_home::Server> server;
    net::Endpoints endpoints;
    fs::path dir;

    Home() {
        wexa_home::Config c;
        c.home = std::string(kHome);
        c.keys.push_back({"bench-1", wexa_crypto::random(32)});
        // The accounts hold the hex SHA-256 of the password, while sign_in passes the password
        // itself; all three accounts share one.
        auto digest = wexa_base::hex(wexa_crypto::sha256(wexa_base::as_bytes(kPassword)));
        c.accounts.push_back({"alice", 100, digest, std::nullopt});
        c.accounts.push_back({"bob", 101, digest, std::nullopt});
        c.accounts.push_back({"carol", 102, digest, std::nullopt});
        wexa_home::Options o;
        o.threads = 8;
        o.keep_alive_s = 0;
        o.log_body_bytes = 0;
        auto s = wexa_home::Server::start(std::move(c), o);
        if (!s) die("home");
        server = std::move(*s);
        endpoints = net::Endpoints::assemble(server->base_url(), {{std::string(kHome), server->base_url()}});
        // mkdtemp writes the chosen name over the X's, so it needs a string of its own to change.
        std::string tmpl = (fs::temp_directory_path() / "wexa-backup-bench-XXXXXX").string();
        dir = fs::path(::mkdtemp(tmpl.data()));
    }
    ~Home() {
        server->stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The state directory is named from user and device, such as alice-bench and alice-new-0, so
    // two devices of one account never share state. A failed sign-in ends the program.
    Client sign_in(const std::string& user, const std::string& device = "bench") {
        auto c = Client::sign_in(endpoints, dir / (user + "-" + device), kHome, user, kPassword, device,
                                 wexa_crypto::random(32));
        if (!c) die("sign-in of " + user + ": " + c.error().to_string());
        return std::move(c).value();
    }
};

// Conversations without local groups, each with `messages` messages of ordinary length.
void fill(Inner& inner, std::size_t conversations, std::size_t messages, std::vector<std::string> members) {
    for (std::size_t i = 0; i < conversations; ++i) {
        ConversationInfo info;
        info.id = rand_hex(16);
        info.active = true;
        info.members = members;
        auto& list = inner.messages[info.id];
        for (std::size_t k = 0; k < messages; ++k) {
            Message m;
            m.id = rand_hex(8);
            m.from = "bob@bench.test/phone";
            m.body = "an earlier message of ordinary length, number " + std::to_string(k);
            // One millisecond apart and rising, so the list is in time order as it is filled.
            m.ts = 1'700'000'000'000 + k;
            list.push_back(std::move(m));
        }
        // std::move is only a cast here, so info.id is still whole when it picks the map entry;
        // the contents move in the assignment that follows.
        inner.conversations[info.id] = std::move(info);
    }
    // BM_BackupRestore takes this phrase back out of the state to open the backup.
    if (!inner.set_phrase(backup::generate())) die("phrase");
}

// The highest resident size the process has had, in KiB on Linux. It never falls, so a difference
// shows growth only when a run goes past every earlier peak; the sizes are registered smallest
// first.
long peak_rss_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void BM_BackupUpload(benchmark::State& state) {
    Home home;
    Client alice = home.sign_in("alice");
    // The argument is the total over all conversations: 1 000, 10 000 and 100 000 messages are 10,
    // 100 and 1 000 in each.
    fill(*alice.lock(), kConversations, static_cast<std::size_t>(state.range(0)) / kConversations,
         {"alice@bench.test", "bob@bench.test"});
    // Taken after the fill, so that the messages themselves are not counted as the upload's
    // memory.
    const long before = peak_rss_kib();
    for (auto _ : state) {
        // The first argument forces the upload although the content is the same in each iteration;
        // BM_BackupDailyUnchanged passes false. The lock is held until the statement ends.
        auto up = alice.lock()->upload(true, nullptr);
        if (!up) state.SkipWithError(up.error().to_string().c_str());
        // Drops the server's record of requests, so it does not grow from one iteration to the
        // next.
        home.server->clear_requests();
    }
    state.counters["blob_MiB"] = static_cast<double>(alice.lock()->backup.bytes) / (1 << 20);
    state.counters["peak_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024;
}
BENCHMARK(BM_BackupUpload)
    ->ArgName("messages")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_BackupDailyUnchanged(benchmark::State& state) {
    Home home;
    Client alice = home.sign_in("alice");
    // 50 conversations of 1 000 messages, 50 000 in all.
    fill(*alice.lock(), 50, 1000, {"alice@bench.test", "bob@bench.test"});
    // Gives the checks below a backup to find unchanged.
    if (!alice.lock()->upload(true, nullptr)) state.SkipWithError("first upload");
    // Forgets the sign-in and the first upload, so that a request found after the loop can only
    // come from the unchanged checks.
    home.server->clear_requests();
    for (auto _ : state) {
        auto up = alice.lock()->upload(false, nullptr);
        if (!up) state.SkipWithError(up.error().to_string().c_str());
    }
    if (!home.server->requests().empty()) state.SkipWithError("the unchanged check sent a request");
}
BENCHMARK(BM_BackupDailyUnchanged)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BackupRestore(benchmark::State& state) {
    Home home;
    Client alice = home.sign_in("alice");
    Client bob = home.sign_in("bob");
    Client carol = home.sign_in("carol");
    fill(*alice.lock(), kConversations, static_cast<std::size_t>(state.range(0)) / kConversations,
         {"alice@bench.test", "bob@bench.test", "carol@bench.test"});
    auto phrase = *alice.lock()->backup.phrase;
    if (!alice.lock()->upload(true, nullptr)) state.SkipWithError("upload");
    std::string words;
    // restore takes the phrase as one line of words; this leaves a space after the last one.
    for (const auto& w : phrase.words) words += w + " ";
    std::size_t requests = 0;
    int devices = 0;
    std::optional<Client> fresh;  // made and closed outside the timing
    for (auto _ : state) {
        state.PauseTiming();
        // The last device is closed before the next is made, and the counter gives each a new name
        // and directory. Restoring into a used one would meet messages already there.
        fresh.reset();
        fresh.emplace(home.sign_in("alice", "new-" + std::to_string(devices++)));
        // Leaves out the requests of the sign-in, so the count is of the restore alone.
        home.server->clear_requests();
        state.ResumeTiming();
        auto r = fresh->lock()->restore(words);
        if (!r) {
            state.SkipWithError(r.error().to_string().c_str());
            break;
        }
        requests += home.server->requests().size();
        // A restore that is quick because it brought back too little must not pass, so the count
        // has to match what fill made.
        if (r->messages != static_cast<std::uint64_t>(state.range(0))) {
            state.SkipWithError(("the backup held " + std::to_string(r->messages) + " messages").c_str());
            break;
        }
    }
    // The total divided by the iterations: 24 requests over two restores show as 12.
    state.counters["requests"] =
        benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kAvgIterations);
    // A rate turned over, so it reads as seconds for each request: 24 requests in 3 s of measured
    // time give 0.125.
    state.counters["per_request"] = benchmark::Counter(
        static_cast<double>(requests), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BackupRestore)
    ->ArgName("messages")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

// The goals find runs by their full names, which include the argument's name and the iteration
// count; change them together with the registrations above. The limits are in milliseconds.
int main(int argc, char** argv) {
    return wexa_bench::run_with_goals(argc, argv,
                                      {{"BM_BackupUpload/messages:100000/iterations:3", 1000},
                                       {"BM_BackupRestore/messages:100000/iterations:2", 2000}});
}
