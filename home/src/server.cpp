/*
 * Builds the home's HTTP server, carries each request from the listener to an answer, and gives
 * tests the means to disturb and inspect it. The listener calls serve, which has route_and_handle
 * find the route and apply holds and faults; handle_route then checks the signature and runs the
 * handler, and serve logs the outcome before writing it. Worker threads and test hooks share
 * state: mu guards the log, faults, offline devices and key rotation, hold_mu the held routes, and
 * backup_mu the backups. Server::start opens the storage, binds, and only then starts the accept
 * thread; stop ends the waits before it joins that thread.
 */
#include "home/src/server_impl.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace wexa_home {

// The members after config read the member, since c has been moved from. The listener's handler
// captures this, so an Impl must stay at its address; Server keeps it behind a unique_ptr.
Server::Impl::Impl(Config c, Options o)
    : config(std::move(c)),
      options(o),
      clock(o.clock ? o.clock : &wexa_base::rt::process_clock()),
      store(config, {o.max_drop_bytes, o.max_drops_bytes}),
      http(limits_of(o), [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); }),
      gifs(config.gifs) {
    published.home = config.home;
    // Only the key id and the public half derived from the seed go into the published set; the
    // seed stays in config.
    for (const auto& k : config.keys)
        published.keys.push_back({k.kid, codec::b64(codec::public_key(k.seed))});
    for (const auto& p : config.pictures) pictures[p.name] = p;
    for (const auto& f : config.faults) faults[f.route] = f.fault;
    rotation = config.rotation;
    // Routes are tried in this order and the first match wins. Only Signed routes are
    // authenticated before their handler runs; a handler under None or Enrol starts with
    // ctx.device empty and has to do whatever checking it needs.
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

Server::Impl::~Impl() {
    // Closing the descriptor also releases the flock on the data folder, so another process can
    // then take it.
    if (data_lock >= 0) ::close(data_lock);
}

// Runs before the listener is bound, so no request can meet half-loaded state. With no data folder
// it stops after setting the attester, and nothing touches the disk.
wexa_base::Result<void> Server::Impl::open_storage() {
    store.set_attester([this](const wexa_proto::Attestation& a) { return make_envelope(a, now()); });
    if (config.data_dir.empty()) return {};
    const std::filesystem::path dir = config.data_dir;
    std::error_code ec;
    // It holds bearer tokens and password digests: only the home's own user may read it.
    if (std::filesystem::create_directories(dir, ec))
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    // One check covers both calls: permissions runs only after the folder was created, so it
    // cannot overwrite an error from create_directories.
    if (ec) return wexa_base::fail(fmt::format("data folder {}: {}", dir.string(), ec.message()));
    // Two homes on one folder would each answer from their own memory.
    const auto lock = dir / "lock";
    // The descriptor stays open for the life of the Impl, because the lock lasts only as long as
    // it does. O_CLOEXEC keeps a program started from this process from inheriting the lock.
    data_lock = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // LOCK_NB makes a second home fail at once instead of waiting for the first to exit. The lock
    // comes before the database is opened, so the loser has not touched the data.
    if (data_lock < 0 || ::flock(data_lock, LOCK_EX | LOCK_NB) != 0)
        return wexa_base::fail(fmt::format("data folder {} is in use by another wexa-home", dir.string()));
    WEXA_TRY(db, Db::open(dir / "home.db"));
    WEXA_TRY(auto drops, Files::in(dir / "drops"));
    WEXA_TRY(auto blob_files, Files::in(dir / "blobs"));
    WEXA_TRY_VOID(store.attach(*db, std::move(drops), now()));
    WEXA_TRY_VOID(blobs.attach(*db, std::move(blob_files)));
    // Backups are loaded whole into the map, which backup_of reads without going to the database.
    return db->each("SELECT account, blob, key FROM backups", {}, [&](const DbRow& r) {
        backups[r.s(0)] = Backup{r.b(1), r.s(2)};
    });
}

// The pattern is split once here, so matching a request compares ready segments. Serving reads
// routes without a lock and keeps a pointer into it, so routes may be added only before the
// listener runs.
void Server::Impl::add(std::string method, std::string pattern, Route::Auth auth, Handler h) {
    Route r{std::move(method), pattern, http::split_path(pattern), auth, h};
    routes.push_back(std::move(r));
}

// Gives a copy of the new key once its start time has come, and nothing before. The start is
// inclusive: with from at 1000, a clock at 999 yields nothing and 1000 yields the key.
std::optional<SigningKey> Server::Impl::rotated() const {
    std::lock_guard l(mu);
    if (rotation && now() >= rotation->from) return rotation->key;
    return std::nullopt;
}

// The new key is added beside the configured ones, not in their place, so signatures made with an
// older key can still be checked. It goes into a copy, leaving published unchanged for the next
// call.
wexa_proto::HomeKeys Server::Impl::published_now() const {
    wexa_proto::HomeKeys keys = published;
    if (auto k = rotated()) keys.keys.push_back({k->kid, codec::b64(codec::public_key(k->seed))});
    return keys;
}

void Server::Impl::serve(const httplib::Request& req, httplib::Response& res) {
    // The route stays empty unless route_and_handle finds one. The body is cut for the log, but
    // its size and digest are of the whole: with log_body_bytes at 100, a 250-byte body leaves 100
    // bytes, the size 250 and the hash of all 250.
    LoggedRequest entry{"",
                        req.method,
                        req.target,
                        {},
                        req.body.substr(0, options.log_body_bytes),
                        req.body.size(),
                        codec::sha256_hex(wexa_base::as_bytes(req.body)),
                        0,
                        0};
    for (const auto& [k, v] : req.headers) entry.headers.emplace(http::lower(k), v);

    http::Reply reply = route_and_handle(req, entry);
    // Status 0 marks a connection closed without an answer.
    entry.status = reply.close ? 0 : reply.status;
    entry.answer_size = reply.body.size();
    {
        // Logged before the client can see the answer, so a test reading the log finds it.
        std::lock_guard l(mu);
        log_bytes += logged_size(entry);
        log.push_back(std::move(entry));
        // Drops the oldest entries until both limits hold. With a limit of 1000 bytes and entries
        // of 600 and 300, adding 400 makes 1300; dropping the 600 leaves 700. An entry too big on
        // its own goes as well, which leaves an empty log and a total of 0, so front() is not
        // called on an empty log. The total stays right only if an entry's logged size does not
        // change while it is in the log.
        while (log.size() > kMaxLog || log_bytes > options.log_bytes) {
            log_bytes -= logged_size(log.front());
            log.pop_front();
        }
    }
    // The order sets which wins when a reply asks for several: closing, then a partial body, then
    // chunked. The first three write to the connection or shut it themselves; only the last leaves
    // the answer to the library.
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

// Needs cut_after or stall_after to be set; a stall wins if both are. The header promises the full
// length, or the declared one, while fewer bytes follow: a 100-byte body with cut_after 30
// announces 100, sends 30 and closes, so the client can tell that the body is incomplete.
void Server::Impl::partial_body(http::Reply reply) {
    const bool stall = reply.stall_after.has_value();
    const std::size_t keep = std::min(reply.body.size(), stall ? *reply.stall_after : *reply.cut_after);
    http::send_raw(fmt::format("HTTP/1.1 {} OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: "
                               "close\r\n\r\n",
                               reply.status, reply.content_type, reply.declared.value_or(reply.body.size())) +
                   reply.body.substr(0, keep));
    // Holds the connection open with the rest of the body unsent, for body_timeout or until stop()
    // cancels stopping, whichever is first.
    if (stall) real_clock.sleep_ms(static_cast<std::uint64_t>(options.body_timeout.count()), stopping);
    http::close_connection();
}

void Server::Impl::chunked_body(const http::Reply& reply) {
    std::string out = fmt::format(
        "HTTP/1.1 {} OK\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
        reply.status, reply.content_type);
    constexpr std::size_t kChunk = 64U << 10;
    // The size line is in hexadecimal. A body of 150000 bytes goes as 10000, 10000 and 49f0, that
    // is 65536, 65536 and 18928. The loop does not run for an empty body, so it emits no
    // zero-length chunk, which would end the answer early.
    for (std::size_t at = 0; at < reply.body.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, reply.body.size() - at);
        out += fmt::format("{:x}\r\n", n);
        out.append(reply.body, at, n);
        out += "\r\n";
    }
    // The zero chunk is the end mark; without it a client would take the close for a broken
    // transfer.
    out += "0\r\n\r\n";
    http::send_raw(out);
    http::close_connection();
}

http::Reply Server::Impl::route_and_handle(const httplib::Request& req, LoggedRequest& entry) {
    std::string_view target = req.target;
    // Without a '?' find gives npos and the path is the whole target. For "/v1/keys/a?x=1" the
    // path is the first 10 characters and the query starts at the 11th, after the mark.
    std::string_view raw_path = target.substr(0, target.find('?'));
    std::string_view raw_query = raw_path.size() < target.size() ? target.substr(raw_path.size() + 1) : "";
    auto segments = http::decode_segments(raw_path);
    if (!segments) return http::error(400, "malformed path");

    const Route* route = nullptr;
    Ctx ctx{req, {}, {}, {}};
    for (const auto& r : routes) {
        // A known path with the wrong method is passed over like any other mismatch, and so ends
        // as 404.
        if (r.method != req.method) continue;
        auto params = http::match(r.segments, *segments);
        if (!params) continue;
        route = &r;
        ctx.params = std::move(*params);
        break;
    }
    if (!route) return http::error(404, "no such route");
    // This text, such as "GET /v1/keys/{account}", is the key for holds and faults, so they apply
    // to a pattern and not to one concrete path.
    entry.route = route->method + " " + route->pattern;

    // Checked before holds and faults, so a request from an offline device is not counted as held
    // and uses up no fault. The route is already in the log entry by now.
    if (is_offline(req)) return http::Reply{0, "", "", true};
    wait_while_held(entry.route);
    // Taken after the hold ends, so a fault set while the request was waiting still applies to it.
    auto f = take_fault(entry.route);
    if (f) {
        // The delay combines with the other effects. Of those, close comes before non_json and
        // non_json before status, and all three answer without running the handler, so the request
        // changes nothing.
        if (f->delay.count() > 0) real_clock.sleep_ms(static_cast<std::uint64_t>(f->delay.count()), stopping);
        if (f->close) return http::Reply{0, "", "", true};
        if (f->non_json) return {f->status.value_or(200), "<html><body>not json</body></html>", "text/html"};
        if (f->status) return {*f->status, f->body, "application/json"};
    }
    // With a cut or a stall the handler does run and its effects stand; only the answer is
    // spoiled. A client that retries then meets work already done.
    const std::optional<std::size_t> cut = f ? f->cut_after : std::nullopt;
    const std::optional<std::size_t> stall = f ? f->stall_after : std::nullopt;
    auto reply = handle_route(*route, ctx, raw_query);
    if (cut) reply.cut_after = cut;
    if (stall) reply.stall_after = stall;
    return reply;
}

http::Reply Server::Impl::handle_route(const Route& r, Ctx& ctx, std::string_view raw_query) {
    const Route* route = &r;

    // A malformed query is refused with 400 even when the signature is missing or wrong. Decoding
    // does not disturb the signature, which covers the target as it was received.
    auto query = http::decode_query(raw_query);
    if (!query) return http::error(400, "malformed query");
    ctx.query = std::move(*query);

    if (route->auth == Route::Signed) {
        // Without a key given, authenticate looks up the one stored for the device.
        auto device = authenticate(ctx.req, std::nullopt);
        if (!device) return http::error(device.error().status, device.error().message);
        ctx.device = std::move(*device);
    }
    // Handlers return their refusals as values, so an exception is unexpected: its text goes to
    // the log and the client sees only a plain 500.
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

void Server::Impl::wait_while_held(const std::string& route) {
    std::unique_lock l(hold_mu);
    auto it = holds.find(route);
    if (it == holds.end()) return;
    ++it->second;
    // Wakes wait_held, which sleeps on the same condition variable until enough requests are
    // counted here.
    hold_cv.notify_all();
    hold_cv.wait(l, [&] { return holding_ends || !holds.contains(route); });
    // Looked up again because release() may have erased the entry during the wait, leaving the old
    // iterator invalid. When stop() ended the wait instead, the entry is still there and its count
    // goes down.
    if (auto still = holds.find(route); still != holds.end()) --still->second;
}

bool Server::Impl::is_offline(const httplib::Request& req) const {
    std::lock_guard l(mu);
    // Goes by the header alone, so a request that does not name its device is served even while
    // that device is set offline.
    return !offline.empty() && req.has_header("x-wexa-device") &&
           offline.contains(req.get_header_value("x-wexa-device"));
}

std::optional<Fault> Server::Impl::take_fault(const std::string& route) {
    std::lock_guard l(mu);
    auto it = faults.find(route);
    if (it == faults.end()) return std::nullopt;
    // Passes over the first skip requests, then applies the fault times times; with times at 0 it
    // stays until cleared or replaced. With skip 1 and times 2, the first request is normal, the
    // second and third get the fault, and the fourth is normal again. The copy is made before the
    // entry can be erased.
    if (it->second.skip > 0) {
        --it->second.skip;
        return std::nullopt;
    }
    Fault f = it->second;
    if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
    return f;
}

// Returns the device id once the request is proved to come from it. A key passed in replaces the
// store's lookup, for a device the store holds no key for.
Answer<std::string> Server::Impl::authenticate(const httplib::Request& req, const std::optional<Bytes>& key) {
    auto one = [&](const char* name) -> std::optional<std::string> {
        // A header sent twice counts as missing, so there is no doubt about which value was
        // signed.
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
    // Both times are unsigned, so the smaller is taken from the larger: at 1000, a request stamped
    // 990 or 1010 has a skew of 10, where a plain subtraction would wrap round for one of them. A
    // skew equal to the window still passes.
    std::uint64_t skew = *time > t ? *time - t : t - *time;
    if (skew > Store::kSignatureWindowS) return refuse(401, "request time outside the allowed window");
    if (nonce->size() != 32 || !is_lower_hex(*nonce)) return refuse(401, "bad request nonce");
    std::optional<Bytes> auth_key = key ? key : store.auth_key(*device);
    if (!auth_key) return refuse(401, "device not enrolled");
    if (!codec::verify_request(*auth_key, *device, req.method, req.target, *time, *nonce,
                               wexa_base::as_bytes(req.body), *sig))
        return refuse(401, "bad request signature");
    // The nonce is recorded only after the signature holds, so a request that fails the check uses
    // up none of the device's nonces.
    WEXA_TRY(const bool fresh, store.use_nonce(*device, *nonce, t));
    if (!fresh) return refuse(401, "nonce already used");
    return *device;
}

const Account* Server::Impl::bearer(const httplib::Request& req) {
    std::string h = req.get_header_value("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    // The length check refuses a header with no token after the prefix. The comparison is exact,
    // so "bearer" in lower case is not accepted.
    if (h.size() <= prefix.size() || h.compare(0, prefix.size(), prefix) != 0) return nullptr;
    return store.account_of_token(h.substr(prefix.size()));
}

std::string Server::Impl::base_of(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    // Prefers the address the client used, which may differ from the one bound here, as behind a
    // proxy; the bound address serves when there is no Host header.
    return host.empty() ? fmt::format("http://{}:{}", options.host, port) : "http://" + host;
}

const Account* Server::Impl::local_account(const std::string& account) const {
    auto at = account.find('@');
    if (at == std::string::npos || account.substr(at + 1) != config.home) return nullptr;
    return store.account(account.substr(0, at));
}

std::optional<std::string> Server::Impl::update_bytes(const std::string& folder,
                                                      const std::string& name) const {
    // Both names are checked before they are joined to the folder, since a separator or ".." in a
    // joined path could lead out of it. No updates folder, a refused name and a file that does not
    // open all give nullopt.
    if (config.updates.empty() || !plain_name(folder) || !plain_name(name)) return std::nullopt;
    std::ifstream in(std::filesystem::path(config.updates) / folder / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Nothing is started until the config, the storage and the port have all proved good, so an early
// return only has to destroy the Impl.
wexa_base::Result<std::unique_ptr<Server>> Server::start(Config config, Options options) {
    if (config.keys.empty()) return wexa_base::fail(std::string("config: no signing key"));
    if (auto refused = calls_refusal(config)) return wexa_base::fail(std::move(*refused));
    auto impl = std::make_unique<Impl>(std::move(config), options);
    Impl* raw = impl.get();
    WEXA_TRY_VOID(raw->open_storage());
    auto bound = raw->http.bind(options.host, options.port);
    if (!bound) return wexa_base::fail(std::move(bound).error());
    // Set before the thread starts, because base_of reads port without a lock while serving.
    raw->port = *bound;
    // The raw pointer stays valid when the unique_ptr moves into the Server, as the Impl itself
    // does not move, and stop() joins the thread before the Impl is freed.
    raw->thread = std::thread([raw] { raw->http.run(); });
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    // Does nothing after an explicit stop(), since the joined thread is no longer joinable.
    stop();
}

void Server::stop() {
    if (!impl_->thread.joinable()) return;
    {
        std::lock_guard l(impl_->hold_mu);
        // Set under hold_mu so that a request which has just tested the condition, but is not yet
        // asleep, cannot miss the wake-up.
        impl_->holding_ends = true;
    }
    impl_->hold_cv.notify_all();
    // Cuts short the sleeps of delayed and stalled answers. Left running, they could keep workers
    // busy while the listener is being stopped.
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
    // Uses the port actually bound, since options.port may be 0.
    return fmt::format("http://{}:{}", impl_->options.host, impl_->port);
}
const Config& Server::config() const {
    return impl_->config;
}

void Server::set_fault(const std::string& route, Fault fault) {
    std::lock_guard l(impl_->mu);
    // Replaces the route's earlier fault together with what was left of its skip and times counts.
    impl_->faults[route] = fault;
}

void Server::hold(const std::string& route) {
    std::lock_guard l(impl_->hold_mu);
    // Holding a route that is already held keeps its count; plain assignment would reset it to 0
    // with requests still waiting.
    impl_->holds.try_emplace(route, 0);
}

void Server::release(const std::string& route) {
    {
        std::lock_guard l(impl_->hold_mu);
        // Erasing the entry is what lets the waiting requests go, and held() gives 0 from then on.
        impl_->holds.erase(route);
    }
    impl_->hold_cv.notify_all();
}

std::size_t Server::held(const std::string& route) const {
    std::lock_guard l(impl_->hold_mu);
    auto it = impl_->holds.find(route);
    return it == impl_->holds.end() ? 0 : it->second;
}

bool Server::wait_held(const std::string& route, std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock l(impl_->hold_mu);
    // A route that is not held never satisfies this, even for a count of 0, so the call then runs
    // to the bound and returns false.
    return impl_->hold_cv.wait_for(l, bound, [&] {
        auto it = impl_->holds.find(route);
        return it != impl_->holds.end() && it->second >= count;
    });
}

void Server::set_offline(const std::string& device_id, bool on) {
    std::lock_guard l(impl_->mu);
    if (on)
        impl_->offline.insert(device_id);
    else
        impl_->offline.erase(device_id);
}

void Server::deliver_late(const std::string& device_id, std::size_t oldest) {
    std::lock_guard l(impl_->mu);
    impl_->late[device_id] = oldest;
}

void Server::clear_faults() {
    std::lock_guard l(impl_->mu);
    // Covers the faults from the config as well as those set later; blob, gif and key-log faults
    // are kept elsewhere and stay.
    impl_->faults.clear();
}

std::vector<LoggedRequest> Server::requests() const {
    std::lock_guard l(impl_->mu);
    // Returns a copy, so the caller can read it while new requests are being logged.
    return {impl_->log.begin(), impl_->log.end()};
}

void Server::clear_requests() {
    std::lock_guard l(impl_->mu);
    impl_->log.clear();
    // Must be reset with the log, or the next entries would be dropped as if the old ones still
    // took up room.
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
    // The store supplies the new attestation and the callback turns it into a signed envelope,
    // with the clock read at that moment.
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
    // The name is used as the key before the assignment moves the picture's contents, so it is
    // still whole when read.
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
    // Creates the entry if the account has none. Only the blob is replaced, so the entry's other
    // field keeps its value, and backup_mu stays held while the change is stored.
    auto& kept = impl_->backups[account];
    kept.blob = std::move(blob);
    (void)impl_->keep_backup(account, kept);  // a test hook; a failure shows in the home's log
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
    // rotated() ignores the new key until its start time, so a time still ahead leaves the
    // published keys as they are.
    impl_->rotation = std::move(rotation);
}

wexa_base::Result<std::string> Server::enrol_unclaimed(const std::string& user, const std::string& device) {
    const Account* account = impl_->store.account(user);
    if (!account) return wexa_base::fail(std::string("no such account"));
    wexa_proto::Attestation a;
    a.user = user;
    a.user_id = account->user_id;
    a.device = device;
    // The seed is thrown away once the public key is derived, so nobody can sign requests as this
    // device.
    a.auth_key = codec::b64(codec::public_key(codec::random_bytes(32)));
    a.mls_key = codec::b64(codec::random_bytes(32));
    const auto envelope = impl_->make_envelope(a, impl_->now());
    // The store is given the attestation as read back from the envelope's body, not the local one,
    // so what it records agrees with what the envelope carries.
    auto attested = wexa_proto::read_attestation(envelope.body);
    if (!attested) return wexa_base::fail(attested.error());
    auto r = impl_->store.enrol(*attested, envelope);
    if (!r) return wexa_base::fail(r.error().message);
    return wexa_proto::write_json(envelope);
}

}  // namespace wexa_home
