// The home's connections: its own accept loop, so that no client can hold the server. A connection
// gets a worker thread only once its whole header block has arrived and its head is sound, every
// read of a header block and of a body has a deadline, the bodies read at once from one address and
// the open connections are bounded, and the socket is bound without port sharing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "wexa-base/src/result.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace wexa_home::http {

struct Limits {
    std::size_t max_body = 64U << 20;
    std::size_t max_header_block = 16U << 10;       // request line and headers
    std::chrono::milliseconds keep_alive{2000};     // idle wait for a request's first byte; 0: one request
    std::chrono::milliseconds header_time{10'000};  // from a request's first byte to its blank line
    std::chrono::milliseconds body_time{60'000};    // reading one body, writing one answer
    std::chrono::milliseconds body_gap{5'000};      // longest wait for the next bytes of a body
    std::size_t bodies_per_address = 16;            // requests reading a body at once from one address
    std::size_t max_connections = 1024;
    unsigned threads = 128;
};

// Shuts the socket of the connection carrying the request this thread is handling, so the client
// sees it close unanswered.
void close_connection();
// Writes bytes as they are to that connection, ahead of anything the library would answer; for
// answers no well-behaved server gives.
void send_raw(std::string_view bytes);

class Listener {
  public:
    // Called with the request's body read in full, within the limit.
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    Listener(Limits limits, Handler handler);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds and listens (port 0: ephemeral); returns the port. A taken port is "address already in
    // use: HOST:PORT".
    wexa_base::Result<int> bind(const std::string& host, int port);
    void run();   // accepts and serves until stop()
    void stop();  // from any thread; ends every wait and read
    std::uint64_t accepted() const;
    std::size_t open_connections() const;

    // Serves the raw bytes of requests from memory, as a connection would, and returns what would
    // be written back.
    std::string serve_bytes(std::string_view raw);

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace wexa_home::http
