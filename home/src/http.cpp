#include "home/src/http.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

namespace wexa_home::http {
namespace {

constexpr int kBacklog = 512;

int port_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
    return -1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (plus_is_space && s[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Counts each accepted connection as it is handed to the pool.
class CountingPool final : public httplib::TaskQueue {
  public:
    CountingPool(unsigned threads, std::shared_ptr<std::atomic<std::uint64_t>> counter)
        : pool_(threads), counter_(std::move(counter)) {}
    void enqueue(std::function<void()> fn) override {
        counter_->fetch_add(1);
        pool_.enqueue(std::move(fn));
    }
    void shutdown() override { pool_.shutdown(); }

  private:
    httplib::ThreadPool pool_;
    std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

}  // namespace

Reply json_reply(int status, std::string body) {
    return Reply{status, std::move(body), "application/json", false};
}

Reply error(int status, std::string_view message) {
    nlohmann::json j = {{"error", message}};
    return json_reply(status, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::vector<std::string> split_path(std::string_view p) {
    std::vector<std::string> out;
    if (!p.empty() && p[0] == '/') p.remove_prefix(1);
    while (true) {
        auto slash = p.find('/');
        out.emplace_back(p.substr(0, slash));
        if (slash == std::string_view::npos) break;
        p.remove_prefix(slash + 1);
    }
    return out;
}

std::optional<std::vector<std::string>> decode_segments(std::string_view raw) {
    if (raw.empty() || raw[0] != '/') return std::nullopt;
    std::vector<std::string> out;
    for (const auto& s : split_path(raw)) {
        auto d = percent_decode(s, false);
        if (!d) return std::nullopt;
        out.push_back(std::move(*d));
    }
    return out;
}

std::optional<std::map<std::string, std::string>> match(const std::vector<std::string>& pattern,
                                                        const std::vector<std::string>& segments) {
    if (pattern.size() != segments.size()) return std::nullopt;
    std::map<std::string, std::string> params;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const auto& p = pattern[i];
        if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
            if (segments[i].empty()) return std::nullopt;
            params[p.substr(1, p.size() - 2)] = segments[i];
        } else if (p != segments[i]) {
            return std::nullopt;
        }
    }
    return params;
}

std::optional<std::map<std::string, std::string>> decode_query(std::string_view q) {
    std::map<std::string, std::string> out;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        auto eq = pair.find('=');
        auto k = percent_decode(pair.substr(0, eq), true);
        auto v = percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
        if (!k || !v) return std::nullopt;
        out[*k] = *v;
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return out;
}

void close_connection(const httplib::Request& req) {
    // The library does not hand the socket to handlers; find it by the connection's two ports.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    int max_fd =
        lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > 65536 ? 65536 : static_cast<int>(lim.rlim_cur);
    for (int fd = 0; fd < max_fd; ++fd) {
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
        if (port_of(local) != req.local_port) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
        if (port_of(peer) != req.remote_port) continue;
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
}

class Listener::Impl : public httplib::Server {
  public:
    // The library listens with a tiny backlog; dozens of clients connecting at once need more.
    void widen_backlog() { ::listen(svr_sock_, kBacklog); }
};

Listener::Listener(unsigned threads)
    : impl_(std::make_unique<Impl>()), accepted_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
    auto counter = accepted_;
    impl_->new_task_queue = [threads, counter] { return new CountingPool(threads, counter); };
}

Listener::~Listener() = default;

wexa_base::Result<int> Listener::bind(const std::string& host, int port, std::size_t max_body,
                                      unsigned keep_alive_s, Handler handler) {
    auto& s = *impl_;
    s.set_keep_alive_timeout(static_cast<time_t>(keep_alive_s));
    // Without keep-alive every answer says "Connection: close", so a client never reuses a socket
    // the server is about to drop.
    s.set_keep_alive_max_count(keep_alive_s == 0 ? 1 : 1000);
    s.set_payload_max_length(max_body);
    s.set_tcp_nodelay(true);
    // One catch-all per method: routes are matched on the raw target, not the decoded path.
    httplib::Server::Handler h = std::move(handler);
    s.Get(".*", h);
    s.Post(".*", h);
    s.Put(".*", h);
    s.Patch(".*", h);
    s.Delete(".*", h);
    s.Options(".*", h);
    int bound = port == 0 ? s.bind_to_any_port(host) : (s.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) return wexa_base::fail(fmt::format("cannot listen on {}:{}", host, port));
    s.widen_backlog();
    return bound;
}

void Listener::run() {
    impl_->listen_after_bind();
}

void Listener::wait_running() {
    while (!impl_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Listener::stop() {
    impl_->stop();
}

}  // namespace wexa_home::http
