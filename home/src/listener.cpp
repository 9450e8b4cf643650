#include "home/src/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace wexa_home::http {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kBacklog = 512;
constexpr std::size_t kReadChunk = 16U << 10;
constexpr std::size_t kRequestsPerConnection = 1000;
constexpr std::size_t kSpareDescriptors = 64;  // files, pipes and the listener besides the connections
// Buffers from this size on get a mapping of their own, which goes back to the system when they are
// freed. Left to itself the allocator raises this bound to the largest freed buffer (up to 32 MiB),
// after which bodies come from the workers' arenas and stay there.
constexpr std::size_t kOwnMapping = 1U << 20;

struct Conn {
    int fd = -1;
    std::string buf;  // bytes read and not yet consumed, from `pos` on
    std::size_t pos = 0;
    std::size_t scanned = 0;   // bytes of pending() already searched for the blank line
    Steady::time_point since;  // start of the wait for the current request, or of its first byte
    bool started = false;      // a byte of the current request arrived
    std::size_t served = 0;
    Steady::time_point deadline;  // of the read or write under way
    milliseconds read_gap{0};     // while a body is read: longest wait for its next bytes
    bool close = false;           // no further request on this connection
    bool body_slot = false;       // the request under way counts against its address
    bool draining = false;        // answered and refused: what still comes is read and dropped
    std::string local_ip, remote_ip;
    int local_port = 0, remote_port = 0;
    std::atomic<std::size_t>* open = nullptr;

    Conn() = default;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() {
        if (fd >= 0) ::close(fd);
        if (open) open->fetch_sub(1);
    }
    std::string_view pending() const { return std::string_view(buf).substr(pos); }
    void compact() {
        buf.erase(0, pos);
        pos = 0;
    }
};

thread_local Conn* t_conn = nullptr;

enum class Block { Incomplete, Complete, TooLarge };

Block header_block(std::string_view b, std::size_t max, std::size_t from = 0) {
    auto end = b.find("\r\n\r\n", from < 3 ? 0 : from - 3);
    if (end != std::string_view::npos) return end + 4 <= max ? Block::Complete : Block::TooLarge;
    return b.size() >= max ? Block::TooLarge : Block::Incomplete;
}

constexpr std::string_view kTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: application/json\r\n"
    "Content-Length: 36\r\nConnection: close\r\n\r\n{\"error\":\"request headers too large\"}";

// An answer the accept loop gives itself, before any worker sees the request.
std::string closing_answer(int status, std::string_view reason, std::string_view message) {
    std::string body = fmt::format(R"({{"error":"{}"}})", message);
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        status, reason, body.size(), body);
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == y;
           });
}

// Pieces between separators, empty ones skipped, as the library splits a request line.
std::vector<std::string_view> pieces(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0; at <= s.size();) {
        std::size_t end = std::min(s.find(sep, at), s.size());
        if (end > at) out.push_back(s.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Whether the library takes the request line; one it refuses it answers, then reads the rest of the
// head as further requests.
bool sound_request_line(std::string_view line) {
    static constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                    "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
    // No control byte or DEL anywhere: the target is handed on as it is.
    if (std::any_of(line.begin(), line.end(), [](char ch) {
            auto b = static_cast<unsigned char>(ch);
            return b < 0x20 || b == 0x7f;
        }))
        return false;
    auto parts = pieces(line, ' ');
    return parts.size() == 3 &&
           std::find(std::begin(kMethods), std::end(kMethods), parts[0]) != std::end(kMethods) &&
           (parts[2] == "HTTP/1.1" || parts[2] == "HTTP/1.0") && pieces(parts[1], '?').size() <= 2;
}

// What the accept loop learns from a complete header block: an answer that ends the connection at
// once, or whether a body follows.
struct HeadCheck {
    std::string refusal;
    bool body = false;
};

HeadCheck check_head(std::string_view head, std::size_t max_body) {
    std::size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    if (!sound_request_line(line)) return {closing_answer(400, "Bad Request", "malformed request line")};
    std::string_view method = line.substr(0, line.find(' '));
    std::optional<std::string_view> length;
    bool coded = false;
    for (std::size_t at = eol + 2; at < head.size();) {
        std::size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos) break;
        std::string_view h = head.substr(at, end - at);
        at = end + 2;
        if (h.find('\0') != std::string_view::npos)
            return {closing_answer(400, "Bad Request", "malformed header")};
        std::size_t colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = trimmed(h.substr(0, colon)), value = trimmed(h.substr(colon + 1));
        if (same_name(name, "transfer-encoding")) coded = true;
        if (!same_name(name, "content-length")) continue;
        if (length && *length != value)
            return {closing_answer(400, "Bad Request", "conflicting body lengths")};
        length = value;
    }
    if (length) {
        if (coded) return {closing_answer(400, "Bad Request", "conflicting body lengths")};
        if (length->empty() || length->find_first_not_of("0123456789") != std::string_view::npos)
            return {closing_answer(400, "Bad Request", "unreadable body length")};
        std::string_view digits = length->substr(std::min(length->find_first_not_of('0'), length->size()));
        if (digits.size() > 19 || std::stoull(std::string(digits.empty() ? "0" : digits)) > max_body)
            return {closing_answer(413, "Payload Too Large", "request body too large")};
        if (digits.empty()) return {};
    }
    // The library reads a body for these methods even with no length declared: until the peer closes.
    return {"", coded || length || method == "POST" || method == "PUT" || method == "PATCH" ||
                    method == "DELETE" || method == "PRI"};
}

void begin_phase(milliseconds limit) {
    if (t_conn) t_conn->deadline = Steady::now() + limit;
}

void refuse(httplib::Response& res, int status, std::string_view message) {
    res.status = status;
    res.set_content(fmt::format(R"({{"error":"{}"}})", message), "application/json");
}

void address_of(const sockaddr_storage& a, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

// A connection as the HTTP library reads it: buffered bytes first, then the socket, each read and
// write bounded by the connection's deadline and ended by the stop pipe. Without a socket it reads
// only the buffer and writes into `sink`.
class ConnStream final : public httplib::Stream {
  public:
    ConnStream(Conn& c, int stop_fd, std::string* sink) : c_(c), stop_fd_(stop_fd), sink_(sink) {}

    bool is_readable() const override { return !c_.pending().empty() || (!sink_ && wait(POLLIN)); }
    bool is_writable() const override { return sink_ || wait(POLLOUT); }

    ssize_t read(char* ptr, size_t size) override {
        if (c_.pending().empty()) {
            c_.buf.clear();
            c_.pos = 0;
            if (sink_) return 0;
            c_.buf.resize(kReadChunk);
            ssize_t got;
            while ((got = ::recv(c_.fd, c_.buf.data(), kReadChunk, 0)) < 0) {
                if ((errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || !wait(POLLIN)) break;
            }
            c_.buf.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            if (got <= 0) return got;
        }
        auto avail = c_.pending();
        std::size_t n = std::min(size, avail.size());
        std::memcpy(ptr, avail.data(), n);
        c_.pos += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (sink_) {
            sink_->append(ptr, size);
            return static_cast<ssize_t>(size);
        }
        std::size_t done = 0;
        while (done < size) {
            ssize_t w = ::send(c_.fd, ptr + done, size - done, MSG_NOSIGNAL);
            if (w > 0) {
                done += static_cast<std::size_t>(w);
            } else if ((errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || !wait(POLLOUT)) {
                return -1;
            }
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.remote_ip;
        port = c_.remote_port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.local_ip;
        port = c_.local_port;
    }
    int socket() const override { return c_.fd; }

  private:
    bool wait(short events) const {
        auto until = c_.deadline;
        if ((events & POLLIN) && c_.read_gap.count() > 0)
            until = std::min(until, Steady::now() + c_.read_gap);
        while (true) {
            auto left = std::chrono::duration_cast<milliseconds>(until - Steady::now()).count();
            if (left <= 0) return false;
            pollfd fds[2] = {{c_.fd, events, 0}, {stop_fd_, POLLIN, 0}};
            int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
            if (r < 0 && errno != EINTR) return false;
            if (fds[1].revents) return false;
            if (fds[0].revents) return true;
        }
    }

    Conn& c_;
    int stop_fd_;
    std::string* sink_;
};

// Exposes the library's handling of one request on a stream.
class HttpServer final : public httplib::Server {
  public:
    using httplib::Server::process_request;
};

}  // namespace

void send_raw(std::string_view bytes) {
    if (!t_conn || t_conn->fd < 0) return;
    while (!bytes.empty()) {
        ssize_t w = ::send(t_conn->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (w > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(w));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            pollfd p{t_conn->fd, POLLOUT, 0};
            if (::poll(&p, 1, 1000) < 0 && errno != EINTR) return;
        } else {
            return;
        }
    }
}

void close_connection() {
    if (!t_conn) return;
    t_conn->close = true;
    if (t_conn->fd >= 0) ::shutdown(t_conn->fd, SHUT_RDWR);
}

class Listener::Impl {
  public:
    Impl(Limits limits, Handler handler) : limits_(limits), handler_(std::move(handler)) {
        rlimit lim{};
        if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
            lim.rlim_cur > kSpareDescriptors)
            limits_.max_connections =
                std::min<std::size_t>(limits_.max_connections, lim.rlim_cur - kSpareDescriptors);
        int p[2];
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) stop_r_ = p[0], stop_w_ = p[1];
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) wake_r_ = p[0], wake_w_ = p[1];
        // Bodies are read by the handlers below, not by the library, so that chunked ones meet the
        // same limit as the others.
        server_.set_payload_max_length(limits_.max_body);
        // Process-wide; a fixed value also keeps the allocator from raising it.
        static const bool own_mappings = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMapping)) == 1;
        (void)own_mappings;
        server_.set_tcp_nodelay(true);
        server_.set_keep_alive_timeout(std::max<time_t>(1, limits_.keep_alive.count() / 1000));
        httplib::Server::HandlerWithContentReader with_body =
            [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& r) {
                read_then_handle(req, res, r);
            };
        httplib::Server::Handler without_body = [this](const httplib::Request& req, httplib::Response& res) {
            handler_(req, res);
            // The handlers answer ranges themselves (206 with exactly the bytes asked, or a scripted
            // misbehaviour); the library must not cut their bodies again.
            const_cast<httplib::Request&>(req).ranges.clear();
            begin_phase(limits_.body_time);
        };
        server_.Get(".*", without_body);
        server_.Options(".*", without_body);
        server_.Post(".*", with_body);
        server_.Put(".*", with_body);
        server_.Patch(".*", with_body);
        server_.Delete(".*", with_body);
    }

    ~Impl() {
        for (int fd : {listen_fd_, stop_r_, stop_w_, wake_r_, wake_w_})
            if (fd >= 0) ::close(fd);
    }

    wexa_base::Result<int> bind(const std::string& host, int port) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        std::string service = std::to_string(port);
        if (int e = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); e != 0)
            return wexa_base::fail(fmt::format("cannot listen on {}:{}: {}", host, port, gai_strerror(e)));
        int err = 0;
        for (addrinfo* a = found; a && listen_fd_ < 0; a = a->ai_next) {
            int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                err = errno;
                continue;
            }
            // Only address reuse, for a restart over connections in TIME_WAIT; port sharing would
            // let a second server bind next to this one.
            int yes = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, kBacklog) != 0) {
                err = errno;
                ::close(fd);
                continue;
            }
            listen_fd_ = fd;
        }
        ::freeaddrinfo(found);
        if (listen_fd_ < 0) {
            if (err == EADDRINUSE)
                return wexa_base::fail(fmt::format("address already in use: {}:{}", host, port));
            return wexa_base::fail(fmt::format("cannot listen on {}:{}: {}", host, port, std::strerror(err)));
        }
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&local), &len);
        std::string ip;
        int bound = 0;
        address_of(local, ip, bound);
        return bound;
    }

    void run() {
        std::vector<std::thread> workers;
        for (unsigned i = 0; i < std::max(1U, limits_.threads); ++i) workers.emplace_back([this] { work(); });
        react();
        // A stopped server refuses connections at once instead of leaving them in the backlog.
        if (listen_fd_ >= 0) ::close(std::exchange(listen_fd_, -1));
        {
            std::lock_guard l(mu_);
            stopping_ = true;
            jobs_.clear();
        }
        cv_.notify_all();
        for (auto& t : workers) t.join();
        std::lock_guard l(mu_);
        returned_.clear();
    }

    void stop() {
        {
            std::lock_guard l(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        // Never drained, so every poll that includes it returns from now on.
        if (stop_w_ >= 0) [[maybe_unused]]
            auto n = ::write(stop_w_, "x", 1);
    }

    std::string serve_bytes(std::string_view raw) {
        Conn c;
        c.buf.assign(raw);
        c.local_ip = c.remote_ip = "127.0.0.1";
        std::string out;
        Conn* outer = t_conn;
        t_conn = &c;
        for (int i = 0; i < 4 && !c.pending().empty(); ++i) {
            Block b = header_block(c.pending(), limits_.max_header_block);
            if (b == Block::TooLarge) out += kTooLarge;
            if (b != Block::Complete) break;
            std::string_view head = c.pending();
            HeadCheck check = check_head(head.substr(0, head.find("\r\n\r\n") + 4), limits_.max_body);
            if (!check.refusal.empty()) {
                out += check.refusal;
                break;
            }
            ConnStream s(c, -1, &out);
            bool closed = false;
            if (!server_.process_request(s, false, closed, {}) || closed || c.close) break;
        }
        t_conn = outer;
        return out;
    }

    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::size_t> open{0};

  private:
    void read_then_handle(const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& r) {
        begin_phase(limits_.body_time);
        if (auto enc = req.get_header_value("Content-Encoding"); !enc.empty() && enc != "identity") {
            // Not read: a small compressed body can stand for any size.
            if (t_conn) t_conn->close = true;
            res.set_header("Connection", "close");
            return refuse(res, 415, "compressed request bodies are not accepted");
        }
        std::string body;
        // The accept loop let through only a sound length within the limit: one allocation.
        if (auto declared = req.get_header_value<std::uint64_t>("Content-Length");
            declared <= limits_.max_body)
            body.reserve(declared);
        if (t_conn) t_conn->read_gap = limits_.body_gap;
        std::size_t total = 0;
        // Taken before a refused body is dropped, so that its memory is trimmed too.
        bool large = body.capacity() >= kOwnMapping;
        bool read = r([&](const char* data, std::size_t len) {
            total = len > SIZE_MAX - total ? SIZE_MAX : total + len;
            if (total <= limits_.max_body) {
                // Grows by doubling, but never past the limit.
                if (total > body.capacity())
                    body.reserve(std::min(std::max(total, 2 * body.capacity()), limits_.max_body));
                body.append(data, len);
                large = large || body.capacity() >= kOwnMapping;
            } else if (!body.empty()) {
                // Past the limit: dropped at once, and what still comes is dropped as it arrives.
                std::string().swap(body);
            }
            // A body past the limit is still read to its end, within the deadline, so that the
            // client gets to read the refusal.
            return true;
        });
        if (t_conn) t_conn->read_gap = milliseconds(0);
        if (total > limits_.max_body || res.status == 413) {
            if (!read && t_conn) t_conn->close = true;
            refuse(res, 413, "request body too large");
        } else if (!read) {
            if (t_conn) t_conn->close = true;
            res.set_header("Connection", "close");
            refuse(res, 400, "unreadable request body");
        } else {
            httplib::Request full = req;
            full.body = std::move(body);
            handler_(full, res);
        }
        std::string().swap(body);
        if (large) ::malloc_trim(0);
        begin_phase(limits_.body_time);
    }

    void work() {
        while (true) {
            std::unique_ptr<Conn> c;
            {
                std::unique_lock l(mu_);
                cv_.wait(l, [&] { return stopping_ || !jobs_.empty(); });
                if (stopping_) return;
                c = std::move(jobs_.front());
                jobs_.pop_front();
            }
            serve_one(std::move(c));
        }
    }

    void serve_one(std::unique_ptr<Conn> c) {
        t_conn = c.get();
        c->deadline = Steady::now() + limits_.header_time;
        bool last = limits_.keep_alive.count() == 0 || ++c->served >= kRequestsPerConnection;
        bool closed = false;
        ConnStream s(*c, stop_r_, nullptr);
        bool ok = server_.process_request(s, last, closed, {});
        t_conn = nullptr;
        if (c->body_slot) {
            c->body_slot = false;
            std::lock_guard l(mu_);
            if (auto it = bodies_.find(c->remote_ip); it != bodies_.end() && --it->second == 0)
                bodies_.erase(it);
        }
        if (!ok || last || closed || c->close) return;
        c->compact();
        c->since = Steady::now();
        c->started = !c->buf.empty();
        {
            std::lock_guard l(mu_);
            if (stopping_) return;
            returned_.push_back(std::move(c));
        }
        [[maybe_unused]] auto n = ::write(wake_w_, "x", 1);
    }

    Steady::time_point deadline_of(const Conn& c) const {
        return c.since + (c.started || c.served == 0 ? limits_.header_time : limits_.keep_alive);
    }

    // Hands a connection whose header block is complete to the workers; refuses one past the limit.
    // False when it stays waiting.
    bool settle(std::unique_ptr<Conn>& c) {
        Block b = header_block(c->pending(), limits_.max_header_block, c->scanned);
        c->scanned = c->pending().size();
        if (b == Block::Incomplete) return false;
        c->scanned = 0;
        if (b == Block::TooLarge) {
            [[maybe_unused]] auto n = ::send(c->fd, kTooLarge.data(), kTooLarge.size(), MSG_NOSIGNAL);
            c.reset();
            return true;
        }
        std::string_view pending = c->pending();
        HeadCheck check = check_head(pending.substr(0, pending.find("\r\n\r\n") + 4), limits_.max_body);
        {
            std::lock_guard l(mu_);
            if (check.refusal.empty() && check.body) {
                std::size_t& reading = bodies_[c->remote_ip];
                if (reading >= limits_.bodies_per_address)
                    check.refusal = closing_answer(429, "Too Many Requests", "too many bodies at once");
                else
                    c->body_slot = ++reading > 0;
            }
            if (check.refusal.empty()) jobs_.push_back(std::move(c));
        }
        if (!c) {
            cv_.notify_one();
            return true;
        }
        drain(*c, check.refusal);
        return false;
    }

    // Answers a refused request at once, then reads and drops what the client still sends, so that
    // it gets to read the answer; the connection holds no worker meanwhile.
    void drain(Conn& c, std::string_view answer) {
        [[maybe_unused]] auto n = ::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::shutdown(c.fd, SHUT_WR);
        c.draining = c.started = true;
        c.since = Steady::now();
        c.buf.clear();
        c.pos = c.scanned = 0;
    }

    void accept_all(std::list<std::unique_ptr<Conn>>& waiting) {
        while (true) {
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            int fd =
                ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if ((errno == EMFILE || errno == ENFILE) && !waiting.empty()) {
                    evict_oldest(waiting);
                    continue;
                }
                return;
            }
            accepted.fetch_add(1);
            auto c = std::make_unique<Conn>();
            c->fd = fd;
            c->open = &open;
            open.fetch_add(1);
            if (open.load() > limits_.max_connections) {
                // Room goes to the newcomer: the connection waiting longest for a request goes.
                if (waiting.empty()) continue;
                evict_oldest(waiting);
            }
            int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            sockaddr_storage local{};
            socklen_t ll = sizeof local;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll);
            address_of(local, c->local_ip, c->local_port);
            address_of(peer, c->remote_ip, c->remote_port);
            c->since = Steady::now();
            waiting.push_back(std::move(c));
        }
    }

    static void evict_oldest(std::list<std::unique_ptr<Conn>>& waiting) {
        auto oldest = std::min_element(waiting.begin(), waiting.end(),
                                       [](const auto& a, const auto& b) { return a->since < b->since; });
        waiting.erase(oldest);
    }

    void react() {
        std::list<std::unique_ptr<Conn>> waiting;
        std::vector<pollfd> fds;
        std::vector<std::list<std::unique_ptr<Conn>>::iterator> polled;
        while (true) {
            {
                std::lock_guard l(mu_);
                if (stopping_) break;
                for (auto& c : returned_) waiting.push_back(std::move(c));
                returned_.clear();
            }
            auto now = Steady::now();
            fds.assign({{listen_fd_, POLLIN, 0}, {stop_r_, POLLIN, 0}, {wake_r_, POLLIN, 0}});
            polled.clear();
            auto next = now + milliseconds(1000);
            for (auto it = waiting.begin(); it != waiting.end();) {
                auto& c = *it;
                if ((!c->draining && !c->pending().empty() && settle(c)) || deadline_of(*c) <= now) {
                    it = waiting.erase(it);
                    continue;
                }
                next = std::min(next, deadline_of(*c));
                fds.push_back({c->fd, POLLIN, 0});
                polled.push_back(it++);
            }
            auto wait = std::chrono::duration_cast<milliseconds>(next - now).count() + 1;
            if (::poll(fds.data(), fds.size(), static_cast<int>(wait)) < 0 && errno != EINTR) break;
            if (fds[1].revents) break;
            if (fds[2].revents) {
                char drain[256];
                while (::read(wake_r_, drain, sizeof drain) > 0) {
                }
            }
            for (std::size_t i = 0; i < polled.size(); ++i) {
                if (!fds[i + 3].revents) continue;
                auto& c = *polled[i];
                if (c->draining) c->buf.clear(), c->pos = 0;
                c->compact();
                std::size_t had = c->buf.size();
                c->buf.resize(had + kReadChunk);
                ssize_t got = ::recv(c->fd, c->buf.data() + had, kReadChunk, 0);
                c->buf.resize(had + (got > 0 ? static_cast<std::size_t>(got) : 0));
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                    waiting.erase(polled[i]);
                    continue;
                }
                if (got > 0 && !c->started) {
                    c->started = true;
                    c->since = Steady::now();
                }
                if (!c->draining && settle(c)) waiting.erase(polled[i]);
            }
            if (fds[0].revents) accept_all(waiting);
        }
        waiting.clear();
    }

    Limits limits_;
    Handler handler_;
    HttpServer server_;
    int listen_fd_ = -1, stop_r_ = -1, stop_w_ = -1, wake_r_ = -1, wake_w_ = -1;
    std::mutex mu_;  // jobs, returned connections, bodies, stopping
    std::condition_variable cv_;
    bool stopping_ = false;
    std::deque<std::unique_ptr<Conn>> jobs_;
    std::vector<std::unique_ptr<Conn>> returned_;
    std::map<std::string, std::size_t> bodies_;  // requests reading a body, by address
};

Listener::Listener(Limits limits, Handler handler)
    : impl_(std::make_unique<Impl>(limits, std::move(handler))) {}
Listener::~Listener() = default;

wexa_base::Result<int> Listener::bind(const std::string& host, int port) {
    return impl_->bind(host, port);
}
void Listener::run() {
    impl_->run();
}
void Listener::stop() {
    impl_->stop();
}
std::uint64_t Listener::accepted() const {
    return impl_->accepted.load();
}
std::size_t Listener::open_connections() const {
    return impl_->open.load();
}
std::string Listener::serve_bytes(std::string_view raw) {
    return impl_->serve_bytes(raw);
}

}  // namespace wexa_home::http
