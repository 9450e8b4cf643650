// wexa-home: the home, its attester and key document, and the API server in one small HTTP server
// on loopback, for tests and local runs. It checks what a real server checks (request signatures,
// enrolment, commit order, sealed capabilities) and can be scripted to fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "home/src/config.hpp"
#include "home/src/faults.hpp"
#include "wexa-base/src/result.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-proto/src/attestation.hpp"

namespace wexa_home {

// By default the log keeps this much of each body, and the latest requests within kLogBytes.
inline constexpr std::size_t kLoggedBodyBytes = 4096;
inline constexpr std::size_t kLogBytes = 16U << 20;

struct KtFaults;

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: an ephemeral port
    // Every long poll and idle keep-alive connection holds one of these threads.
    // Threads serve requests whose headers have arrived; waiting connections hold none.
    unsigned threads = 128;
    unsigned keep_alive_s = 2;
    // A request's header block must arrive within `header_timeout` of its first byte, a body be read
    // and an answer written within `body_timeout`; past them the connection is closed.
    std::chrono::milliseconds header_timeout{10'000};
    std::chrono::milliseconds body_timeout{60'000};
    // A body whose next bytes do not come within `body_gap` is dropped; at most
    // `bodies_per_address` requests from one address read a body at once, the others are refused.
    std::chrono::milliseconds body_gap{5'000};
    std::size_t bodies_per_address = 16;
    // Open connections; a newcomer past it closes the one waiting longest for a request.
    std::size_t max_connections = 1024;
    // Drops need no sign-in: one may hold the largest sealed drop (263 287 bytes), all of them
    // four link bundles of 64 such drops.
    std::size_t max_drop_bytes = 384U << 10;
    std::size_t max_drops_bytes = 4 * 64 * (384U << 10);
    // The request log: how much of each body it keeps, and its bytes in all. Tests that read whole
    // bodies of a short run raise them.
    std::size_t log_body_bytes = kLoggedBodyBytes;
    std::size_t log_bytes = kLogBytes;
    // Time of TTLs, key-package lifetimes, attestations and the signature window; also the long-poll
    // wait. Null: the process clock.
    wexa_base::rt::Clock* clock = nullptr;
};

struct LoggedRequest {
    std::string route;  // "POST /v1/send", "GET /v1/keys/{account}"; empty when no route matched
    std::string method;
    std::string target;                               // raw request target, query included
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;  // the first Options::log_body_bytes of the body, the whole of a short one
    std::size_t body_size = 0;
    std::string body_sha256;      // lower-case hex, of the whole body
    int status = 0;               // 0: the connection was closed without an answer
    std::size_t answer_size = 0;  // of the answer's body as the handler made it
};

struct PushRegistration {
    std::string provider;
    std::string target;
};

class Server {
  public:
    // Binds, starts serving and returns once the server accepts connections.
    static wexa_base::Result<std::unique_ptr<Server>> start(Config config, Options options = {});
    ~Server();  // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Stops accepting, wakes every long poll and fault delay, and joins the threads.
    void stop();

    // Serves raw request bytes from memory as one connection would and returns the raw answer; for
    // fuzzing the request handling without sockets.
    std::string serve_raw(std::string_view bytes);

    int port() const;
    std::string base_url() const;  // "http://127.0.0.1:PORT"
    const Config& config() const;

    // Fault scripts, keyed by route ("POST /v1/send"); a later one for a route replaces the earlier.
    void set_fault(const std::string& route, Fault fault);
    void clear_faults();
    // Requests that name `device_id` as their signer are closed unanswered while it is on, as for a
    // device cut off from the network; the others are served.
    void set_offline(const std::string& device_id, bool on);
    // The device's next inbox listing that holds more than `oldest` items leaves its oldest `oldest`
    // out: they stay queued and come in a later listing, after the ones behind them.
    void deliver_late(const std::string& device_id, std::size_t oldest);
    // Requests of a held route wait, before anything is answered, until it is released or the server
    // stops; `held` counts those waiting now.
    void hold(const std::string& route);
    void release(const std::string& route);
    std::size_t held(const std::string& route) const;
    // Whether `count` requests of the route are held within `bound`.
    bool wait_held(const std::string& route, std::size_t count, std::chrono::milliseconds bound) const;

    // The latest requests (at most 10 000, within Options::log_bytes), oldest first.
    std::vector<LoggedRequest> requests() const;
    void clear_requests();
    std::uint64_t accepted_connections() const;
    std::size_t open_connections() const;
    std::size_t waiting_polls() const;

    // Re-attests an enrolled device with a new MLS key (base64): the device listing and claims then
    // carry the new envelope. Returns the envelope's JSON text.
    wexa_base::Result<std::string> reattest(const std::string& device_id, const std::string& mls_key_b64);

    // Replaces the "avatar" value that "/api/v1/me" answers for a user; "{base}" in any string
    // becomes the server's base URL as the client reached it.
    void set_avatar(const std::string& user, std::string avatar_json);
    void add_picture(Picture picture);
    // Attestations issued from now on are altered by `change` before they are signed (null: none).
    void tamper_attestations(std::function<void(wexa_proto::Attestation&)> change);

    // A stored drop's bytes (expired or not), and replacing them in place; false when there is none.
    std::optional<wexa_base::Bytes> stored_drop(const std::string& id) const;
    bool replace_drop(const std::string& id, wexa_base::Bytes bytes);
    // The blob store's fault switches, a stored blob's bytes (finished or not), and replacing them in
    // place (its length, digest and expiry stay).
    void set_blob_faults(const BlobFaults& faults);
    std::optional<wexa_base::Bytes> stored_blob(const std::string& id) const;
    bool replace_blob(const std::string& id, wexa_base::Bytes bytes);
    // The account's stored backup blob, and replacing it (its recovery key stays); for tests of
    // changed or foreign blobs.
    std::optional<wexa_base::Bytes> backup_of(const std::string& account) const;
    void set_backup(const std::string& account, wexa_base::Bytes blob);
    // The key-transparency log's witnesses as (key id, base64 key), for the clients' endpoints, and its
    // fault switches.
    std::vector<std::pair<std::string, std::string>> witnesses() const;
    void set_kt_faults(const KtFaults& faults);
    // The GIF media route's fault switches.
    void set_gif_faults(const GifFaults& faults);
    // The media path ("/v1/gifs/media/...") a rendition of the catalogue is served under.
    static std::string gif_media_path(const GifEntry& entry, std::string_view kind, const GifFile& file);
    // From `rotation.from` on, the key document also lists `rotation.key` and every attestation is
    // signed with it; replaces an earlier rotation.
    void rotate_key(KeyRotation rotation);
    // Attests and enrols a device of `user` that no client holds, as a home adding a device behind the
    // user's back would; returns the envelope's JSON text.
    wexa_base::Result<std::string> enrol_unclaimed(const std::string& user, const std::string& device);

    std::optional<PushRegistration> push_registration(const std::string& device_id) const;
    std::size_t stored_key_packages(const std::string& device_id) const;

    struct Impl;

  private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace wexa_home
