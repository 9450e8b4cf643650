// The home-server API: the HTTP client profiles, the one signed request path, answer decoding,
// the API operations, the endpoint tables, home key documents and picture URLs. This is the only
// code that builds request URLs, sets HTTP headers or calls libcurl.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/result.hpp"
#include "wexa-client/src/error.hpp"

namespace wexa_client::net {

// ---------------------------------------------------------------------------------------------
// Transport

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method;  // upper case: "GET", "POST", "PUT", "DELETE"
    std::string url;
    std::vector<Header> headers;  // sent after the library's own, in this order
    std::optional<wexa_base::Bytes> body;
    // Follow no redirect to a host other than the URL's own.
    bool stay_on_host = false;
};

// An answer whose status and headers arrived. When reading the body failed afterwards,
// `body_error` holds the transport's text and `body` what arrived before.
struct Response {
    std::uint16_t status = 0;
    std::vector<Header> headers;
    wexa_base::Bytes body;
    std::optional<std::string> body_error;

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string_view> header(std::string_view name) const;
};

// A transport failure before an answer's headers arrived. The text is the library's description
// of the failure and never contains the URL.
struct HttpError {
    std::string text;
};

enum class Agent : std::uint8_t { Full, Short };

// One client profile. The three built-in ones are the table below; tests build shortened copies.
struct Profile {
    std::string_view name;
    std::chrono::milliseconds total;    // whole request, redirects and answer body included
    std::chrono::milliseconds connect;  // connection set-up
    int idle_per_host;                  // idle connections kept: -1 unbounded, 0 none (always fresh)
    Agent agent;
};

inline constexpr Profile kHttpProfile{"http", std::chrono::seconds(75), std::chrono::seconds(15), -1,
                                      Agent::Full};
inline constexpr Profile kFreshProfile{"fresh", std::chrono::seconds(30), std::chrono::seconds(15), 0,
                                       Agent::Short};
inline constexpr Profile kFreshDownloadProfile{"fresh_download", std::chrono::seconds(120),
                                               std::chrono::seconds(15), 1, Agent::Short};

inline constexpr int kMaxRedirects = 10;
// Only the "error" text of a failed answer is used; more than this of its body is never read.
inline constexpr std::size_t kErrorBodyLimit = 64 * 1024;
inline constexpr std::chrono::seconds kIdleConnectionAge{90};

class HttpClient {
  public:
    static wexa_base::Result<std::shared_ptr<const HttpClient>, HttpError> make(const Profile& profile);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends one request and reads its answer, following redirects under the rules in net_http.cpp.
    // Safe to call from any number of threads at once.
    wexa_base::Result<Response, HttpError> send(Request request) const;

    const Profile& profile() const { return profile_; }
    const std::string& agent() const { return agent_; }

  private:
    struct Pool;
    HttpClient(const Profile& profile, std::string agent, std::unique_ptr<Pool> pool);

    Profile profile_;
    std::string agent_;
    std::unique_ptr<Pool> pool_;
};

using Http = std::shared_ptr<const HttpClient>;

// The shared client of every signed request and of sign-in; treated as infallible (the process
// ends with "http client" should libcurl be unusable).
Http http();
// One-off clients for unsigned traffic: no idle connection kept, and one kept for downloads.
Result<Http> fresh();
Result<Http> fresh_download();

// A transport failure as the client error; the text names no address.
Error net(const HttpError& e);

// The detail text of a failed answer: its JSON "error" member, a string as it is, any other value
// as compact JSON; empty when the body is not a JSON object with that key.
std::string error_detail(const Response& r);
// The client error of a non-2xx answer.
Error status_error(const Response& r);

// ---------------------------------------------------------------------------------------------
// URL pieces

// One path segment: letters, digits, "-._~", the sub-delimiters, ":" and "@" stay; every other
// byte becomes %XX (upper-case hex).
std::string path_segment(std::string_view value);
// A query value: only letters, digits and "-._~" stay.
std::string urlenc(std::string_view value);

// The parts of a URL as the HTTP client reads request URLs.
struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // lower case, without user information or port
    std::uint16_t port = 0;
};
std::optional<UrlParts> parse_url(std::string_view url);

// A home name that may become a URL host: dot-separated labels of ASCII letters, digits and
// hyphens, no label empty, starting or ending with a hyphen.
bool is_dns_host(std::string_view home);

}  // namespace wexa_client::net

namespace wexa_client::kt {
// Query values are encoded by the one strict encoder.
using net::urlenc;
}  // namespace wexa_client::kt
