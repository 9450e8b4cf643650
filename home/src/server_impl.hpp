// The home server's state and request handlers, shared by server.cpp (start-up, routing, the test
// hooks) and the handler families beside it (server_accounts.cpp, server_devices.cpp, server_delivery.cpp,
// server_storage.cpp).
#pragma once

#include "home/src/server.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>
#include "home/src/blobs.hpp"
#include "home/src/codec.hpp"
#include "home/src/gifs.hpp"
#include "home/src/http.hpp"
#include "home/src/kt_log.hpp"
#include "home/src/listener.hpp"
#include "home/src/store.hpp"
#include "wexa-base/src/ascii.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-proto/src/accounts.hpp"
#include "wexa-proto/src/identity.hpp"
#include "wexa-proto/src/statements.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_home {
namespace serving {

using nlohmann::json;
using nlohmann::ordered_json;
using wexa_base::Bytes;

constexpr std::uint64_t kMaxPollS = 60;
constexpr std::uint64_t kMaxDropTtlS = 7ULL * 86400;
constexpr std::size_t kMaxBody = 64U << 20;
constexpr std::size_t kMaxLog = 10'000;  // a long local run keeps only the latest requests

inline http::Limits limits_of(const Options& o) {
    http::Limits l;
    l.max_body = kMaxBody;
    l.keep_alive = std::chrono::seconds(o.keep_alive_s);
    l.header_time = o.header_timeout;
    l.body_time = o.body_timeout;
    l.body_gap = o.body_gap;
    l.bodies_per_address = o.bodies_per_address;
    l.max_connections = o.max_connections;
    l.threads = o.threads;
    return l;
}

inline std::size_t logged_size(const LoggedRequest& r) {
    std::size_t n = sizeof r + r.route.size() + r.method.size() + r.target.size() + r.body.size();
    for (const auto& [k, v] : r.headers) n += k.size() + v.size() + 64;
    return n;
}

inline std::string dump(const ordered_json& j) {
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

using wexa_base::ascii::is_lower_hex;

using http::parse_decimal;

inline std::optional<std::string> text(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

inline bool b64_of(const std::string& s, std::size_t len) {
    auto b = codec::unb64(s);
    return b && b->size() == len;
}

template <class T>
http::Reply answer(int status, const T& record) {
    return http::json_reply(status, wexa_proto::write_json(record));
}

struct Ctx {
    const httplib::Request& req;
    std::map<std::string, std::string> params;  // path parameters, percent-decoded
    std::map<std::string, std::string> query;
    std::string device;  // the verified device of a signed request
};

// The strict reader of the wire records; a body that does not read is a bad request.
template <class T>
Answer<T> record(const Ctx& c) {
    auto r = wexa_proto::read_json<T>(c.req.body);
    if (!r) return refuse(400, "bad request: " + r.error());
    return std::move(*r);
}

}  // namespace serving
using namespace serving;

struct Server::Impl {
    Config config;
    Options options;
    wexa_base::rt::Clock* clock;
    wexa_base::rt::SystemClock real_clock;  // fault delays race the client's own timers
    wexa_base::rt::CancelToken stopping;
    std::unique_ptr<Db> db;  // none: kept in memory
    int data_lock = -1;      // the data folder's lock, held while serving
    Store store;
    BlobStore blobs;
    http::Listener http;
    std::thread thread;
    int port = 0;
    wexa_proto::HomeKeys published;

    mutable std::mutex mu;  // faults, log, avatars, pictures
    std::map<std::string, Fault> faults;
    std::set<std::string> offline;  // signing devices whose requests are closed
    bool is_offline(const httplib::Request& req) const;
    std::map<std::string, std::size_t> late;  // devices whose next listing holds back its oldest items
    // Held routes with the number of requests waiting on each.
    mutable std::mutex hold_mu;
    std::condition_variable hold_cv;
    std::map<std::string, std::size_t> holds;
    bool holding_ends = false;
    void wait_while_held(const std::string& route);
    std::deque<LoggedRequest> log;
    std::size_t log_bytes = 0;
    std::map<std::string, std::string> avatars;
    std::map<std::string, Picture> pictures;
    std::function<void(wexa_proto::Attestation&)> tamper;
    std::optional<KeyRotation> rotation;
    GifService gifs;

    // One backup per account: the blob and the recovery key (base64) it was stored under.
    struct Backup {
        Bytes blob;
        std::string key;
    };
    mutable std::mutex backup_mu;
    std::map<std::string, Backup> backups;
    // Commits the account's backup, or its removal (none); under backup_mu.
    Answer<void> keep_backup(const std::string& account, const std::optional<Backup>& backup);

    using Handler = Answer<http::Reply> (Impl::*)(Ctx&);
    struct Route {
        std::string method;
        std::string pattern;
        std::vector<std::string> segments;
        enum Auth { None, Signed, Enrol } auth;
        Handler handler;
    };
    std::vector<Route> routes;

    Impl(Config c, Options o);
    ~Impl();
    // Opens the data folder and takes what it holds; nothing to do for a home in memory.
    wexa_base::Result<void> open_storage();

    // ---- the GIF service
    Answer<http::Reply> gif_config(Ctx&) { return gifs.config(); }
    Answer<http::Reply> gif_trending(Ctx& c) { return gifs.trending(c.query); }
    Answer<http::Reply> gif_search(Ctx& c) { return gifs.search(c.query); }
    Answer<http::Reply> gif_media(Ctx& c) { return gifs.media(c.params["name"]); }

    // ---- the backup
    static std::optional<std::string> one_header(const httplib::Request& req, const char* name);

    static bool signed_by(std::string_view key_b64, const Bytes& message,
                          const std::optional<std::string>& sig);

    Answer<http::Reply> backup_put(Ctx& c);

    Answer<http::Reply> backup_get(Ctx& c);

    Answer<http::Reply> backup_delete(Ctx& c);

    // ---- the key-transparency log
    Answer<http::Reply> kt_cosigned(Ctx&) { return store.kt().cosigned(now()); }
    Answer<http::Reply> kt_consistency(Ctx& c) { return store.kt().consistency(c.query); }
    Answer<http::Reply> kt_inclusion(Ctx& c) { return store.kt().inclusion(c.query); }
    Answer<http::Reply> kt_index(Ctx& c) { return store.kt().index(c.query); }
    Answer<http::Reply> kt_leaves(Ctx& c) { return store.kt().leaves(c.query); }

    void add(std::string method, std::string pattern, Route::Auth auth, Handler h);

    std::uint64_t now() const { return clock->now_s(); }

    // The rotated-in key once its moment has come.
    std::optional<SigningKey> rotated() const;
    SigningKey signer() const { return rotated().value_or(config.keys.front()); }
    wexa_proto::HomeKeys published_now() const;

    // ---- plumbing

    void serve(const httplib::Request& req, httplib::Response& res);

    // The whole length declared, part of the body sent: then the connection closes, at once or after
    // a stall that lasts until the server stops (or the answer's write time is up).
    void partial_body(http::Reply reply);

    // The body in chunks of at most 64 KiB, with no length declared, then the connection closes.
    static void chunked_body(const http::Reply& reply);

    http::Reply route_and_handle(const httplib::Request& req, LoggedRequest& entry);

    http::Reply handle_route(const Route& r, Ctx& ctx, std::string_view raw_query);

    std::optional<Fault> take_fault(const std::string& route);

    // Checks the four signature headers; `key` is the enrolment's attested key, else the device's.
    Answer<std::string> authenticate(const httplib::Request& req, const std::optional<Bytes>& key);

    const Account* bearer(const httplib::Request& req);

    std::string base_of(const httplib::Request& req) const;

    // The account text of a path, or nothing when it is not one of this home's accounts.
    const Account* local_account(const std::string& account) const;

    wexa_proto::SignedAttestation make_envelope(wexa_proto::Attestation a, std::uint64_t issued) const;

    // ---- the home and its attester

    Answer<http::Reply> login(Ctx& c);

    Answer<http::Reply> me(Ctx& c);

    Answer<http::Reply> picture(Ctx& c);

    // ---- the update tree, served unsigned from the config's directory

    // A name that stays inside its folder: letters, digits, ".", "-", "_" and "+", not led by a dot.
    static bool plain_name(const std::string& n);

    std::optional<std::string> update_bytes(const std::string& folder, const std::string& name) const;

    Answer<http::Reply> update_feed(Ctx& c);

    Answer<http::Reply> update_file(Ctx& c);

    Answer<http::Reply> attest(Ctx& c);

    Answer<http::Reply> home_keys(Ctx&) { return answer(200, published_now()); }

    // ---- devices

    Answer<http::Reply> enrol(Ctx& c);

    Answer<http::Reply> remove_self(Ctx& c);

    Answer<http::Reply> devices(Ctx& c);

    // ---- key packages

    Answer<http::Reply> upload_keys(Ctx& c);

    Answer<http::Reply> claim(Ctx& c);

    // ---- delivery

    Answer<http::Reply> send(Ctx& c);

    Answer<http::Reply> sealed_caps(Ctx& c);

    Answer<http::Reply> sealed_send(Ctx& c);

    Answer<http::Reply> inbox(Ctx& c);

    Answer<http::Reply> ack(Ctx& c);

    // ---- push, calls

    Answer<http::Reply> push_register(Ctx& c);

    Answer<http::Reply> push_unregister(Ctx& c);

    // A stored blob takes the new expiry (at most 30 days ahead); for an id the store never held,
    // the time asked for is confirmed as it was asked.
    Answer<http::Reply> blob_expire(Ctx& c);

    static std::string account_of(const std::string& device) { return device.substr(0, device.find('/')); }

    Answer<http::Reply> blob_create(Ctx& c) { return blobs.create(account_of(c.device), c.req.body, now()); }
    Answer<http::Reply> blob_put(Ctx& c);
    Answer<http::Reply> blob_status(Ctx& c);
    Answer<http::Reply> blob_complete(Ctx& c);
    Answer<http::Reply> blob_delete(Ctx& c);
    Answer<http::Reply> blob_get(Ctx& c);

    Answer<http::Reply> call_token(Ctx& c);

    // ---- drops

    static bool valid_drop_id(const std::string& id);

    Answer<http::Reply> drop_put(Ctx& c);

    Answer<http::Reply> drop_get(Ctx& c);
};

}  // namespace wexa_home
