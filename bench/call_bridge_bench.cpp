// The call window's loopback bridge as its page meets it: a key refresh for eight participants as a
// command over loopback, and how soon an appended call event reaches a waiting event poll while a
// hundred idle connections sit open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/src/calls/bridge.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/calls/book.hpp"
#include "wexa-crypto/src/random.hpp"

namespace {

namespace cw = wexa_app_lib::call_window;
namespace calls = wexa_client::calls;

// Times two round trips against one bridge running in this process: a POST that the invoke
// callback answers with call keys, and a GET for events that is answered once an event is
// appended. Both benchmarks share the call and bridge that the first fixture() makes. Each request
// gets its own connection from dial, and the answer is read until the peer closes, so no length is
// parsed. The event benchmark must read the next event number before it asks, as request and check
// both rest on it.
int dial(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        // After -1 the send and recv fail too, so the answer stays empty and the benchmark's check
        // reports an error.
        return -1;
    }
    return fd;
}

// Sends the request and reads the answer to the end (the bridge closes after each).
std::string exchange(int fd, const std::string& request) {
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[16384];
    // Both 0 (peer closed) and -1 (error) end the loop, so a broken connection gives only what had
    // arrived.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return got;
}

struct Fixture {
    calls::Call call;
    std::vector<std::string> pids;
    std::shared_ptr<cw::Settings> settings = std::make_shared<cw::Settings>();
    std::shared_ptr<cw::Bridge> bridge;

    Fixture() {
        call.info.id = calls::hexed(16);
        call.pid = calls::hexed(16);
        for (int i = 0; i < 8; ++i) {
            auto pid = calls::hexed(16);
            pids.push_back(pid);
            call.info.participants.push_back({pid, "user" + std::to_string(i) + "@x.test/d", "", true});
        }
        for (std::uint64_t e = 1; e <= 3; ++e)
            calls::keep_epoch(call, e, wexa_crypto::SecretBuffer(wexa_crypto::random(32)), 0);
        settings->uid = static_cast<std::uint32_t>(::getuid());
        // Captures this, so the fixture must keep its address while the bridge may call. The
        // command name is ignored.
        settings->invoke =
            [this](cw::Bridge&, std::string_view,
                   const wexa_base::json::Value& args) -> wexa_base::Result<std::string, std::string> {
            std::vector<std::string> asked;
            // A missing or non-array pids leaves the list empty, and entries that are not strings
            // are skipped.
            if (const auto* p = args.is_object() ? args.find("pids") : nullptr; p && p->is_array())
                for (const auto& v : p->as_array())
                    if (v.is_string()) asked.push_back(v.as_string());
            auto keys = calls::keys_response(call, asked, 10'000);
            if (!keys.ok()) return wexa_base::fail(keys.error().to_string());
            return wexa_base::json::write(*keys);
        };
        // Comes last, so uid and invoke are set before the bridge gets the settings.
        bridge = *cw::start(settings);
    }
    // Ends after the Host line without the blank line, so the caller may add headers and must
    // close them itself.
    std::string head(const std::string& method, const std::string& route) const {
        return method + " /" + bridge->secret + "/" + route +
               " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge->port) + "\r\n";
    }
};

// Built on first use and kept until the process exits, which keeps the pointer held by invoke
// valid.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_BridgeCallKeys(benchmark::State& state) {
    auto& f = fixture();
    wexa_base::json::Writer w;
    w.begin_object();
    w.key("call");
    w.string(f.call.info.id);
    w.key("pids");
    w.begin_array();
    for (const auto& p : f.pids) w.string(p);
    w.end_array();
    w.end_object();
    const std::string body = w.take();
    const std::string request = f.head("POST", "invoke/call_keys") +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (auto _ : state) {
        auto got = exchange(dial(f.bridge->port), request);
        // An answer shorter than these 12 characters also compares unequal and counts as a
        // failure.
        if (got.compare(0, 12, "HTTP/1.1 200") != 0) state.SkipWithError("call_keys failed");
        benchmark::DoNotOptimize(got);
    }
}
BENCHMARK(BM_BridgeCallKeys)->Unit(benchmark::kMillisecond);

// Per iteration: a poll waits, then one event is appended; the time is the append to the answer.
void BM_BridgeEventWake(benchmark::State& state) {
    auto& f = fixture();
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(dial(f.bridge->port));
    calls::CallInfo info;
    info.id = f.call.info.id;
    const std::vector<wexa_client::UiEvent> one{wexa_client::UiEvent{wexa_client::UiEvent::Call{info}}};
    for (auto _ : state) {
        std::uint64_t next = 0;
        {
            std::lock_guard lock(f.bridge->events_mu);
            // With trimmed at 40 and 10 events held, the poll asks since=50 and its answer must
            // contain "next":51. Both values are read under one lock so that they belong together.
            next = f.bridge->trimmed + f.bridge->events.size();
        }
        const std::string request = f.head("GET", "events?since=" + std::to_string(next)) + "\r\n";
        int fd = dial(f.bridge->port);
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // Let the poll reach its wait before the event comes.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The clock restarts before the append, so the 5 ms sleep is not counted.
        state.ResumeTiming();
        f.bridge->append(one);
        std::string got;
        char buf[16384];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        if (got.find("\"next\":" + std::to_string(next + 1)) == std::string::npos)
            state.SkipWithError("no event");
    }
    for (int fd : idle) ::close(fd);
}
// Fifty rounds leave fifty more events appended to the shared bridge.
BENCHMARK(BM_BridgeEventWake)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
