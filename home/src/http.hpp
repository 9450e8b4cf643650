// The HTTP side of the home: the listener with its thread pool and counters, answers, and
// matching routes against the raw request target.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wexa-base/src/result.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace wexa_home::http {

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool close = false;  // drop the connection without an answer
};

Reply json_reply(int status, std::string body);
// {"error": message}
Reply error(int status, std::string_view message);

std::string lower(std::string_view s);

// "/v1/keys/{account}" -> {"v1", "keys", "{account}"}.
std::vector<std::string> split_path(std::string_view pattern);
// The raw path's segments, each percent-decoded; nothing when an escape is malformed.
std::optional<std::vector<std::string>> decode_segments(std::string_view raw_path);
// Parameters of a pattern's "{name}" segments, or nothing when the path does not match.
std::optional<std::map<std::string, std::string>> match(const std::vector<std::string>& pattern,
                                                        const std::vector<std::string>& segments);
std::optional<std::map<std::string, std::string>> decode_query(std::string_view raw_query);

// Shuts the socket of the connection that carries `req`, so the client sees it close unanswered.
void close_connection(const httplib::Request& req);

class Listener {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    explicit Listener(unsigned threads);
    ~Listener();

    // Binds (port 0: ephemeral) and returns the port.
    wexa_base::Result<int> bind(const std::string& host, int port, std::size_t max_body,
                                unsigned keep_alive_s, Handler handler);
    void run();  // serves until stop()
    void wait_running();
    void stop();
    std::uint64_t accepted() const { return accepted_->load(); }

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
    std::shared_ptr<std::atomic<std::uint64_t>> accepted_;
};

}  // namespace wexa_home::http
