// The home-server API: the HTTP client profiles, the one signed request path, answer decoding,
// the API operations, the endpoint tables, home key documents and picture URLs. This is the only
// code that builds request URLs, sets HTTP headers or calls libcurl.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/json_fields.hpp"
#include "wexa-base/src/result.hpp"
#include "wexa-client/src/records/attachments/retries.hpp"
#include "wexa-client/src/records/error.hpp"
#include "wexa-crypto/src/secret.hpp"
#include "wexa-proto/src/attestation.hpp"
#include "wexa-proto/src/request.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client::net {

// ---------------------------------------------------------------------------------------------
// Transport

struct Header {
    std::string name;
    std::string value;
};

// Caps on a successful answer's body; past its cap a transfer is aborted and nothing of it is kept.
inline constexpr std::size_t kJsonAnswerLimit = 4 * 1024 * 1024;
// An inbox batch carries many blobs, each up to the home's request size.
inline constexpr std::size_t kInboxAnswerLimit = 64 * 1024 * 1024;
inline constexpr std::string_view kAnswerTooLarge = "answer too large";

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

// An answer whose status and headers arrived. When reading the body failed afterwards,
// `body_error` holds the transport's text and `body` what arrived before; a 2xx body over its
// cap sets `too_large` and leaves `body` empty.
struct Response {
    std::uint16_t status = 0;
    std::vector<Header> headers;
    wexa_base::Bytes body;
    std::optional<std::string> body_error;
    bool too_large = false;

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

// Every JSON answer of the home server, signed or not, becomes a record or a client error here.
template <class T>
Result<T> decode(const Response& r) {
    if (r.status < 200 || r.status > 299) return fail(status_error(r));
    if (r.too_large) return fail(Error::Protocol{std::string(kAnswerTooLarge)});
    if (r.body_error) return fail(Error::Protocol{"bad response: " + *r.body_error});
    // An answer within the cap can still grow many times over as a value tree: running out of memory
    // on it fails this answer, not the process.
    try {
        auto v = wexa_base::json::read<T>(wexa_base::as_text(r.body));
        if (!v) return fail(Error::Protocol{"bad response: error decoding response body"});
        return std::move(v).value();
    } catch (const std::bad_alloc&) {
        return fail(Error::Protocol{"bad response: too large to decode"});
    }
}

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

// Transfer progress: bytes done, bytes in all.
using Progress = std::function<void(std::uint64_t, std::uint64_t)>;

inline constexpr std::uint64_t kMinBlobChunk = 65536;
inline constexpr std::uint64_t kMaxBlobChunk = 2097152;
// Chunk steps in a row that leave the server's count where it was before an upload gives up.
inline constexpr int kStalledSteps = 3;
// A backup blob as the home may hand it back: the largest plaintext an upload makes while messages
// remain, with room for the rare upload that carried none.
inline constexpr std::size_t kBackupAnswerLimit = 64 * 1024 * 1024;

// The signed home-server API: built once per client handle, immutable, shared by every task.
// Every signed request of the client goes through `request`.
class Api {
  public:
    Api(std::string base, std::string device_id, Http client, wexa_proto::DeviceKey key);

    const std::string& base() const noexcept { return base_; }
    const std::string& device_id() const noexcept { return device_id_; }
    const Http& client() const noexcept { return client_; }
    const wexa_proto::DeviceKey& key() const noexcept { return key_; }

    // A request record (or a free JSON value) as compact JSON bytes.
    template <class R>
    static wexa_base::Bytes enc(const R& record) {
        return wexa_base::to_bytes(wexa_base::json::write(record));
    }

    // Signs the request anew and sends it to the base followed by `path` (which starts with "/" and
    // carries any query); the answer comes back undecoded. A transport failure is Error::Network.
    // A successful answer over `limit` bytes is "answer too large".
    Result<Response> request(std::string_view method, std::string_view path,
                             std::optional<wexa_base::ByteView> body = std::nullopt,
                             std::size_t limit = kJsonAnswerLimit) const;

    template <class T>
    Result<T> call(std::string_view method, std::string_view path,
                   std::optional<wexa_base::ByteView> body = std::nullopt,
                   std::size_t limit = kJsonAnswerLimit) const {
        WEXA_TRY(Response r, request(method, path, body, limit));
        return decode<T>(r);
    }
    template <class T>
    Result<T> signed_get(std::string_view path, std::size_t limit = kJsonAnswerLimit) const {
        return call<T>("GET", path, std::nullopt, limit);
    }
    // An unsigned GET of the base followed by `path` on the same client; a transport failure is
    // Error::Network.
    Result<Response> public_request(std::string_view path, std::size_t limit = kJsonAnswerLimit) const;
    template <class T>
    Result<T> public_get(std::string_view path, std::size_t limit = kJsonAnswerLimit) const {
        WEXA_TRY(Response r, public_request(path, limit));
        return decode<T>(r);
    }

    // The generic signed request: the four signature headers, then `extra` of this request's nonce in
    // its order, then "content-type" "application/octet-stream" only with a non-empty body.
    using ExtraHeaders = std::function<std::vector<Header>(std::string_view nonce)>;
    Result<Response> raw(std::string_view method, std::string_view path, wexa_base::ByteView body,
                         const ExtraHeaders& extra, std::size_t limit = kJsonAnswerLimit) const;

    // The operations. None retries; callers decide.
    Result<wexa_proto::Sent> send(const std::vector<std::string>& to, wexa_base::ByteView message,
                                  const std::optional<wexa_proto::CommitSeq>& commit = std::nullopt) const;
    Result<std::vector<wexa_proto::DeviceRecord>> devices(std::string_view account) const;
    Result<wexa_proto::Uploaded> upload_keys(const wexa_proto::UploadKeys& keys) const;
    // POST with a registration, DELETE without; any 2xx is success and its body is not read.
    Status push_register(const std::optional<wexa_proto::PushRegister>& registration) const;
    Result<wexa_proto::CallToken> call_token(std::string_view room, std::string_view identity,
                                             bool start) const;
    // The blob's new expiry (Unix seconds) as the server states it.
    Result<std::uint64_t> blob_expire(std::string_view blob_id, std::uint64_t at) const;
    Result<wexa_proto::DeviceRecord> enroll(const wexa_proto::SignedAttestation& attestation) const;
    // The account's backup on "/v1/backup": stored (any 2xx), fetched (none on 404) and deleted (404
    // counts as deleted) under the recovery signing key's seed.
    Status backup_put(wexa_base::ByteView blob, std::string_view key, std::string_view sig,
                      std::optional<std::string_view> prev_sig) const;
    Result<std::optional<wexa_base::Bytes>> backup_get() const;
    Status backup_delete(wexa_base::ByteView recovery_seed, std::string_view account) const;

    // The blob store (blobs.cpp). None retries.
    Result<Created> blob_create(std::uint64_t size, std::optional<std::uint64_t> ttl) const;
    // The bytes the server holds after the put; a 409 is Error::Conflict from the status alone.
    Result<std::uint64_t> blob_put(std::string_view blob_id, std::uint64_t offset,
                                   wexa_base::ByteView chunk) const;
    Result<std::uint64_t> blob_status(std::string_view blob_id) const;
    // The blob's expiry (Unix seconds).
    Result<std::uint64_t> blob_complete(std::string_view blob_id, std::string_view digest) const;
    // Any 2xx is done; 404 is Error::NotFound.
    Status blob_delete(std::string_view blob_id) const;
    // The encrypted file at `path` (its first `size` bytes) as a fresh blob, each step with its own
    // retries; (blob id, expiry).
    Result<std::pair<std::string, std::uint64_t>> upload_blob(const std::filesystem::path& path,
                                                              std::string_view digest,
                                                              const Progress& progress, std::uint64_t size,
                                                              std::optional<std::uint64_t> ttl,
                                                              const attachments::Sleeper& sleep = {}) const;

  private:
    std::string base_;
    std::string device_id_;
    Http client_;
    wexa_proto::DeviceKey key_;
};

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

// A key-transparency witness: key id and the base64 of its Ed25519 public key.
struct Witness {
    std::string kid;
    std::string key;
    bool operator==(const Witness&) const = default;
};

using Homes = std::map<std::string, std::string>;  // home name to base URL
using Pins = std::map<std::string, wexa_proto::HomeKeys>;
using Attesters = std::map<std::string, std::vector<std::string>>;

// The deployment's built-in tables (config/endpoints.json); tests assemble records from their own.
struct Tables {
    std::string api;  // the default API base, no trailing slash
    Pins pins;
    Attesters attesters;
    std::vector<Witness> witnesses;
    std::string support;  // the address the key-transparency warnings tell the user to contact
    // The witnesses a build for a local home trusts for that home's API base alone; none by default.
    std::string local_api;
    std::vector<Witness> local_witnesses;
};
const Tables& builtin_tables();
// Witnesses written as "kid:key" pieces separated by white space, as the build takes them; a piece
// without a colon is left out.
std::vector<Witness> witnesses_from_text(std::string_view text);

inline constexpr std::uint64_t kWitnessQuorum = 1;
inline constexpr std::uint64_t kKtStartTime = 1794200705;  // 2026-11-09 05:05:05 UTC

struct Endpoints {
    std::string api;
    std::vector<Witness> witnesses;
    Homes homes;
    Pins pins;
    Attesters attesters;
    std::uint64_t witness_quorum = kWitnessQuorum;
    std::uint64_t kt_start = kKtStartTime;
    std::string support;

    // The default API base and all built-in anchors, no home overrides.
    static Endpoints defaults();
    // From an API base override (none or empty: the tables' default) and home overrides; the
    // anchors of every overridden home are dropped, and witnesses exist only for the default base.
    static Endpoints assemble(std::optional<std::string> api, Homes homes,
                              const Tables& tables = builtin_tables());

    // The home's override exactly as stored, else "https://" and the home.
    std::string home_base(std::string_view home) const;
    // home_base for a home that may become part of a URL; "{} is not a home domain" otherwise.
    Result<std::string> home_url(std::string_view home) const;
    // The home's attesters when it has a non-empty list, else its home_base alone; never empty.
    std::vector<std::string> attester_bases(std::string_view home) const;

    bool operator==(const Endpoints&) const = default;
};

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
