// The home as its own process, killed with SIGKILL at random moments under a load of signed sends
// and restarted on its data folder: nothing it answered is lost or delivered twice, and its
// key-transparency head only grows.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "home/tests/fixture.hpp"
#include "home/tests/peer.hpp"
#include "wexa-kt/src/error.hpp"
#include "wexa-kt/src/log.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_home::testing {
namespace {

namespace fs = std::filesystem;

// A pid of -1 means there is no process to signal or reap; a port of 0 means no usable "serving
// at" line was read.
struct Child {
    pid_t pid = -1;
    int port = 0;
};

// Starts wexa-home on the folder and waits for its "serving at" line.
Child start_home(const fs::path& config, const fs::path& data) {
    int out[2];
    if (pipe(out) != 0) return {};
    // Spawned, not forked: a copy of this process's address space costs more than the home's start.
    posix_spawn_file_actions_t actions;
    // The child's standard output becomes the write end of the pipe, and the read end stays with
    // the parent alone.
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string bin = WEXA_HOME_BIN, cfg = config.string(), dir = data.string();
    // Port 0 lets the system pick a free port, so each restart may serve on another one and the
    // printed line is the only way to learn it.
    char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>("--port"),
                    const_cast<char*>("0"),         const_cast<char*>("--config"),
                    const_cast<char*>(cfg.c_str()), const_cast<char*>("--data-dir"),
                    const_cast<char*>(dir.c_str()), nullptr};
    Child c;
    // After a failed spawn the pid is unspecified, so it is set back to -1 for stop() to ignore.
    if (posix_spawn(&c.pid, bin.c_str(), &actions, nullptr, argv, environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end: otherwise a child that exits before printing a
    // newline would never bring the read loop below to end of file.
    close(out[1]);
    std::string line;
    char ch;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    close(out[0]);
    // The port follows the last colon, as an address may hold earlier ones: a line ending in
    // ":4711" gives 4711.
    const auto colon = line.rfind(':');
    if (line.find("serving at") != std::string::npos && colon != std::string::npos)
        c.port = std::atoi(line.c_str() + colon + 1);
    return c;
}

class KilledHome : public ::testing::Test {
  protected:
    // The configuration is written once per test with a freshly drawn seed, so every restart in
    // the test reads the same key and accounts.
    void SetUp() override {
        fs::create_directories(root_);
        json cfg = {{"home", "wexa.test"},
                    {"keys", {{{"kid", "k1"}, {"seed", codec::b64(random_bytes(32))}}}},
                    {"witnesses", {codec::b64(random_bytes(32))}},
                    {"accounts",
                     {{{"user", "alice"},
                       {"user_id", 1},
                       {"password_sha256", codec::sha256_hex(wexa_base::as_bytes("a"))}},
                      {{"user", "bob"},
                       {"user_id", 2},
                       {"password_sha256", codec::sha256_hex(wexa_base::as_bytes("b"))}}}}};
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before start() hands it to the home.
        std::ofstream(root_ / "home.json") << cfg.dump();
    }
    // The process goes first, so that nothing writes into the folder while it is removed. The
    // error code keeps a failed removal from throwing.
    void TearDown() override {
        stop(SIGKILL);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void start() {
        home_ = start_home(root_ / "home.json", root_ / "data");
        ASSERT_GT(home_.port, 0) << "wexa-home did not start";
    }
    // Waits until the process is reaped, so the next start() never shares the data folder with the
    // old one. Clearing home_ makes a second call do nothing, and the guard matters because kill()
    // with a pid of -1 or 0 signals many processes.
    void stop(int sig) {
        if (home_.pid <= 0) return;
        kill(home_.pid, sig);
        int status = 0;
        waitpid(home_.pid, &status, 0);
        home_ = {};
    }

    // Takes the port of the running home, so a client made before a restart must not be used after
    // it.
    std::unique_ptr<httplib::Client> client() const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", home_.port);
        c->set_connection_timeout(2, 0);
        c->set_read_timeout(5, 0);
        return c;
    }
    Reply call(httplib::Client& c, const Peer& p, const std::string& method, const std::string& target,
               const std::string& body = "") const {
        auto r = signed_call(c, p, method, target, body);
        return {r.status, r.body};
    }
    std::optional<Peer> try_enrol(const std::string& user, const std::string& password,
                                  const std::string& name) {
        return enrol_peer(*client(), "wexa.test", user, password, name);
    }

    fs::path root_ = fs::temp_directory_path() / ("wexa-home-kill-" + codec::random_hex(8));
    Child home_;
};

// Three senders and one reader load the home while this thread kills it. Sends and
// acknowledgements are recorded only after a 200, so a request cut off before its answer may have
// taken effect or not, and neither outcome fails the test.
TEST_F(KilledHome, EverythingAnsweredSurvivesSigkill) {
    start();
    const auto alice_device = try_enrol("alice", "a", "laptop-000001");
    const auto bob_device = try_enrol("bob", "b", "phone-000002");
    ASSERT_TRUE(alice_device && bob_device);
    const Peer alice = *alice_device, bob = *bob_device;
    std::mt19937 rng(std::random_device{}());

    // Guards answered, got, acked and seen_after_ack, which the load threads share; head and next
    // belong to this thread.
    std::mutex mu;
    std::condition_variable more_answered;              // signalled by each answered send
    std::set<std::string> answered;                     // payloads the home answered 200 to
    std::map<std::string, std::set<std::int64_t>> got;  // payload -> item ids it came under
    std::set<std::int64_t> acked;                       // acknowledgements answered 200
    std::set<std::int64_t> seen_after_ack;
    wexa_kt::TreeHead head{0, ""};
    std::uint64_t next = 0;
    // Records a page of items and returns their ids for the acknowledgement. It locks mu itself,
    // so callers must not hold it.
    auto take = [&](const json& items) {
        std::lock_guard l(mu);
        std::vector<std::int64_t> ids;
        for (const auto& i : items) {
            const std::int64_t id = i["id"];
            if (acked.contains(id)) seen_after_ack.insert(id);
            // An unacknowledged item may be read again under the same id, which leaves the set at
            // one entry. A second id for one payload means it was queued twice.
            got[i["payload"].get<std::string>()].insert(id);
            ids.push_back(id);
        }
        return ids;
    };

    // A few hundred kills, or as many as fit in the time bound on a slow (sanitized, loaded) build.
    constexpr int kKills = 300;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    int enrolled = 0;
    int kill_no = 0;
    for (; kill_no < kKills && std::chrono::steady_clock::now() < until; ++kill_no) {
        if (kill_no > 0) start();
        // The head after a restart extends the one served before the kill.
        auto cosigned = client()->Get("/v1/kt/cosigned");
        ASSERT_TRUE(cosigned && cosigned->status == 200);
        auto now_head = json::parse(cosigned->body)["head"];
        wexa_kt::TreeHead fresh{now_head["size"], now_head["root"]};
        ASSERT_GE(fresh.size, head.size) << "the head went back after kill " << kill_no;
        // In the first round head is still the empty placeholder, so there is no earlier head to
        // prove against.
        if (head.size > 0) {
            auto proof =
                client()->Get(fmt::format("/v1/kt/proof/consistency?old={}&new={}", head.size, fresh.size));
            ASSERT_TRUE(proof && proof->status == 200);
            auto bundle = wexa_proto::read_json<wexa_kt::ConsistencyBundle>(proof->body);
            ASSERT_TRUE(bundle.ok());
            ASSERT_TRUE(wexa_kt::verify_consistency(head, fresh, *bundle).ok()) << "after kill " << kill_no;
        }
        head = fresh;

        // Fresh for each round. The load threads refer to it, so they must be joined before the
        // round ends.
        std::atomic<bool> done{false};
        std::vector<std::thread> load;
        for (int t = 0; t < 3; ++t) {
            // Payloads must be unique, as got is keyed by them. The third round, for example,
            // starts its senders at 20,000,000, 21,000,000 and 22,000,000, and next then moves on
            // to 30,000,000.
            const std::uint64_t base = next + static_cast<std::uint64_t>(t) * 1'000'000;
            // base is copied because the loop body's variable is gone while the thread still runs.
            load.emplace_back([&, base] {
                auto c = client();
                for (std::uint64_t n = base; !done; ++n) {
                    const std::string payload = b64_text("m" + std::to_string(n));
                    auto r = call(*c, alice, "POST", "/v1/send",
                                  json{{"to", {bob.id}}, {"payload", payload}}.dump());
                    if (r.status == 200) {
                        {
                            std::lock_guard l(mu);
                            answered.insert(payload);
                        }
                        more_answered.notify_all();
                    } else if (r.status == 0) {
                        // Status 0 is taken as no answer, so the sender ends. After any other
                        // refusal it goes on with the next number and never repeats a payload.
                        return;
                    }
                }
            });
        }
        load.emplace_back([&] {
            auto c = client();
            while (!done) {
                auto r = call(*c, bob, "GET", "/v1/inbox");
                if (r.status != 200) return;
                auto ids = take(r.j()["items"]);
                if (ids.empty()) continue;
                // The items are recorded before they are acknowledged, so an item the home then
                // drops is already in got.
                if (call(*c, bob, "POST", "/v1/inbox/ack", json{{"ids", ids}}.dump()).status == 200) {
                    std::lock_guard l(mu);
                    acked.insert(ids.begin(), ids.end());
                }
            }
        });
        // Now and then a device joins, so the log grows under the kills too.
        if (kill_no % 10 == 0)
            load.emplace_back(
                [&, name = fmt::format("tablet-{:06}", ++enrolled)] { (void)try_enrol("alice", "a", name); });
        // Killed once a drawn number of further sends was answered, so the kill falls among sends in
        // flight (bounded, should the home stop answering).
        {
            std::unique_lock l(mu);
            // With 120 sends answered the target lies between 121 and 160. The wait releases mu,
            // so the senders can reach it.
            const std::size_t target = answered.size() + 1 + rng() % 40;
            more_answered.wait_for(l, std::chrono::seconds(5), [&] { return answered.size() >= target; });
        }
        // The kill comes before done is set: the other way round the senders could finish their
        // calls first and leave nothing in flight.
        stop(SIGKILL);
        done = true;
        for (auto& t : load) t.join();
        next += 10'000'000;
    }

    // What is left, read out to the end.
    start();
    // A new client for the new port. Items the reader had not acknowledged are still queued and
    // are taken here until a page comes back empty.
    auto c = client();
    for (;;) {
        auto r = call(*c, bob, "GET", "/v1/inbox");
        ASSERT_EQ(r.status, 200);
        auto ids = take(r.j()["items"]);
        if (ids.empty()) break;
        ASSERT_EQ(call(*c, bob, "POST", "/v1/inbox/ack", json{{"ids", ids}}.dump()).status, 200);
        std::lock_guard l(mu);
        acked.insert(ids.begin(), ids.end());
    }
    std::lock_guard l(mu);
    // These two bounds keep the checks below from passing on a run that hardly killed or sent
    // anything.
    ASSERT_GE(kill_no, 50) << "too few kills in the time bound";
    ASSERT_GT(answered.size(), 100u);
    for (const auto& p : answered) {
        auto it = got.find(p);
        ASSERT_NE(it, got.end()) << "an answered send was lost";
    }
    // This covers unanswered sends too: they may be missing, but one that arrived must have a
    // single id.
    for (const auto& [p, ids] : got) EXPECT_EQ(ids.size(), 1u) << "a send was queued twice";
    EXPECT_TRUE(seen_after_ack.empty()) << seen_after_ack.size() << " acknowledged items came back";
}

}  // namespace
}  // namespace wexa_home::testing
