#include "home/src/server.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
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
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using wexa_base::Bytes;

constexpr std::uint64_t kMaxPollS = 60;
constexpr std::uint64_t kMaxDropTtlS = 7ULL * 86400;
constexpr std::size_t kMaxBody = 64U << 20;
constexpr std::size_t kMaxLog = 10'000;  // a long local run keeps only the latest requests

http::Limits limits_of(const Options& o) {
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

std::size_t logged_size(const LoggedRequest& r) {
    std::size_t n = sizeof r + r.route.size() + r.method.size() + r.target.size() + r.body.size();
    for (const auto& [k, v] : r.headers) n += k.size() + v.size() + 64;
    return n;
}

std::string dump(const ordered_json& j) {
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

using wexa_base::ascii::is_lower_hex;

using http::parse_decimal;

std::optional<std::string> text(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool b64_of(const std::string& s, std::size_t len) {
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

}  // namespace

struct Server::Impl {
    Config config;
    Options options;
    wexa_base::rt::Clock* clock;
    wexa_base::rt::SystemClock real_clock;  // fault delays race the client's own timers
    wexa_base::rt::CancelToken stopping;
    Store store;
    BlobStore blobs;
    http::Listener http;
    std::thread thread;
    int port = 0;
    wexa_proto::HomeKeys published;

    mutable std::mutex mu;  // faults, log, avatars, pictures
    std::map<std::string, Fault> faults;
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

    using Handler = Answer<http::Reply> (Impl::*)(Ctx&);
    struct Route {
        std::string method;
        std::string pattern;
        std::vector<std::string> segments;
        enum Auth { None, Signed, Enrol } auth;
        Handler handler;
    };
    std::vector<Route> routes;

    Impl(Config c, Options o)
        : config(std::move(c)),
          options(o),
          clock(o.clock ? o.clock : &wexa_base::rt::process_clock()),
          store(config, {o.max_drop_bytes, o.max_drops_bytes}),
          http(limits_of(o),
               [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); }),
          gifs(config.gifs) {
        published.home = config.home;
        for (const auto& k : config.keys)
            published.keys.push_back({k.kid, codec::b64(codec::public_key(k.seed))});
        for (const auto& p : config.pictures) pictures[p.name] = p;
        for (const auto& f : config.faults) faults[f.route] = f.fault;
        rotation = config.rotation;
        add("POST", "/api/v1/user/login", Route::None, &Impl::login);
        add("GET", "/api/v1/me", Route::None, &Impl::me);
        add("GET", "/pictures/{name}", Route::None, &Impl::picture);
        add("GET", "/updates/{channel}/latest.json", Route::None, &Impl::update_feed);
        add("GET", "/updates/files/{name}", Route::None, &Impl::update_file);
        add("POST", "/api/wexa/attest", Route::None, &Impl::attest);
        add("GET", "/.well-known/wexa-home.json", Route::None, &Impl::home_keys);
        add("POST", "/v1/devices", Route::Enrol, &Impl::enrol);
        add("DELETE", "/v1/devices/self", Route::Signed, &Impl::remove_self);
        add("GET", "/v1/accounts/{account}/devices", Route::Signed, &Impl::devices);
        add("POST", "/v1/keys", Route::Signed, &Impl::upload_keys);
        add("GET", "/v1/keys/{account}", Route::Signed, &Impl::claim);
        add("POST", "/v1/send", Route::Signed, &Impl::send);
        add("POST", "/v1/sealed/caps", Route::Signed, &Impl::sealed_caps);
        add("POST", "/v1/sealed/send", Route::None, &Impl::sealed_send);
        add("GET", "/v1/inbox", Route::Signed, &Impl::inbox);
        add("POST", "/v1/inbox/ack", Route::Signed, &Impl::ack);
        add("POST", "/v1/push/register", Route::Signed, &Impl::push_register);
        add("DELETE", "/v1/push/register", Route::Signed, &Impl::push_unregister);
        add("POST", "/v1/calls/token", Route::Signed, &Impl::call_token);
        add("POST", "/v1/blobs/{id}/expire", Route::Signed, &Impl::blob_expire);
        add("POST", "/v1/blobs", Route::Signed, &Impl::blob_create);
        add("PUT", "/v1/blobs/{id}", Route::Signed, &Impl::blob_put);
        add("GET", "/v1/blobs/{id}/status", Route::Signed, &Impl::blob_status);
        add("POST", "/v1/blobs/{id}/complete", Route::Signed, &Impl::blob_complete);
        add("DELETE", "/v1/blobs/{id}", Route::Signed, &Impl::blob_delete);
        add("GET", "/v1/blobs/{id}", Route::None, &Impl::blob_get);
        add("PUT", "/v1/drops/{id}", Route::None, &Impl::drop_put);
        add("GET", "/v1/drops/{id}", Route::None, &Impl::drop_get);
        add("GET", "/v1/kt/cosigned", Route::None, &Impl::kt_cosigned);
        add("GET", "/v1/kt/proof/consistency", Route::None, &Impl::kt_consistency);
        add("GET", "/v1/kt/proof/inclusion", Route::None, &Impl::kt_inclusion);
        add("GET", "/v1/kt/index", Route::Signed, &Impl::kt_index);
        add("GET", "/v1/kt/leaves", Route::Signed, &Impl::kt_leaves);
        add("PUT", "/v1/backup", Route::Signed, &Impl::backup_put);
        add("GET", "/v1/backup", Route::Signed, &Impl::backup_get);
        add("DELETE", "/v1/backup", Route::Signed, &Impl::backup_delete);
        add("GET", "/v1/gifs/config", Route::Signed, &Impl::gif_config);
        add("GET", "/v1/gifs/trending", Route::Signed, &Impl::gif_trending);
        add("GET", "/v1/gifs/search", Route::Signed, &Impl::gif_search);
        add("GET", "/v1/gifs/media/{name}", Route::None, &Impl::gif_media);
    }

    // ---- the GIF service
    Answer<http::Reply> gif_config(Ctx&) { return gifs.config(); }
    Answer<http::Reply> gif_trending(Ctx& c) { return gifs.trending(c.query); }
    Answer<http::Reply> gif_search(Ctx& c) { return gifs.search(c.query); }
    Answer<http::Reply> gif_media(Ctx& c) { return gifs.media(c.params["name"]); }

    // ---- the backup
    static std::optional<std::string> one_header(const httplib::Request& req, const char* name) {
        if (req.get_header_value_count(name) != 1) return std::nullopt;
        return req.get_header_value(name);
    }

    static bool signed_by(std::string_view key_b64, const Bytes& message,
                          const std::optional<std::string>& sig) {
        auto key = codec::unb64(key_b64);
        auto s = sig ? codec::unb64(*sig) : std::nullopt;
        return key && s && key->size() == 32 && wexa_crypto::ed25519::verify(*key, message, *s);
    }

    Answer<http::Reply> backup_put(Ctx& c) {
        const std::string account = wexa_proto::account_or_empty(c.device);
        auto key = one_header(c.req, "x-wexa-recovery-key");
        if (!key || !b64_of(*key, 32)) return refuse(400, "x-wexa-recovery-key is required");
        Bytes blob = wexa_base::to_bytes(c.req.body);
        if (!signed_by(*key, wexa_proto::backup_put_message(account, blob),
                       one_header(c.req, "x-wexa-recovery-sig")))
            return refuse(401, "bad recovery signature");
        std::lock_guard l(backup_mu);
        auto it = backups.find(account);
        if (it != backups.end() && it->second.key != *key &&
            !signed_by(it->second.key, wexa_proto::backup_rotate_message(account, wexa_base::as_bytes(*key)),
                       one_header(c.req, "x-wexa-recovery-prev-sig")))
            return refuse(409, "a backup made with another recovery key exists");
        backups[account] = Backup{std::move(blob), *key};
        return http::json_reply(200, "{}");
    }

    Answer<http::Reply> backup_get(Ctx& c) {
        std::lock_guard l(backup_mu);
        auto it = backups.find(wexa_proto::account_or_empty(c.device));
        if (it == backups.end()) return refuse(404, "no backup");
        return http::Reply{200, wexa_base::to_string(it->second.blob), "application/octet-stream"};
    }

    Answer<http::Reply> backup_delete(Ctx& c) {
        const std::string account = wexa_proto::account_or_empty(c.device);
        std::lock_guard l(backup_mu);
        auto it = backups.find(account);
        if (it == backups.end()) return refuse(404, "no backup");
        const std::string nonce = c.req.get_header_value("x-wexa-nonce");
        if (!signed_by(it->second.key, wexa_proto::backup_delete_message(account, wexa_base::as_bytes(nonce)),
                       one_header(c.req, "x-wexa-recovery-sig")))
            return refuse(401, "bad recovery signature");
        backups.erase(it);
        return http::json_reply(200, "{}");
    }

    // ---- the key-transparency log
    Answer<http::Reply> kt_cosigned(Ctx&) { return store.kt().cosigned(now()); }
    Answer<http::Reply> kt_consistency(Ctx& c) { return store.kt().consistency(c.query); }
    Answer<http::Reply> kt_inclusion(Ctx& c) { return store.kt().inclusion(c.query); }
    Answer<http::Reply> kt_index(Ctx& c) { return store.kt().index(c.query); }
    Answer<http::Reply> kt_leaves(Ctx& c) { return store.kt().leaves(c.query); }

    void add(std::string method, std::string pattern, Route::Auth auth, Handler h) {
        Route r{std::move(method), pattern, http::split_path(pattern), auth, h};
        routes.push_back(std::move(r));
    }

    std::uint64_t now() const { return clock->now_s(); }

    // The rotated-in key once its moment has come.
    std::optional<SigningKey> rotated() const {
        std::lock_guard l(mu);
        if (rotation && now() >= rotation->from) return rotation->key;
        return std::nullopt;
    }
    SigningKey signer() const { return rotated().value_or(config.keys.front()); }
    wexa_proto::HomeKeys published_now() const {
        wexa_proto::HomeKeys keys = published;
        if (auto k = rotated()) keys.keys.push_back({k->kid, codec::b64(codec::public_key(k->seed))});
        return keys;
    }

    // ---- plumbing

    void serve(const httplib::Request& req, httplib::Response& res) {
        LoggedRequest entry{"",
                            req.method,
                            req.target,
                            {},
                            req.body.substr(0, options.log_body_bytes),
                            req.body.size(),
                            codec::sha256_hex(wexa_base::as_bytes(req.body)),
                            0};
        for (const auto& [k, v] : req.headers) entry.headers.emplace(http::lower(k), v);

        http::Reply reply = route_and_handle(req, entry);
        entry.status = reply.close ? 0 : reply.status;
        {
            // Logged before the client can see the answer, so a test reading the log finds it.
            std::lock_guard l(mu);
            log_bytes += logged_size(entry);
            log.push_back(std::move(entry));
            while (log.size() > kMaxLog || log_bytes > options.log_bytes) {
                log_bytes -= logged_size(log.front());
                log.pop_front();
            }
        }
        if (reply.close) {
            http::close_connection();
        } else if (reply.cut_after || reply.stall_after) {
            partial_body(std::move(reply));
        } else if (reply.chunked) {
            chunked_body(reply);
        } else {
            res.status = reply.status;
            for (const auto& [name, value] : reply.headers) res.set_header(name, value);
            res.set_content(reply.body, reply.content_type);
        }
    }

    // The whole length declared, part of the body sent: then the connection closes, at once or after
    // a stall that lasts until the server stops (or the answer's write time is up).
    void partial_body(http::Reply reply) {
        const bool stall = reply.stall_after.has_value();
        const std::size_t keep = std::min(reply.body.size(), stall ? *reply.stall_after : *reply.cut_after);
        http::send_raw(fmt::format("HTTP/1.1 {} OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: "
                                   "close\r\n\r\n",
                                   reply.status, reply.content_type,
                                   reply.declared.value_or(reply.body.size())) +
                       reply.body.substr(0, keep));
        if (stall) real_clock.sleep_ms(static_cast<std::uint64_t>(options.body_timeout.count()), stopping);
        http::close_connection();
    }

    // The body in chunks of at most 64 KiB, with no length declared, then the connection closes.
    static void chunked_body(const http::Reply& reply) {
        std::string out = fmt::format(
            "HTTP/1.1 {} OK\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
            reply.status, reply.content_type);
        constexpr std::size_t kChunk = 64U << 10;
        for (std::size_t at = 0; at < reply.body.size(); at += kChunk) {
            const std::size_t n = std::min(kChunk, reply.body.size() - at);
            out += fmt::format("{:x}\r\n", n);
            out.append(reply.body, at, n);
            out += "\r\n";
        }
        out += "0\r\n\r\n";
        http::send_raw(out);
        http::close_connection();
    }

    http::Reply route_and_handle(const httplib::Request& req, LoggedRequest& entry) {
        std::string_view target = req.target;
        std::string_view raw_path = target.substr(0, target.find('?'));
        std::string_view raw_query =
            raw_path.size() < target.size() ? target.substr(raw_path.size() + 1) : "";
        auto segments = http::decode_segments(raw_path);
        if (!segments) return http::error(400, "malformed path");

        const Route* route = nullptr;
        Ctx ctx{req, {}, {}, {}};
        for (const auto& r : routes) {
            if (r.method != req.method) continue;
            auto params = http::match(r.segments, *segments);
            if (!params) continue;
            route = &r;
            ctx.params = std::move(*params);
            break;
        }
        if (!route) return http::error(404, "no such route");
        entry.route = route->method + " " + route->pattern;

        auto f = take_fault(entry.route);
        if (f) {
            if (f->delay.count() > 0)
                real_clock.sleep_ms(static_cast<std::uint64_t>(f->delay.count()), stopping);
            if (f->close) return http::Reply{0, "", "", true};
            if (f->non_json)
                return {f->status.value_or(200), "<html><body>not json</body></html>", "text/html"};
            if (f->status) return {*f->status, f->body, "application/json"};
        }
        const std::optional<std::size_t> cut = f ? f->cut_after : std::nullopt;
        const std::optional<std::size_t> stall = f ? f->stall_after : std::nullopt;
        auto reply = handle_route(*route, ctx, raw_query);
        if (cut) reply.cut_after = cut;
        if (stall) reply.stall_after = stall;
        return reply;
    }

    http::Reply handle_route(const Route& r, Ctx& ctx, std::string_view raw_query) {
        const Route* route = &r;

        auto query = http::decode_query(raw_query);
        if (!query) return http::error(400, "malformed query");
        ctx.query = std::move(*query);

        if (route->auth == Route::Signed) {
            auto device = authenticate(ctx.req, std::nullopt);
            if (!device) return http::error(device.error().status, device.error().message);
            ctx.device = std::move(*device);
        }
        try {
            auto answer = (this->*(route->handler))(ctx);
            if (!answer) return http::error(answer.error().status, answer.error().message);
            return std::move(*answer);
        } catch (const std::exception& e) {
            wexa_base::log::warn("wexa_home::server", "server: {}: {}", route->method + " " + route->pattern,
                                 e.what());
            return http::error(500, "internal error");
        }
    }

    std::optional<Fault> take_fault(const std::string& route) {
        std::lock_guard l(mu);
        auto it = faults.find(route);
        if (it == faults.end()) return std::nullopt;
        if (it->second.skip > 0) {
            --it->second.skip;
            return std::nullopt;
        }
        Fault f = it->second;
        if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
        return f;
    }

    // Checks the four signature headers; `key` is the enrolment's attested key, else the device's.
    Answer<std::string> authenticate(const httplib::Request& req, const std::optional<Bytes>& key) {
        auto one = [&](const char* name) -> std::optional<std::string> {
            if (req.get_header_value_count(name) != 1) return std::nullopt;
            return req.get_header_value(name);
        };
        auto device = one("x-wexa-device");
        auto time_text = one("x-wexa-time");
        auto nonce = one("x-wexa-nonce");
        auto sig = one("x-wexa-sig");
        if (!device || !time_text || !nonce || !sig) return refuse(401, "missing request signature");
        auto time = parse_decimal(*time_text);
        if (!time) return refuse(401, "bad request time");
        std::uint64_t t = now();
        std::uint64_t skew = *time > t ? *time - t : t - *time;
        if (skew > Store::kSignatureWindowS) return refuse(401, "request time outside the allowed window");
        if (nonce->size() != 32 || !is_lower_hex(*nonce)) return refuse(401, "bad request nonce");
        std::optional<Bytes> auth_key = key ? key : store.auth_key(*device);
        if (!auth_key) return refuse(401, "device not enrolled");
        if (!codec::verify_request(*auth_key, *device, req.method, req.target, *time, *nonce,
                                   wexa_base::as_bytes(req.body), *sig))
            return refuse(401, "bad request signature");
        if (!store.use_nonce(*device, *nonce, t)) return refuse(401, "nonce already used");
        return *device;
    }

    const Account* bearer(const httplib::Request& req) {
        std::string h = req.get_header_value("Authorization");
        constexpr std::string_view prefix = "Bearer ";
        if (h.size() <= prefix.size() || h.compare(0, prefix.size(), prefix) != 0) return nullptr;
        return store.account_of_token(h.substr(prefix.size()));
    }

    std::string base_of(const httplib::Request& req) const {
        std::string host = req.get_header_value("Host");
        return host.empty() ? fmt::format("http://{}:{}", options.host, port) : "http://" + host;
    }

    // The account text of a path, or nothing when it is not one of this home's accounts.
    const Account* local_account(const std::string& account) const {
        auto at = account.find('@');
        if (at == std::string::npos || account.substr(at + 1) != config.home) return nullptr;
        return store.account(account.substr(0, at));
    }

    wexa_proto::SignedAttestation make_envelope(wexa_proto::Attestation a, std::uint64_t issued) const {
        a.v = 1;
        a.home = config.home;
        a.issued = issued;
        a.expires = issued + config.attestation_lifetime_s;
        std::string body = wexa_proto::write_json(a);
        const SigningKey key = signer();
        return {body, key.kid, codec::sign_attestation(key.seed, body)};
    }

    // ---- the home and its attester

    Answer<http::Reply> login(Ctx& c) {
        json body = json::parse(c.req.body, nullptr, false);
        auto user = body.is_object() ? text(body, "username") : std::nullopt;
        auto password = body.is_object() ? text(body, "password") : std::nullopt;
        if (!user || !password) return refuse(400, "username and password are required");
        const Account* acc = store.account(*user);
        auto token = store.login(*user, *password);
        if (!token || !acc) {
            // The home's error member is itself JSON text.
            return http::Reply{401, dump({{"error", dump({{"message", "Invalid credentials"}})}}),
                               "application/json"};
        }
        return http::json_reply(200, dump({{"data", {{"access_token", *token}, {"user_id", acc->user_id}}}}));
    }

    Answer<http::Reply> me(Ctx& c) {
        const Account* acc = bearer(c.req);
        if (!acc) return refuse(401, "invalid token");
        ordered_json data = {{"user_id", acc->user_id}, {"username", acc->user}};
        std::string base = base_of(c.req);
        std::optional<std::string> avatar_text;
        {
            std::lock_guard l(mu);
            if (auto it = avatars.find(acc->user); it != avatars.end()) avatar_text = it->second;
        }
        if (avatar_text) {
            std::string t = *avatar_text;
            for (std::size_t p; (p = t.find("{base}")) != std::string::npos;) t.replace(p, 6, base);
            data["avatar"] = ordered_json::parse(t, nullptr, false);
        } else if (acc->avatar) {
            data["avatar"] = base + "/pictures/" + *acc->avatar;
        }
        return http::json_reply(200, dump({{"data", data}}));
    }

    Answer<http::Reply> picture(Ctx& c) {
        std::lock_guard l(mu);
        auto it = pictures.find(c.params["name"]);
        if (it == pictures.end()) return refuse(404, "no such picture");
        return http::Reply{200, wexa_base::to_string(it->second.data), it->second.content_type};
    }

    // ---- the update tree, served unsigned from the config's directory

    // A name that stays inside its folder: letters, digits, ".", "-", "_" and "+", not led by a dot.
    static bool plain_name(const std::string& n) {
        if (n.empty() || n.size() > 128 || n[0] == '.') return false;
        return std::all_of(n.begin(), n.end(), [](char ch) {
            return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '_' ||
                   ch == '+';
        });
    }

    std::optional<std::string> update_bytes(const std::string& folder, const std::string& name) const {
        if (config.updates.empty() || !plain_name(folder) || !plain_name(name)) return std::nullopt;
        std::ifstream in(std::filesystem::path(config.updates) / folder / name, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    Answer<http::Reply> update_feed(Ctx& c) {
        if (c.params["channel"] == "files") return refuse(404, "no such channel");
        auto feed = update_bytes(c.params["channel"], "latest.json");
        if (!feed) return http::Reply{204, "", "application/json"};
        return http::Reply{200, std::move(*feed), "application/json"};
    }

    Answer<http::Reply> update_file(Ctx& c) {
        auto bytes = update_bytes("files", c.params["name"]);
        if (!bytes) return refuse(404, "no such file");
        return http::Reply{200, std::move(*bytes), "application/octet-stream"};
    }

    Answer<http::Reply> attest(Ctx& c) {
        const Account* acc = bearer(c.req);
        if (!acc) return refuse(401, "invalid token");
        WEXA_TRY(auto req, record<wexa_proto::AttestRequest>(c));
        if (req.auth_key.size() != 32) return refuse(400, "auth_key must be 32 bytes");
        if (req.mls_key.size() != wexa_proto::kMlsKeySize) return refuse(400, "mls_key must be 32 bytes");
        if (req.drop_key && req.drop_key->size() != wexa_proto::kDropKeySize)
            return refuse(400, "drop_key must be 1216 bytes");
        wexa_proto::Attestation a;
        a.user = acc->user;
        a.user_id = acc->user_id;
        a.device = req.device;
        a.home = config.home;
        if (!wexa_proto::parse_device(a.device_id())) return refuse(400, "invalid device name");
        a.auth_key = codec::b64(req.auth_key);
        a.mls_key = codec::b64(req.mls_key);
        if (req.drop_key) a.drop_key = codec::b64(*req.drop_key);
        std::function<void(wexa_proto::Attestation&)> change;
        {
            std::lock_guard l(mu);
            change = tamper;
        }
        auto envelope = make_envelope(a, now());
        if (change) {
            // Signed as issued, then altered: the home attests what the client did not ask for.
            a.v = 1;
            a.issued = now();
            a.expires = a.issued + config.attestation_lifetime_s;
            change(a);
            std::string body = wexa_proto::write_json(a);
            const SigningKey key = signer();
            envelope = {body, key.kid, codec::sign_attestation(key.seed, body)};
        }
        return answer(200, envelope);
    }

    Answer<http::Reply> home_keys(Ctx&) { return answer(200, published_now()); }

    // ---- devices

    Answer<http::Reply> enrol(Ctx& c) {
        WEXA_TRY(auto req, record<wexa_proto::Enroll>(c));
        auto att = req.attestation.verify(published_now(), now());
        if (!att) return refuse(401, "attestation: " + att.error().to_string());
        auto key = att->auth_public_key();
        if (!key) return refuse(401, "attestation: " + key.error().to_string());
        if (c.req.get_header_value("x-wexa-device") != att->device_id())
            return refuse(401, "x-wexa-device is not the attested device");
        auto device = authenticate(c.req, Bytes(key->begin(), key->end()));
        if (!device) return wexa_base::fail(device.error());
        WEXA_TRY(auto rec, store.enrol(*att, req.attestation));
        return answer(200, rec);
    }

    Answer<http::Reply> remove_self(Ctx& c) {
        store.remove_device(c.device);
        return http::json_reply(200, "{}");
    }

    Answer<http::Reply> devices(Ctx& c) {
        const std::string& account = c.params["account"];
        if (!local_account(account)) return refuse(404, "unknown account");
        return answer(200, wexa_proto::Devices{store.devices_of(account)});
    }

    // ---- key packages

    Answer<http::Reply> upload_keys(Ctx& c) {
        WEXA_TRY(auto req, record<wexa_proto::UploadKeys>(c));
        for (const auto& p : req.key_packages)
            if (p.empty()) return refuse(400, "empty key package");
        return answer(200,
                      wexa_proto::Uploaded{c.device, store.upload_keys(c.device, req.key_packages, now())});
    }

    Answer<http::Reply> claim(Ctx& c) {
        const std::string& account = c.params["account"];
        if (!local_account(account)) return refuse(404, "unknown account");
        std::optional<std::string> device;
        if (auto it = c.query.find("device"); it != c.query.end()) {
            device = it->second;
            bool known = false;
            for (const auto& d : store.devices_of(account))
                known = known || d.device == *device || d.device == account + "/" + *device;
            if (!known) return refuse(404, "unknown device");
        }
        return answer(200, wexa_proto::Claimed{store.claim(account, device, c.device, now())});
    }

    // ---- delivery

    Answer<http::Reply> send(Ctx& c) {
        WEXA_TRY(auto req, record<wexa_proto::Send>(c));
        WEXA_TRY(auto queued, store.send(req));
        return answer(200, wexa_proto::Sent{queued});
    }

    Answer<http::Reply> sealed_caps(Ctx& c) {
        WEXA_TRY(auto req, record<wexa_proto::SealedCaps>(c));
        std::set<Bytes> caps;
        for (auto& h : req.caps) {
            if (h.size() != 32) return refuse(400, "each cap hash must be 32 bytes");
            caps.insert(std::move(h));
        }
        store.set_caps(c.device, std::move(caps));
        return http::json_reply(200, "{}");
    }

    Answer<http::Reply> sealed_send(Ctx& c) {
        WEXA_TRY(auto req, record<wexa_proto::SealedSend>(c));
        Sealed s = store.sealed_send(req);
        return answer(200, wexa_proto::SealedSent{s.queued, s.rejected});
    }

    Answer<http::Reply> inbox(Ctx& c) {
        std::uint64_t wait = 0;
        if (auto it = c.query.find("wait"); it != c.query.end()) {
            auto w = parse_decimal(it->second);
            if (!w) return refuse(400, "wait must be a count of seconds");
            wait = std::min(*w, kMaxPollS);
        }
        wexa_proto::Inbox out;
        for (auto& i : store.poll(c.device, wait * 1000, *clock))
            out.items.push_back({i.id, std::move(i.payload)});
        return answer(200, out);
    }

    Answer<http::Reply> ack(Ctx& c) {
        WEXA_TRY(auto req, record<wexa_proto::Ack>(c));
        store.ack(c.device, req.ids);
        return http::json_reply(200, "{}");
    }

    // ---- push, calls

    Answer<http::Reply> push_register(Ctx& c) {
        WEXA_TRY(auto req, record<wexa_proto::PushRegister>(c));
        store.set_push(c.device, {req.provider, req.target});
        return http::json_reply(200, "{}");
    }

    Answer<http::Reply> push_unregister(Ctx& c) {
        if (!store.remove_push(c.device)) return refuse(404, "no push registration");
        return http::json_reply(200, "{}");
    }

    // A stored blob takes the new expiry (at most 30 days ahead); for an id the store never held,
    // the time asked for is confirmed as it was asked.
    Answer<http::Reply> blob_expire(Ctx& c) {
        json body = json::parse(c.req.body, nullptr, false);
        if (!body.is_object() || !body.contains("at") || !body["at"].is_number_unsigned())
            return refuse(400, "at must be a Unix time");
        const std::uint64_t at = body["at"].get<std::uint64_t>();
        return http::json_reply(200,
                                dump({{"expires", blobs.expire(c.params["id"], at, now()).value_or(at)}}));
    }

    static std::string account_of(const std::string& device) { return device.substr(0, device.find('/')); }

    Answer<http::Reply> blob_create(Ctx& c) { return blobs.create(account_of(c.device), c.req.body, now()); }
    Answer<http::Reply> blob_put(Ctx& c) {
        return blobs.put(account_of(c.device), c.params["id"], c.query, c.req.body, now());
    }
    Answer<http::Reply> blob_status(Ctx& c) {
        return blobs.status(account_of(c.device), c.params["id"], now());
    }
    Answer<http::Reply> blob_complete(Ctx& c) {
        return blobs.complete(account_of(c.device), c.params["id"], c.req.body, now());
    }
    Answer<http::Reply> blob_delete(Ctx& c) {
        return blobs.remove(account_of(c.device), c.params["id"], now());
    }
    Answer<http::Reply> blob_get(Ctx& c) {
        std::optional<std::string> range;
        if (c.req.has_header("Range")) range = c.req.get_header_value("Range");
        return blobs.get(c.params["id"], range, now());
    }

    Answer<http::Reply> call_token(Ctx& c) {
        WEXA_TRY(auto req, record<wexa_proto::CallTokenRequest>(c));
        if (req.room.size() != 64 || !is_lower_hex(req.room)) return refuse(400, "bad room");
        if (req.identity.size() != 32 || !is_lower_hex(req.identity)) return refuse(400, "bad identity");
        return answer(200, wexa_proto::CallToken{config.calls_url, codec::random_hex(24),
                                                 now() + config.call_token_lifetime_s});
    }

    // ---- drops

    static bool valid_drop_id(const std::string& id) {
        if (id.empty() || id.size() > 128) return false;
        for (char ch : id) {
            bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                      ch == '-' || ch == '_';
            if (!ok) return false;
        }
        return true;
    }

    Answer<http::Reply> drop_put(Ctx& c) {
        const std::string& id = c.params["id"];
        if (!valid_drop_id(id)) return refuse(400, "bad drop id");
        if (c.req.get_header_value_count("x-wexa-ttl") != 1) return refuse(400, "x-wexa-ttl is required");
        auto ttl = parse_decimal(c.req.get_header_value("x-wexa-ttl"));
        if (!ttl || *ttl == 0 || *ttl > kMaxDropTtlS)
            return refuse(400, "x-wexa-ttl must be 1 to 604800 seconds");
        WEXA_TRY_VOID(store.put_drop(id, wexa_base::to_bytes(c.req.body), now(), *ttl));
        return http::json_reply(201, "{}");
    }

    Answer<http::Reply> drop_get(Ctx& c) {
        auto data = store.get_drop(c.params["id"], now());
        if (!data) return refuse(404, "no such drop");
        return http::Reply{200, wexa_base::to_string(*data), "application/octet-stream"};
    }
};

wexa_base::Result<std::unique_ptr<Server>> Server::start(Config config, Options options) {
    if (config.keys.empty()) return wexa_base::fail(std::string("config: no signing key"));
    auto impl = std::make_unique<Impl>(std::move(config), options);
    Impl* raw = impl.get();
    auto bound = raw->http.bind(options.host, options.port);
    if (!bound) return wexa_base::fail(std::move(bound).error());
    raw->port = *bound;
    raw->thread = std::thread([raw] { raw->http.run(); });
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    stop();
}

void Server::stop() {
    if (!impl_->thread.joinable()) return;
    impl_->stopping.cancel();
    impl_->store.close();
    impl_->http.stop();
    impl_->thread.join();
}

std::string Server::serve_raw(std::string_view bytes) {
    return impl_->http.serve_bytes(bytes);
}

int Server::port() const {
    return impl_->port;
}
std::string Server::base_url() const {
    return fmt::format("http://{}:{}", impl_->options.host, impl_->port);
}
const Config& Server::config() const {
    return impl_->config;
}

void Server::set_fault(const std::string& route, Fault fault) {
    std::lock_guard l(impl_->mu);
    impl_->faults[route] = fault;
}

void Server::clear_faults() {
    std::lock_guard l(impl_->mu);
    impl_->faults.clear();
}

std::vector<LoggedRequest> Server::requests() const {
    std::lock_guard l(impl_->mu);
    return {impl_->log.begin(), impl_->log.end()};
}

void Server::clear_requests() {
    std::lock_guard l(impl_->mu);
    impl_->log.clear();
    impl_->log_bytes = 0;
}

std::uint64_t Server::accepted_connections() const {
    return impl_->http.accepted();
}
std::size_t Server::open_connections() const {
    return impl_->http.open_connections();
}
std::size_t Server::waiting_polls() const {
    return impl_->store.waiting_polls();
}

wexa_base::Result<std::string> Server::reattest(const std::string& device_id,
                                                const std::string& mls_key_b64) {
    if (!b64_of(mls_key_b64, 32)) return wexa_base::fail(std::string("mls key must be base64 of 32 bytes"));
    Impl* raw = impl_.get();
    auto r = raw->store.replace_attestation(device_id, mls_key_b64, [raw](const wexa_proto::Attestation& a) {
        return raw->make_envelope(a, raw->now());
    });
    if (!r) return wexa_base::fail(r.error().message);
    return wexa_proto::write_json(*r);
}

void Server::set_avatar(const std::string& user, std::string avatar_json) {
    std::lock_guard l(impl_->mu);
    impl_->avatars[user] = std::move(avatar_json);
}

void Server::tamper_attestations(std::function<void(wexa_proto::Attestation&)> change) {
    std::lock_guard l(impl_->mu);
    impl_->tamper = std::move(change);
}

void Server::add_picture(Picture picture) {
    std::lock_guard l(impl_->mu);
    impl_->pictures[picture.name] = std::move(picture);
}

std::optional<PushRegistration> Server::push_registration(const std::string& device_id) const {
    return impl_->store.push(device_id);
}

std::size_t Server::stored_key_packages(const std::string& device_id) const {
    return impl_->store.stored_key_packages(device_id);
}

void Server::set_blob_faults(const BlobFaults& faults) {
    impl_->blobs.set_faults(faults);
}

std::optional<wexa_base::Bytes> Server::stored_blob(const std::string& id) const {
    return impl_->blobs.stored(id);
}

bool Server::replace_blob(const std::string& id, wexa_base::Bytes bytes) {
    return impl_->blobs.replace(id, std::move(bytes));
}

std::optional<wexa_base::Bytes> Server::stored_drop(const std::string& id) const {
    return impl_->store.stored_drop(id);
}

bool Server::replace_drop(const std::string& id, wexa_base::Bytes bytes) {
    return impl_->store.replace_drop(id, std::move(bytes));
}

std::optional<wexa_base::Bytes> Server::backup_of(const std::string& account) const {
    std::lock_guard l(impl_->backup_mu);
    auto it = impl_->backups.find(account);
    if (it == impl_->backups.end()) return std::nullopt;
    return it->second.blob;
}

void Server::set_backup(const std::string& account, wexa_base::Bytes blob) {
    std::lock_guard l(impl_->backup_mu);
    impl_->backups[account].blob = std::move(blob);
}

std::vector<std::pair<std::string, std::string>> Server::witnesses() const {
    return impl_->store.kt().witnesses();
}

void Server::set_kt_faults(const KtFaults& faults) {
    impl_->store.kt().set_faults(faults);
}

void Server::set_gif_faults(const GifFaults& faults) {
    impl_->gifs.set_faults(faults);
}

std::string Server::gif_media_path(const GifEntry& entry, std::string_view kind, const GifFile& file) {
    return std::string(kGifMediaPrefix) + gif_media_name(entry, kind, file);
}

void Server::rotate_key(KeyRotation rotation) {
    std::lock_guard l(impl_->mu);
    impl_->rotation = std::move(rotation);
}

wexa_base::Result<std::string> Server::enrol_unclaimed(const std::string& user, const std::string& device) {
    const Account* account = impl_->store.account(user);
    if (!account) return wexa_base::fail(std::string("no such account"));
    wexa_proto::Attestation a;
    a.user = user;
    a.user_id = account->user_id;
    a.device = device;
    a.auth_key = codec::b64(codec::public_key(codec::random_bytes(32)));
    a.mls_key = codec::b64(codec::random_bytes(32));
    const auto envelope = impl_->make_envelope(a, impl_->now());
    auto attested = wexa_proto::read_attestation(envelope.body);
    if (!attested) return wexa_base::fail(attested.error());
    auto r = impl_->store.enrol(*attested, envelope);
    if (!r) return wexa_base::fail(r.error().message);
    return wexa_proto::write_json(envelope);
}

}  // namespace wexa_home
