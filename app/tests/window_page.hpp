// A call window's page as the loopback bridge sees it: an event poll held open on a connection of its
// own until the page goes, which closes that connection as a closed or reloaded page does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace wexa_app_lib::testing {

class PagePoll {
  public:
    // GET `target` (path and query) on the bridge at `port`, as the page of a call window sends it.
    PagePoll(std::uint16_t port, const std::string& target, const std::string& method = "GET",
             const std::string& body = "")
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string req =
            method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
        if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        req += "\r\n" + body;
        sent_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        for (std::size_t at = 0; sent_ && at < req.size();) {
            const ssize_t n = ::send(fd_, req.data() + at, req.size() - at, MSG_NOSIGNAL);
            sent_ = n > 0;
            at += sent_ ? static_cast<std::size_t>(n) : 0;
        }
    }
    ~PagePoll() { leave(); }
    PagePoll(const PagePoll&) = delete;
    PagePoll& operator=(const PagePoll&) = delete;

    // POSTs `body` to `target` as the page does, and answers what came back before the bridge closed.
    static std::string post(std::uint16_t port, const std::string& target, const std::string& body) {
        PagePoll p(port, target, "POST", body);
        std::string got;
        char buf[4096];
        for (ssize_t n; p.sent_ && (n = ::recv(p.fd_, buf, sizeof buf, 0)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
        return got;
    }

    bool sent() const { return sent_; }
    void leave() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
    bool sent_ = false;
};

}  // namespace wexa_app_lib::testing
