#include "home/src/server.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "home/src/codec.hpp"
#include "home/src/http.hpp"
#include "home/src/store.hpp"
#include "wexa-base/src/log.hpp"

namespace wexa_home {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using wexa_base::Bytes;

constexpr std::uint64_t kMaxPollS = 60;
constexpr std::uint64_t kMaxDropTtlS = 7ULL * 86400;
constexpr std::size_t kMaxBody = 64U << 20;

std::string dump(const ordered_json& j) {
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ordered_json envelope_json(const Envelope& e) {
    return {{"body", e.body}, {"kid", e.kid}, {"sig", e.sig}};
}

bool is_lower_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Decimal digits without sign or leading zeros, within 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
    if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Reading request bodies: each accessor refuses the wrong JSON type.
std::optional<std::string> text(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::vector<std::string>> texts(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : *it) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

bool b64_of(const std::string& s, std::size_t len) {
    auto b = codec::unb64(s);
    return b && b->size() == len;
}

struct Ctx {
    const httplib::Request& req;
    std::map<std::string, std::string> params;  // path parameters, percent-decoded
    std::map<std::string, std::string> query;
    std::string device;  // the verified device of a signed request
    json body;           // the parsed body of a JSON route
};

}  // namespace

struct Server::Impl {
    Config config;
    Options options;
    wexa_base::rt::Clock* clock;
    wexa_base::rt::SystemClock real_clock;  // fault delays race the client's own timers
    wexa_base::rt::CancelToken stopping;
    Store store;
    http::Listener http;
    std::thread thread;
    int port = 0;
    std::vector<codec::PublishedKey> published;

    mutable std::mutex mu;  // faults, log, avatars, pictures
    std::map<std::string, Fault> faults;
    std::vector<LoggedRequest> log;
    std::map<std::string, std::string> avatars;
    std::map<std::string, Picture> pictures;

    using Handler = Answer<http::Reply> (Impl::*)(Ctx&);
    struct Route {
        std::string method;
        std::string pattern;
        std::vector<std::string> segments;
        enum Auth { None, Signed, Enrol } auth;
        bool json_body;
        Handler handler;
    };
    std::vector<Route> routes;

    Impl(Config c, Options o)
        : config(std::move(c)),
          options(o),
          clock(o.clock ? o.clock : &wexa_base::rt::process_clock()),
          store(config),
          http(o.threads) {
        for (const auto& k : config.keys) published.push_back({k.kid, codec::b64(codec::public_key(k.seed))});
        for (const auto& p : config.pictures) pictures[p.name] = p;
        add("POST", "/api/v1/user/login", Route::None, true, &Impl::login);
        add("GET", "/api/v1/me", Route::None, false, &Impl::me);
        add("GET", "/pictures/{name}", Route::None, false, &Impl::picture);
        add("POST", "/api/wexa/attest", Route::None, true, &Impl::attest);
        add("GET", "/.well-known/wexa-home.json", Route::None, false, &Impl::home_keys);
        add("POST", "/v1/devices", Route::Enrol, true, &Impl::enrol);
        add("DELETE", "/v1/devices/self", Route::Signed, false, &Impl::remove_self);
        add("GET", "/v1/accounts/{account}/devices", Route::Signed, false, &Impl::devices);
        add("POST", "/v1/keys", Route::Signed, true, &Impl::upload_keys);
        add("GET", "/v1/keys/{account}", Route::Signed, false, &Impl::claim);
        add("POST", "/v1/send", Route::Signed, true, &Impl::send);
        add("POST", "/v1/sealed/caps", Route::Signed, true, &Impl::sealed_caps);
        add("POST", "/v1/sealed/send", Route::None, true, &Impl::sealed_send);
        add("GET", "/v1/inbox", Route::Signed, false, &Impl::inbox);
        add("POST", "/v1/inbox/ack", Route::Signed, true, &Impl::ack);
        add("POST", "/v1/push/register", Route::Signed, true, &Impl::push_register);
        add("DELETE", "/v1/push/register", Route::Signed, false, &Impl::push_unregister);
        add("POST", "/v1/calls/token", Route::Signed, true, &Impl::call_token);
        add("PUT", "/v1/drops/{id}", Route::None, false, &Impl::drop_put);
        add("GET", "/v1/drops/{id}", Route::None, false, &Impl::drop_get);
    }

    void add(std::string method, std::string pattern, Route::Auth auth, bool json_body, Handler h) {
        Route r{std::move(method), pattern, http::split_path(pattern), auth, json_body, h};
        routes.push_back(std::move(r));
    }

    std::uint64_t now() const { return clock->now_s(); }

    // ---- plumbing

    void serve(const httplib::Request& req, httplib::Response& res) {
        LoggedRequest entry{"", req.method, req.target, {}, req.body, 0};
        for (const auto& [k, v] : req.headers) entry.headers.emplace(http::lower(k), v);

        http::Reply reply = route_and_handle(req, entry);
        entry.status = reply.close ? 0 : reply.status;
        {
            // Logged before the client can see the answer, so a test reading the log finds it.
            std::lock_guard l(mu);
            log.push_back(std::move(entry));
        }
        if (reply.close) {
            http::close_connection(req);
        } else {
            res.status = reply.status;
            res.set_content(reply.body, reply.content_type);
        }
    }

    http::Reply route_and_handle(const httplib::Request& req, LoggedRequest& entry) {
        std::string_view target = req.target;
        std::string_view raw_path = target.substr(0, target.find('?'));
        std::string_view raw_query =
            raw_path.size() < target.size() ? target.substr(raw_path.size() + 1) : "";
        auto segments = http::decode_segments(raw_path);
        if (!segments) return http::error(400, "malformed path");

        const Route* route = nullptr;
        Ctx ctx{req, {}, {}, {}, {}};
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

        if (auto f = take_fault(entry.route)) {
            if (f->delay.count() > 0)
                real_clock.sleep_ms(static_cast<std::uint64_t>(f->delay.count()), stopping);
            if (f->close) return http::Reply{0, "", "", true};
            if (f->non_json)
                return {f->status.value_or(200), "<html><body>not json</body></html>", "text/html"};
            if (f->status) return {*f->status, f->body, "application/json"};
        }

        auto query = http::decode_query(raw_query);
        if (!query) return http::error(400, "malformed query");
        ctx.query = std::move(*query);

        if (route->json_body) {
            ctx.body = json::parse(req.body, nullptr, false);
            if (ctx.body.is_discarded() || !ctx.body.is_object())
                return http::error(400, "body must be a JSON object");
        }
        if (route->auth == Route::Signed) {
            auto device = authenticate(req, std::nullopt);
            if (!device) return http::error(device.error().status, device.error().message);
            ctx.device = std::move(*device);
        }
        try {
            auto answer = (this->*(route->handler))(ctx);
            if (!answer) return http::error(answer.error().status, answer.error().message);
            return std::move(*answer);
        } catch (const std::exception& e) {
            wexa_base::log::warn("wexa_home::server", "server: {}: {}", entry.route, e.what());
            return http::error(500, "internal error");
        }
    }

    std::optional<Fault> take_fault(const std::string& route) {
        std::lock_guard l(mu);
        auto it = faults.find(route);
        if (it == faults.end()) return std::nullopt;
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

    Envelope make_envelope(const codec::VerifiedAttestation& a, std::uint64_t issued) const {
        ordered_json body = {{"v", 1},
                             {"home", config.home},
                             {"user", a.user},
                             {"user_id", a.user_id},
                             {"device", a.device},
                             {"auth_key", a.auth_key},
                             {"mls_key", a.mls_key}};
        if (a.drop_key) body["drop_key"] = *a.drop_key;
        body["issued"] = issued;
        body["expires"] = issued + config.attestation_lifetime_s;
        std::string text = dump(body);
        const SigningKey& key = config.keys.front();
        return Envelope{text, key.kid, codec::sign_attestation(key.seed, text)};
    }

    // ---- the home and its attester

    Answer<http::Reply> login(Ctx& c) {
        auto user = text(c.body, "username");
        auto password = text(c.body, "password");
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

    Answer<http::Reply> attest(Ctx& c) {
        const Account* acc = bearer(c.req);
        if (!acc) return refuse(401, "invalid token");
        auto device = text(c.body, "device");
        auto auth_key = text(c.body, "auth_key");
        auto mls_key = text(c.body, "mls_key");
        if (!device || !auth_key || !mls_key) return refuse(400, "device, auth_key and mls_key are required");
        if (!b64_of(*auth_key, 32)) return refuse(400, "auth_key must be base64 of 32 bytes");
        if (!b64_of(*mls_key, 32)) return refuse(400, "mls_key must be base64 of 32 bytes");
        codec::VerifiedAttestation a;
        if (auto dk = c.body.find("drop_key"); dk != c.body.end() && !dk->is_null()) {
            if (!dk->is_string() || !b64_of(dk->get<std::string>(), 1216))
                return refuse(400, "drop_key must be base64 of 1216 bytes");
            a.drop_key = dk->get<std::string>();
        }
        a.user = acc->user;
        a.user_id = acc->user_id;
        a.device = *device;
        a.account = acc->user + "@" + config.home;
        a.device_id = a.account + "/" + *device;
        if (!codec::valid_device_id(a.device_id)) return refuse(400, "invalid device name");
        a.auth_key = *auth_key;
        a.mls_key = *mls_key;
        return http::json_reply(200, dump(envelope_json(make_envelope(a, now()))));
    }

    Answer<http::Reply> home_keys(Ctx&) {
        ordered_json keys = ordered_json::array();
        for (const auto& k : published) keys.push_back({{"kid", k.kid}, {"ed25519", k.ed25519}});
        return http::json_reply(200, dump({{"home", config.home}, {"keys", keys}}));
    }

    // ---- devices

    Answer<http::Reply> enrol(Ctx& c) {
        auto it = c.body.find("attestation");
        if (it == c.body.end() || !it->is_object()) return refuse(400, "attestation is required");
        auto body = text(*it, "body");
        auto kid = text(*it, "kid");
        auto sig = text(*it, "sig");
        if (!body || !kid || !sig) return refuse(400, "attestation needs body, kid and sig");
        auto att = codec::verify_attestation(*body, *kid, *sig, config.home, published, now());
        if (!att) return refuse(401, "attestation: " + att.error());
        auto key = codec::unb64(att->auth_key);
        if (!key) return refuse(401, "attestation: auth key");
        if (c.req.get_header_value("x-wexa-device") != att->device_id)
            return refuse(401, "x-wexa-device is not the attested device");
        auto device = authenticate(c.req, key);
        if (!device) return wexa_base::fail(device.error());
        WEXA_TRY(auto view, store.enrol(*att, Envelope{*body, *kid, *sig}));
        return http::json_reply(200,
                                dump({{"device", view.id}, {"attestation", envelope_json(view.envelope)}}));
    }

    Answer<http::Reply> remove_self(Ctx& c) {
        store.remove_device(c.device);
        return http::json_reply(200, "{}");
    }

    Answer<http::Reply> devices(Ctx& c) {
        const std::string& account = c.params["account"];
        if (!local_account(account)) return refuse(404, "unknown account");
        ordered_json list = ordered_json::array();
        for (const auto& d : store.devices_of(account))
            list.push_back({{"device", d.id}, {"attestation", envelope_json(d.envelope)}});
        return http::json_reply(200, dump({{"devices", list}}));
    }

    // ---- key packages

    Answer<http::Reply> upload_keys(Ctx& c) {
        auto packages = texts(c.body, "key_packages");
        if (!packages) return refuse(400, "key_packages must be a list of base64 texts");
        for (const auto& p : *packages) {
            auto b = codec::unb64(p);
            if (!b || b->empty()) return refuse(400, "key_packages must be a list of base64 texts");
        }
        std::uint64_t available = store.upload_keys(c.device, *packages, now());
        return http::json_reply(200, dump({{"device", c.device}, {"available", available}}));
    }

    Answer<http::Reply> claim(Ctx& c) {
        const std::string& account = c.params["account"];
        if (!local_account(account)) return refuse(404, "unknown account");
        std::optional<std::string> device;
        if (auto it = c.query.find("device"); it != c.query.end()) {
            device = it->second;
            bool known = false;
            for (const auto& d : store.devices_of(account))
                known = known || d.id == *device || d.id == account + "/" + *device;
            if (!known) return refuse(404, "unknown device");
        }
        ordered_json list = ordered_json::array();
        for (const auto& p : store.claim(account, device, c.device, now()))
            list.push_back({{"device", p.device},
                            {"key_package", p.key_package},
                            {"attestation", envelope_json(p.envelope)}});
        return http::json_reply(200, dump({{"devices", list}}));
    }

    // ---- delivery

    Answer<http::Reply> send(Ctx& c) {
        auto to = texts(c.body, "to");
        auto payload = text(c.body, "payload");
        if (!to || !payload || !codec::unb64(*payload))
            return refuse(400, "to and base64 payload are required");
        std::optional<std::pair<std::string, std::uint64_t>> commit;
        if (auto it = c.body.find("commit"); it != c.body.end()) {
            if (!it->is_object()) return refuse(400, "commit must be an object");
            auto group = text(*it, "group");
            auto epoch = it->find("epoch");
            if (!group || !codec::unb64(*group) || epoch == it->end() || !epoch->is_number_unsigned())
                return refuse(400, "commit needs a base64 group and an unsigned epoch");
            commit.emplace(*group, epoch->get<std::uint64_t>());
        }
        WEXA_TRY(auto queued, store.send(*to, *payload, commit));
        return http::json_reply(200, dump({{"queued", queued}}));
    }

    Answer<http::Reply> sealed_caps(Ctx& c) {
        auto caps = texts(c.body, "caps");
        if (!caps) return refuse(400, "caps must be a list of base64 texts");
        std::set<std::string> set;
        for (const auto& h : *caps) {
            if (!b64_of(h, 32)) return refuse(400, "each cap hash must be base64 of 32 bytes");
            set.insert(h);
        }
        store.set_caps(c.device, std::move(set));
        return http::json_reply(200, "{}");
    }

    Answer<http::Reply> sealed_send(Ctx& c) {
        auto it = c.body.find("to");
        auto payload = text(c.body, "payload");
        if (it == c.body.end() || !it->is_array() || !payload || !codec::unb64(*payload))
            return refuse(400, "to and base64 payload are required");
        std::vector<SealedTarget> targets;
        for (const auto& r : *it) {
            if (!r.is_object()) return refuse(400, "each recipient needs device and cap");
            auto device = text(r, "device");
            auto cap = text(r, "cap");
            if (!device || !cap) return refuse(400, "each recipient needs device and cap");
            targets.push_back({*device, *cap});
        }
        Sealed s = store.sealed_send(targets, *payload);
        return http::json_reply(200, dump({{"queued", s.queued}, {"rejected", s.rejected}}));
    }

    Answer<http::Reply> inbox(Ctx& c) {
        std::uint64_t wait = 0;
        if (auto it = c.query.find("wait"); it != c.query.end()) {
            auto w = parse_decimal(it->second);
            if (!w) return refuse(400, "wait must be a count of seconds");
            wait = std::min(*w, kMaxPollS);
        }
        ordered_json items = ordered_json::array();
        for (const auto& i : store.poll(c.device, wait * 1000, *clock))
            items.push_back({{"id", i.id}, {"payload", i.payload}});
        return http::json_reply(200, dump({{"items", items}}));
    }

    Answer<http::Reply> ack(Ctx& c) {
        auto it = c.body.find("ids");
        if (it == c.body.end() || !it->is_array()) return refuse(400, "ids must be a list of integers");
        std::vector<std::int64_t> ids;
        for (const auto& e : *it) {
            if (!e.is_number_integer() || (e.is_number_unsigned() && e.get<std::uint64_t>() > INT64_MAX))
                return refuse(400, "ids must be a list of integers");
            ids.push_back(e.get<std::int64_t>());
        }
        store.ack(c.device, ids);
        return http::json_reply(200, "{}");
    }

    // ---- push, calls

    Answer<http::Reply> push_register(Ctx& c) {
        auto provider = text(c.body, "provider");
        auto target = text(c.body, "target");
        if (!provider || !target) return refuse(400, "provider and target are required");
        store.set_push(c.device, {*provider, *target});
        return http::json_reply(200, "{}");
    }

    Answer<http::Reply> push_unregister(Ctx& c) {
        if (!store.remove_push(c.device)) return refuse(404, "no push registration");
        return http::json_reply(200, "{}");
    }

    Answer<http::Reply> call_token(Ctx& c) {
        auto room = text(c.body, "room");
        auto identity = text(c.body, "identity");
        auto start = c.body.find("start");
        if (!room || !identity || start == c.body.end() || !start->is_boolean() || room->empty())
            return refuse(400, "room, identity and start are required");
        return http::json_reply(200, dump({{"url", config.calls_url},
                                           {"token", codec::random_hex(24)},
                                           {"expires", now() + config.call_token_lifetime_s}}));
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
    auto bound =
        raw->http.bind(options.host, options.port, kMaxBody, options.keep_alive_s,
                       [raw](const httplib::Request& req, httplib::Response& res) { raw->serve(req, res); });
    if (!bound) return wexa_base::fail(std::move(bound).error());
    raw->port = *bound;
    raw->thread = std::thread([raw] { raw->http.run(); });
    raw->http.wait_running();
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
    return impl_->log;
}

void Server::clear_requests() {
    std::lock_guard l(impl_->mu);
    impl_->log.clear();
}

std::uint64_t Server::accepted_connections() const {
    return impl_->http.accepted();
}
std::size_t Server::waiting_polls() const {
    return impl_->store.waiting_polls();
}

wexa_base::Result<std::string> Server::reattest(const std::string& device_id,
                                                const std::string& mls_key_b64) {
    if (!b64_of(mls_key_b64, 32)) return wexa_base::fail(std::string("mls key must be base64 of 32 bytes"));
    Impl* raw = impl_.get();
    auto r = raw->store.replace_attestation(
        device_id, mls_key_b64,
        [raw](const codec::VerifiedAttestation& a) { return raw->make_envelope(a, raw->now()); });
    if (!r) return wexa_base::fail(r.error().message);
    return dump(envelope_json(*r));
}

void Server::set_avatar(const std::string& user, std::string avatar_json) {
    std::lock_guard l(impl_->mu);
    impl_->avatars[user] = std::move(avatar_json);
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

}  // namespace wexa_home
