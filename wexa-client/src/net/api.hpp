// The signed home-server API a client holds and the endpoint tables it was built from, with the answer
// type and its decoding; the HTTP transport, URLs, drops and the sign-in calls are in net.hpp.
#pragma once

#include <cstddef>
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
#include "wexa-proto/src/attestation.hpp"
#include "wexa-proto/src/commit_seq.hpp"
#include "wexa-proto/src/request.hpp"

namespace wexa_proto {
struct CallToken;
struct DeviceRecord;
struct PushRegister;
struct Sent;
struct UploadKeys;
struct Uploaded;
}  // namespace wexa_proto

namespace wexa_client::net {

struct Created;

struct Header {
    std::string name;
    std::string value;
};

// Caps on a successful answer's body; past its cap a transfer is aborted and nothing of it is kept.
inline constexpr std::size_t kJsonAnswerLimit = 4 * 1024 * 1024;
// An inbox batch carries many blobs, each up to the home's request size.
inline constexpr std::size_t kInboxAnswerLimit = 64 * 1024 * 1024;
inline constexpr std::string_view kAnswerTooLarge = "answer too large";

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

class HttpClient;
using Http = std::shared_ptr<const HttpClient>;

// The detail text of a failed answer: its JSON "error" member, a string as it is, any other value
// as compact JSON; empty when the body is not a JSON object with that key.
std::string error_detail(const Response& r);
// The client error of a non-2xx answer.
Error status_error(const Response& r);

inline constexpr std::string_view kTooLargeToDecode = "too large to decode";

// An answer within the cap can still grow many times over as a value tree: running out of memory on
// it fails this answer (with kTooLargeToDecode), not the process. Every reader of an answer's body
// runs inside this.
template <class Read>
auto within_memory(Read&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const std::bad_alloc&) {
        return wexa_base::fail(std::string(kTooLargeToDecode));
    }
}

// Every JSON answer of the home server, signed or not, becomes a record or a client error here.
template <class T>
Result<T> decode(const Response& r) {
    if (r.status < 200 || r.status > 299) return fail(status_error(r));
    if (r.too_large) return fail(Error::Protocol{std::string(kAnswerTooLarge)});
    if (r.body_error) return fail(Error::Protocol{"bad response: " + *r.body_error});
    auto v = within_memory([&] { return wexa_base::json::read<T>(wexa_base::as_text(r.body)); });
    if (!v)
        return fail(Error::Protocol{v.error() == kTooLargeToDecode
                                        ? "bad response: too large to decode"
                                        : "bad response: error decoding response body"});
    return std::move(v).value();
}

// Transfer progress: bytes done, bytes in all.
using Progress = std::function<void(std::uint64_t, std::uint64_t)>;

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

}  // namespace wexa_client::net
