// A loopback HTTP/1.1 listener for tests that need the exact request bytes, scripted answers,
// stalled answers or a count of accepted connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wexa_client::testing {

// A small loopback HTTP server that plays the far end for client tests: an acceptor thread takes
// connections and gives each its own thread, which cuts requests out of the byte stream, hands
// them to the test's handler and writes back the bytes the handler chose. Waits are 20 ms polls or
// a condition variable, so the destructor can set the stop flag and join the threads. The handler
// runs on connection threads without the mutex, so a handler with shared state must guard it when
// several connections are open.
struct RawRequest {
    std::string raw;  // head and body exactly as received
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;

    // Names compare without regard to case, so "content-length" finds "Content-Length". The first
    // match wins and null means absent; the pointer points into `headers` and lasts only as long
    // as they stay unchanged.
    const std::string* header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (n.size() != name.size()) continue;
            bool same = true;
            // tolower is undefined for negative values, hence the cast to unsigned char.
            for (std::size_t i = 0; i < n.size(); ++i)
                same = same && std::tolower(static_cast<unsigned char>(n[i])) ==
                                   std::tolower(static_cast<unsigned char>(name[i]));
            if (same) return &v;
        }
        return nullptr;
    }
};

// The flags are looked at in the order stall, endless, close: a stalled answer never writes
// `bytes`, and an endless one ends its connection whatever `close` says.
struct RawReply {
    std::string bytes;     // the whole answer, status line included
    bool close = false;    // close the connection after writing
    bool stall = false;    // write nothing and hold the connection until the server stops
    bool endless = false;  // after `bytes`, write filler until the peer stops reading
};

// Each line in `extra_headers` must bring its own CRLF: reply(200, "hi", "A: b\r\n") gives
// "HTTP/1.1 200 X\r\nContent-Length: 2\r\nA: b\r\n\r\nhi".
inline RawReply reply(int status, std::string_view body, std::string_view extra_headers = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) +
                      " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                      std::string(extra_headers) + "\r\n" + std::string(body);
    return {out};
}

class RawServer {
  public:
    using Handler = std::function<RawReply(const RawRequest&)>;

    explicit RawServer(Handler handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays zero, so the kernel picks a free one and getsockname below reads it back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, because the loop polls `fd_`.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~RawServer() {
        {
            // Set under the mutex so that a stalled connection cannot check the flag, miss the
            // notify and then sleep for good.
            std::lock_guard l(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        // The acceptor is the only thread that adds to `conns_`, so once it has ended the vector
        // can be walked.
        acceptor_.join();
        for (auto& t : conns_) t.join();
        ::close(fd_);
    }

    std::uint16_t port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Counts connections, not requests: three requests on one kept-alive connection count once.
    int accepts() const { return accepts_.load(); }
    // Bytes written by endless answers.
    std::uint64_t endless_sent() const { return endless_sent_.load(); }
    std::vector<RawRequest> requests() const {
        std::lock_guard l(mu_);
        return requests_;
    }

  private:
    bool stopping() const {
        std::lock_guard l(mu_);
        return stopping_;
    }

    void accept_loop() {
        while (!stopping()) {
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an error goes back to the stop check, so a stop is noticed within about
            // 20 ms.
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            ++accepts_;
            conns_.emplace_back([this, c] { serve(c); });
        }
    }

    // Reads until `pred` holds on the buffer, the peer closes, or the server stops.
    bool fill(int c, std::string& buf, const std::function<bool()>& pred) {
        // The buffer is tested before any read, so a request that already arrived behind the
        // previous one is served without waiting for more bytes.
        while (!pred()) {
            if (stopping()) return false;
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char tmp[4096];
            auto n = ::recv(c, tmp, sizeof tmp, 0);
            // Zero is the peer closing and a negative value an error; both end the connection.
            if (n <= 0) return false;
            buf.append(tmp, static_cast<std::size_t>(n));
        }
        return true;
    }

    void serve(int c) {
        std::string buf;
        while (true) {
            std::size_t end = 0;
            if (!fill(c, buf, [&] { return (end = buf.find("\r\n\r\n")) != std::string::npos; })) break;
            RawRequest r;
            // Keeps the CRLF of the last header, so each header line ends in one and the loop
            // below stops exactly at the end of `head`.
            std::string head = buf.substr(0, end + 2);
            std::size_t pos = head.find("\r\n");
            std::string line = head.substr(0, pos);
            auto sp1 = line.find(' ');
            auto sp2 = line.find(' ', sp1 + 1);
            r.method = line.substr(0, sp1);
            r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            std::size_t length = 0;
            for (pos += 2; pos < head.size();) {
                auto eol = head.find("\r\n", pos);
                std::string h = head.substr(pos, eol - pos);
                pos = eol + 2;
                auto colon = h.find(':');
                std::string name = h.substr(0, colon);
                std::string value = h.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                r.headers.emplace_back(name, value);
            }
            // Without this header the body counts as empty.
            if (auto* cl = r.header("content-length")) length = std::stoul(*cl);
            // The 4 is the blank line's "\r\n\r\n": with `end` at 23 and a body of 5 bytes the
            // request takes 32.
            std::size_t total = end + 4 + length;
            if (!fill(c, buf, [&] { return buf.size() >= total; })) break;
            r.raw = buf.substr(0, total);
            r.body = buf.substr(end + 4, length);
            // Only this request is dropped; bytes of the next one stay for the next turn.
            buf.erase(0, total);
            RawReply out = handler_(r);
            {
                // Recorded before the answer is written, so a client that has its answer finds the
                // request in requests().
                std::lock_guard l(mu_);
                requests_.push_back(r);
            }
            if (out.stall) {
                std::unique_lock l(mu_);
                cv_.wait(l, [this] { return stopping_; });
                break;
            }
            ::send(c, out.bytes.data(), out.bytes.size(), MSG_NOSIGNAL);
            if (out.endless) {
                write_endless(c);
                break;
            }
            if (out.close) break;
        }
        ::close(c);
    }

    void write_endless(int c) {
        const std::string filler(64 * 1024, 'x');
        while (!stopping()) {
            pollfd p{c, POLLOUT, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            if (p.revents & (POLLERR | POLLHUP)) return;
            // Must not block: a peer that stops reading would otherwise hold this thread, and with
            // it the destructor's join. MSG_NOSIGNAL turns a write to a closed connection into an
            // error instead of SIGPIPE.
            auto n = ::send(c, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) return;
            // A send may take only part of the filler; this counts what the socket accepted, not
            // what the peer read.
            if (n > 0) endless_sent_ += static_cast<std::uint64_t>(n);
        }
    }

    Handler handler_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> accepts_{0};
    std::atomic<std::uint64_t> endless_sent_{0};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<RawRequest> requests_;
    std::thread acceptor_;
    std::vector<std::thread> conns_;  // only touched by the acceptor thread and the destructor
};

}  // namespace wexa_client::testing
