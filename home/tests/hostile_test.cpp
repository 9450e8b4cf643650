// Clients that try to hold the home: bodies past the limit, huge header blocks, slow and idle
// connections, repeated long polls, and drops that fill the memory.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "home/tests/fixture.hpp"

namespace wexa_home::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// A plain TCP connection to the home, for clients that do not behave.
class Raw {
  public:
    explicit Raw(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Raw() { ::close(fd_); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    bool connected() const { return connected_; }
    bool send(std::string_view s) {
        return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    // Everything the server writes until it closes, or until `limit` passes; a close ends it at once.
    std::string read_all(std::chrono::milliseconds limit = 5s) {
        std::string out;
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    bool closed() const { return closed_; }

  private:
    int fd_;
    bool connected_ = false;
    bool closed_ = false;
};

class Hostile : public HomeTest {
  protected:
    void options(Options& o) override {
        o.threads = 4;
        o.header_timeout = 300ms;
        o.body_timeout = 300ms;
        o.max_connections = 300;
        o.max_drop_bytes = 1000;
        o.max_drops_bytes = 2500;
    }

    int drop(const std::string& id, std::size_t size, const std::string& ttl = "60") {
        return reply(client()->Put("/v1/drops/" + id, {{"x-wexa-ttl", ttl}}, std::string(size, 'd'),
                                   "application/octet-stream"))
            .status;
    }

    bool reachable() const {
        auto c = client(2);
        c->set_connection_timeout(2, 0);
        auto r = c->Get("/.well-known/wexa-home.json");
        return r && r->status == 200;
    }
};

// Streams `total` bytes of one repeated chunk to the home, chunked or with a length.
Reply stream_body(httplib::Client& c, const std::string& path, std::size_t total, bool chunked) {
    static const std::string chunk(1U << 20, 'x');
    auto provide = [total](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= total) {
            sink.done();
            return true;
        }
        return sink.write(chunk.data(), std::min(chunk.size(), total - offset));
    };
    httplib::Result r =
        chunked
            ? c.Post(
                  path, [&](std::size_t offset, httplib::DataSink& sink) { return provide(offset, sink); },
                  "application/json")
            : c.Post(
                  path, total,
                  [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                      return offset >= total ||
                             sink.write(chunk.data(), std::min(chunk.size(), total - offset));
                  },
                  "application/json");
    if (!r) return {};
    return {r->status, r->body};
}

class BodyLimit : public HomeTest {};

TEST_F(BodyLimit, ChunkedBodiesMeetTheSameLimitAsCountedOnes) {
    struct Case {
        std::size_t size;
        bool chunked;
        int status;
    } cases[] = {
        {96U << 20, true, 413},
        {96U << 20, false, 413},
        {(64U << 20) + 1, true, 413},
        // Within the limit the body reaches the route, whose reader refuses it.
        {2U << 20, true, 400},
    };
    for (const auto& c : cases) {
        auto http = client(60);
        Reply r = stream_body(*http, "/v1/sealed/send", c.size, c.chunked);
        EXPECT_EQ(r.status, c.status) << c.size << (c.chunked ? " chunked" : "");
        if (c.status == 413) {
            EXPECT_EQ(r.j()["error"], "request body too large");
        }
    }
    auto log = server_->requests();
    ASSERT_EQ(log.size(), 1u);  // only the one that reached a route
    EXPECT_EQ(log[0].body_size, 2U << 20);
}

TEST_F(Hostile, HeaderBlocksPastTheLimitAreRefused) {
    Raw big(server_->port());
    ASSERT_TRUE(big.connected());
    big.send("GET /.well-known/wexa-home.json HTTP/1.1\r\nHost: x\r\nx-pad: " + std::string(20000, 'p') +
             "\r\n\r\n");
    std::string answer = big.read_all();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer.substr(0, 80);
    EXPECT_TRUE(big.closed());

    // A block just within the limit is served (in lines the library takes).
    std::string block = "GET /.well-known/wexa-home.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (int i = 0; i < 4; ++i)
        block += "x-pad-" + std::to_string(i) + ": " + std::string(3900, 'p') + "\r\n";
    Raw fits(server_->port());
    fits.send(block + "\r\n");
    std::string answer_fits = fits.read_all();
    EXPECT_TRUE(answer_fits.starts_with("HTTP/1.1 200 ")) << answer_fits.substr(0, 80);
}

TEST_F(Hostile, SlowConnectionsNeitherHoldThreadsNorStay) {
    // Two hundred clients that send half a header block, against four threads.
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < 200; ++i) {
        slow.push_back(std::make_unique<Raw>(server_->port()));
        ASSERT_TRUE(slow.back()->connected());
        slow.back()->send("GET /.well-known/wexa-home.json HTTP/1.1\r\nHost: x\r\n");
    }
    EXPECT_TRUE(reachable());
    // A body that stops coming holds its thread only until the body time-out.
    std::vector<std::unique_ptr<Raw>> stalled;
    for (int i = 0; i < 4; ++i) {
        stalled.push_back(std::make_unique<Raw>(server_->port()));
        stalled.back()->send("PUT /v1/drops/s" + std::to_string(i) +
                             " HTTP/1.1\r\nHost: x\r\nx-wexa-ttl: 60\r\nContent-Length: 100\r\n\r\npart");
    }
    EXPECT_TRUE(reachable());
    for (auto& c : slow) {
        c->read_all(30s);
        EXPECT_TRUE(c->closed());
    }
    for (auto& c : stalled) {
        c->read_all(30s);
        EXPECT_TRUE(c->closed());
    }
    EXPECT_TRUE(server_->requests().size() == 2u);  // the two reachability checks
}

// A body time far beyond what any answer below may take.
class BodyPhase : public Hostile {
  protected:
    void options(Options& o) override {
        Hostile::options(o);
        o.body_timeout = 30s;
        o.body_gap = 1500ms;
        o.bodies_per_address = 2;
    }
};

// Heads that cannot be served are answered by the accept loop at once, one answer, and closed.
TEST_F(BodyPhase, ImpossibleHeadsAreAnsweredAtOnceAndClosed) {
    const std::string post = "POST /v1/send HTTP/1.1\r\nHost: x\r\n";
    struct Case {
        std::string request;
        std::string status;
    } cases[] = {
        {post + "Content-Length: 18446744073709551616\r\n\r\n", "413"},
        {post + "Content-Length: 67108865\r\n\r\n", "413"},
        {post + "Content-Length: 12abc\r\n\r\n", "400"},
        {post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello", "400"},
        {post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello", "400"},
        // The rest of the head is not read as further requests.
        {"GARBLED\r\nGET /.well-known/wexa-home.json HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
        {"GET /a?b?c HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
        // A NUL in the line, with a request in the same head or after it.
        {"GET /a\0 HTTP/1.1\r\nGET /.well-known/wexa-home.json HTTP/1.1\r\nHost: x\r\n\r\n"s, "400"},
        {"GET /.well-known/wexa-home.json\0 HTTP/1.1\r\nHost: x\r\n\r\n"
         "GET /.well-known/wexa-home.json HTTP/1.1\r\nHost: x\r\n\r\n"s,
         "400"},
        // Any control byte or DEL in the target, and a NUL in a header value.
        {"GET /.well-known/wexa-home.json\x01 HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
        {"GET /.well-known/wexa-home.json\t HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
        {"GET /.well-known/wexa-home.json\x7f HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
        {"GET /.well-known/wexa-home.json HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"s, "400"},
    };
    for (const auto& c : cases) {
        Raw raw(server_->port());
        ASSERT_TRUE(raw.send(c.request));
        auto start = std::chrono::steady_clock::now();
        std::string answer = raw.read_all(3s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.request;
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + " ")) << c.request << answer.substr(0, 80);
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
        EXPECT_TRUE(raw.closed()) << c.request;
    }
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(BodyPhase, SlowBodiesNeitherHoldThreadsNorWaitForTheBodyTime) {
    // Two hundred clients that send a head, then a byte of the body now and then, against four threads.
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < 200; ++i) {
        slow.push_back(std::make_unique<Raw>(server_->port()));
        ASSERT_TRUE(slow.back()->connected());
        slow.back()->send("POST /v1/send HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nx");
    }
    for (int round = 0; round < 2; ++round) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(reachable());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        std::this_thread::sleep_for(500ms);
        for (auto& c : slow) c->send("x");
    }
    // Past the bound an address is refused at once; within it a body that pauses goes.
    std::size_t refused = 0;
    for (auto& c : slow) {
        std::string answer = c->read_all(30s);
        refused += answer.starts_with("HTTP/1.1 429 ");
        EXPECT_TRUE(c->closed());
    }
    EXPECT_EQ(refused, 198u);
    EXPECT_EQ(server_->requests().size(), 2u);  // the reachability checks
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();
#endif

long resident_mb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) / 1024;
    return -1;
}

class BodyMemory : public HomeTest {
    void options(Options& o) override { o.threads = 32; }
};

TEST_F(BodyMemory, LargeBodiesGiveTheirMemoryBack) {
    for (int i = 0; i < 20; ++i) {
        auto http = client(60);
        Reply r = stream_body(*http, "/v1/nowhere", 50U << 20, false);
        EXPECT_NE(r.status, 0);
    }
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer keeps up to 256 MB of freed memory in quarantine and ignores trims; the
    // home that kept every body grew by about 600 MB in these 20 requests.
    constexpr long kLimit = 300 + 256;
#else
    constexpr long kLimit = 300;
#endif
    EXPECT_LT(resident_mb(), kLimit);
}

TEST_F(BodyMemory, RefusedBodiesGiveTheirMemoryBack) {
    const long start = resident_mb();
    // Twelve clients at a time, ten uploads each: once the first body has gone, the allocator must not
    // keep the next ones in its thread arenas.
    std::vector<std::future<int>> refused;
    for (int k = 0; k < 12; ++k)
        refused.push_back(std::async(std::launch::async, [this] {
            int n = 0;
            for (int i = 0; i < 10; ++i) {
                auto http = client(60);
                n += stream_body(*http, "/v1/sealed/send", 65U << 20, true).status == 413;
            }
            return n;
        }));
    for (auto& f : refused) EXPECT_EQ(f.get(), 10);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's quarantine holds freed memory of its own; given back, what stays is the home's.
    __sanitizer_purge_allocator();
#endif
    EXPECT_LT(resident_mb() - start, 20);
}

TEST_F(Hostile, IdleConnectionsPastTheBoundMakeRoom) {
    std::vector<std::unique_ptr<Raw>> idle;
    for (int i = 0; i < 400; ++i) idle.push_back(std::make_unique<Raw>(server_->port()));
    EXPECT_TRUE(reachable());
    EXPECT_LE(server_->open_connections(), 300u);
    // The oldest went first.
    idle.front()->read_all(30s);
    EXPECT_TRUE(idle.front()->closed());
}

TEST_F(Hostile, DropsHaveASizeAndATotal) {
    EXPECT_EQ(drop("big", 1001), 413);
    EXPECT_EQ(drop("one", 1000, "10"), 201);
    EXPECT_EQ(drop("two", 1000), 201);
    EXPECT_EQ(drop("three", 1000), 507);
    EXPECT_EQ(drop("small", 500), 201);
    // An expired drop gives its room back.
    clock_.advance_ms(10'000);
    EXPECT_EQ(drop("three", 1000), 201);
    EXPECT_EQ(reply(client()->Get("/v1/drops/two")).body, std::string(1000, 'd'));
}

class LongPolls : public HomeTest {};

TEST_F(LongPolls, ADevicesSecondPollEndsItsFirst) {
    TestDevice alice = enrol("alice", "laptop-000001");
    TestDevice bob = enrol("bob", "phone-000002");
    auto poll = [&] {
        return std::async(std::launch::async,
                          [&] { return call(bob, "GET", "/v1/inbox?wait=50", nullptr, 60); });
    };
    auto first = poll();
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    auto second = poll();
    // The first ends, empty, although the clock never moved.
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    Reply r = first.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.j()["items"], json::array());
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    EXPECT_EQ(server_->waiting_polls(), 1u);

    ASSERT_EQ(call(alice, "POST", "/v1/send", {{"to", {bob.id}}, {"payload", b64_text("hi")}}).status, 200);
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(second.get().j()["items"].size(), 1u);
}

TEST_F(LongPolls, TheLargestSealedDropFitsByDefault) {
    std::string sealed(263'287, 's');
    auto r = client()->Put("/v1/drops/link-1", {{"x-wexa-ttl", "600"}}, sealed, "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201);
    auto log = server_->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].body, sealed.substr(0, kLoggedBodyBytes));
    EXPECT_EQ(log[0].body_size, sealed.size());
    EXPECT_EQ(log[0].body_sha256, codec::sha256_hex(wexa_base::as_bytes(sealed)));
}

}  // namespace
}  // namespace wexa_home::testing
