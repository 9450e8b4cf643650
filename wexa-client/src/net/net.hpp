// The home-server API: the HTTP client profiles, the one signed request path, the API operations, home
// key documents and picture URLs (api.hpp holds the API object, answer decoding and the endpoint
// tables). This is the only code that builds request URLs, sets HTTP headers or calls libcurl.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/json_fields.hpp"
#include "wexa-base/src/result.hpp"
#include "wexa-client/src/net/api.hpp"
#include "wexa-client/src/records/error.hpp"
#include "wexa-crypto/src/secret.hpp"
#include "wexa-proto/src/attestation.hpp"

namespace wexa_proto {
struct AttestRequest;
}  // namespace wexa_proto

namespace wexa_client::net {

// ---------------------------------------------------------------------------------------------
// Transport

struct Request {
    std::string method;  // upper case: "GET", "POST", "PUT", "DELETE"
    std::string url;
    std::vector<Header> headers;  // sent after the library's own, in this order
    std::optional<wexa_base::Bytes> body;
    // Follow no redirect to a host other than the URL's own.
    bool stay_on_host = false;
    // Header values and body are a secret (a password, a bearer token): wiped once sent.
    bool secret = false;
    // A 2xx answer's body longer than this aborts the transfer and is reported as too large.
    std::size_t body_limit = kJsonAnswerLimit;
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

// The shared client of every signed request and of sign-in; treated as infallible (the process
// ends with "http client" should libcurl be unusable).
Http http();
// One-off clients for unsigned traffic: no idle connection kept, and one kept for downloads.
Result<Http> fresh();
Result<Http> fresh_download();

// A transport failure as the client error; the text names no address.
Error net(const HttpError& e);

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

// ---------------------------------------------------------------------------------------------
// Signed API

// The answer of blob creation; read only, strictly, and only as an object.
struct Created {
    std::string id;
    std::uint64_t expires{};
    std::uint64_t chunk{};
    WEXA_JSON_OUT_OF_LINE(Created);
    static constexpr bool json_array_form = false;
    bool operator==(const Created&) const = default;
};

inline constexpr std::uint64_t kMinBlobChunk = 65536;
inline constexpr std::uint64_t kMaxBlobChunk = 2097152;
// Chunk steps in a row that leave the server's count where it was before an upload gives up.
inline constexpr int kStalledSteps = 3;
// A backup blob as the home may hand it back: the largest plaintext an upload makes while messages
// remain, with room for the rare upload that carried none.
inline constexpr std::size_t kBackupAnswerLimit = 64 * 1024 * 1024;

// The unsigned upload of a drop on a one-off client: PUT "{base}/v1/drops/{id}" with "x-wexa-ttl".
Status drop_put(std::string_view base, std::string_view drop_id, wexa_base::ByteView bytes,
                std::uint64_t ttl);
// The same on a given client (or the failure to build one).
Status drop_put_on(const Result<Http>& client, std::string_view base, std::string_view drop_id,
                   wexa_base::ByteView bytes, std::uint64_t ttl);

// The unsigned fetch of a drop on a one-off client: GET "{base}/v1/drops/{id}"; none when the home
// has no such drop (404). An answer larger than the largest envelope is "answer too large".
Result<std::optional<wexa_base::Bytes>> drop_get(std::string_view base, std::string_view drop_id);
Result<std::optional<wexa_base::Bytes>> drop_get_on(const Result<Http>& client, std::string_view base,
                                                    std::string_view drop_id);

// The unsigned ranged fetch of one blob window, bytes offset to min(offset + 2 MiB, ct) - 1. An
// answer longer than the ct - offset bytes still missing is "answer too large" and nothing of it is
// kept; 404 is Error::NotFound.
inline constexpr std::uint64_t kBlobWindow = 2097152;
Result<wexa_base::Bytes> blob_get(const Http& client, std::string_view base, std::string_view blob_id,
                                  std::uint64_t offset, std::uint64_t ct);

// ---------------------------------------------------------------------------------------------
// Endpoint tables

// Witnesses written as "kid:key" pieces separated by white space, as the build takes them; a piece
// without a colon is left out.
std::vector<Witness> witnesses_from_text(std::string_view text);

// Refuses, with "{} is not a home domain", a home that is no DNS host name.
Status check_home_domain(std::string_view home);

Pins default_pins();
Pins pins_for(const Homes& homes, const Tables& tables = builtin_tables());
Attesters attesters_for(const Homes& homes, const Tables& tables = builtin_tables());
std::vector<Witness> witnesses_for(std::string_view api, const Tables& tables = builtin_tables());

// ---------------------------------------------------------------------------------------------
// Home key documents

inline constexpr std::string_view kHomeKeysPath = "/.well-known/wexa-home.json";

// The home's key document from every attester base in turn, the keys of all good answers merged
// (the first publication of a key id wins). A document that names another home ends the fetch with
// a security error; otherwise the last failure is returned when no base gave a document.
Result<wexa_proto::HomeKeys> home_keys(const Http& client, const Endpoints& endpoints, std::string_view home);

// "404 Not Found": the status and its standard reason phrase (the number alone when it has none).
std::string status_text(std::uint16_t status);

// ---------------------------------------------------------------------------------------------
// Picture URLs

// The picture URL of an account answer's "avatar": a string as it is; of an object, the first
// non-empty string among the known size names, else the first member (by name) that is an http URL.
std::optional<std::string> avatar_url(const wexa_base::json::Value& avatar);
// Whether sign-in may fetch the picture: under the home's base URL, or https on the home's host or
// one of its subdomains. Only the parsed host decides; user information, port, path, query and
// fragment never make a URL acceptable.
bool home_picture_url(std::string_view url, std::string_view home_base, std::string_view home);

// ---------------------------------------------------------------------------------------------
// The home at sign-in (net/signin.cpp). Tokens and passwords travel in wiped buffers only.

// The home login: POST "{home base}/api/v1/user/login" with the user name and password; the bearer
// token of the answer, whatever its status.
Result<wexa_crypto::SecretBuffer> home_login(const Http& client, const Endpoints& endpoints,
                                             std::string_view home, std::string_view username,
                                             std::string_view password);
// The device's attestation from the home's attesters in turn: a transport failure or a 5xx answer
// moves on to the next base, any other answer ends the search.
Result<wexa_proto::SignedAttestation> home_attest(const Http& client, const Endpoints& endpoints,
                                                  std::string_view home, wexa_base::ByteView token,
                                                  const wexa_proto::AttestRequest& request);
inline constexpr std::size_t kHomePictureLimit = 4 * 1024 * 1024;
// The user's picture as the home offers it ("/api/v1/me"), when it is a JPEG, PNG or WebP of at most
// kHomePictureLimit bytes on the home's own site; none on any failure.
std::optional<wexa_base::Bytes> home_avatar(const Http& client, const Endpoints& endpoints,
                                            std::string_view home, wexa_base::ByteView token);

}  // namespace wexa_client::net

namespace wexa_client::kt {
// Query values are encoded by the one strict encoder.
using net::urlenc;
}  // namespace wexa_client::kt
