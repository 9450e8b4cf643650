// wexa-home: the home, its attester and key document, and the API server in one small HTTP server
// on loopback, for tests and local runs. It checks what a real server checks (request signatures,
// enrolment, commit order, sealed capabilities) and can be scripted to fail.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "home/src/config.hpp"
#include "home/src/faults.hpp"
#include "wexa-base/src/result.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-proto/src/attestation.hpp"

namespace wexa_home {

struct KtFaults;

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: an ephemeral port
    // Every long poll and idle keep-alive connection holds one of these threads.
    unsigned threads = 128;
    unsigned keep_alive_s = 2;
    // Time of TTLs, key-package lifetimes, attestations and the signature window; also the long-poll
    // wait. Null: the process clock.
    wexa_base::rt::Clock* clock = nullptr;
};

struct LoggedRequest {
    std::string route;  // "POST /v1/send", "GET /v1/keys/{account}"; empty when no route matched
    std::string method;
    std::string target;                               // raw request target, query included
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    int status = 0;  // 0: the connection was closed without an answer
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

    int port() const;
    std::string base_url() const;  // "http://127.0.0.1:PORT"
    const Config& config() const;

    // Fault scripts, keyed by route ("POST /v1/send"); a later one for a route replaces the earlier.
    void set_fault(const std::string& route, Fault fault);
    void clear_faults();

    std::vector<LoggedRequest> requests() const;
    void clear_requests();
    std::uint64_t accepted_connections() const;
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

    // The key-transparency log's witnesses as (key id, base64 key), for the clients' endpoints, and its
    // fault switches.
    std::vector<std::pair<std::string, std::string>> witnesses() const;
    void set_kt_faults(const KtFaults& faults);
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
