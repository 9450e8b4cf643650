#include "app/src/calls/bridge.hpp"

#include <httplib.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/src/webview/assets.hpp"
#include "app/src/webview/csp.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-crypto/src/random.hpp"

namespace wexa_app_lib::call_window {
namespace {

constexpr time_t kReadSeconds = 5;
constexpr time_t kWriteSeconds = 10;
// The kernel's socket table; it grows with every socket on the machine.
constexpr std::size_t kSocketTableMax = 16 * 1024 * 1024;
// How often a window's open poll looks whether its page is still there.
constexpr std::chrono::milliseconds kLeftCheck{250};

Response text(int status, std::string body) {
    return Response{status, "text/plain", std::move(body), std::nullopt, std::nullopt, false};
}
Response json(std::string body) {
    return Response{200, "application/json", std::move(body), std::nullopt, std::nullopt, false};
}
Response not_found() {
    return text(404, "not found");
}
Response dropped() {
    Response r;
    r.drop = true;
    return r;
}

std::string random_hex() {
    auto bytes = wexa_crypto::random_array<32>();
    return wexa_base::hex(wexa_base::ByteView(bytes.data(), bytes.size()));
}

// The kernel's socket table, read whole; nothing when it cannot be read.
std::optional<std::string> read_table(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string table;
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        table.append(buf, static_cast<std::size_t>(in.gcount()));
        if (table.size() > kSocketTableMax) return std::nullopt;
    }
    return table;
}

// The kernel's answer for exactly the socket from `local` to `remote` (the table lists every socket of
// the machine, which costs milliseconds per request): an empty row when it has no such socket, nothing
// when it cannot be asked.
std::optional<std::optional<SocketRow>> diag_row(Endpoint local, Endpoint remote) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.req.sdiag_family = AF_INET;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0U;
    ask.req.id.idiag_sport = htons(local.port);
    ask.req.id.idiag_dport = htons(remote.port);
    ask.req.id.idiag_src[0] = local.address;
    ask.req.id.idiag_dst[0] = remote.address;
    ask.req.id.idiag_if = 0;
    ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof ask)) {
        ::close(fd);
        return std::nullopt;
    }
    alignas(nlmsghdr) char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    if (!NLMSG_OK(h, static_cast<unsigned>(n))) return std::nullopt;
    if (h->nlmsg_type == NLMSG_ERROR) return std::optional<SocketRow>();  // no such socket
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    const auto* msg = reinterpret_cast<const inet_diag_msg*>(buf + NLMSG_HDRLEN);
    return std::optional<SocketRow>(SocketRow{msg->idiag_uid, msg->idiag_state});
}

// The socket from `local` to `remote`, from the settings' table, else the kernel, else its table: an
// empty row when there is none, nothing when nobody can tell.
std::optional<std::optional<SocketRow>> find_socket(const Settings& s, Endpoint local, Endpoint remote) {
    if (s.sockets.empty())
        if (auto asked = diag_row(local, remote)) return asked;
    auto table = read_table(s.sockets.empty() ? std::filesystem::path("/proc/net/tcp") : s.sockets);
    if (!table) return std::nullopt;
    return std::optional<SocketRow>(socket_row(*table, local, remote));
}

Endpoint bridge_end(const Bridge& b) {
    return Endpoint{*ipv4("127.0.0.1"), b.port};
}

// Only sockets of this user reach the bridge: a ticket raced away by another user would hand over the
// secret.
bool peer_is_ours(const Settings& s, const Bridge& b, Endpoint peer) {
    auto row = find_socket(s, peer, bridge_end(b));
    return row && *row && (*row)->uid == s.uid;
}

// Whether the page at `peer` has gone: its connection closed by its side, or gone altogether. Unknown
// counts as still there.
bool peer_left(const Settings& s, const Bridge& b, Endpoint peer) {
    auto row = find_socket(s, bridge_end(b), peer);
    return row && (!*row || (*row)->state != kEstablished);
}

// The "call=" piece of the query when it looks like a call id; empty otherwise.
std::string_view call_of(std::string_view query) {
    for (std::size_t at = 0; at <= query.size();) {
        const std::size_t end = std::min(query.find('&', at), query.size());
        const std::string_view piece = query.substr(at, end - at);
        if (piece.starts_with("call=")) {
            const std::string_view v = piece.substr(5);
            const bool fits = !v.empty() && v.size() <= 128 && std::all_of(v.begin(), v.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
            });
            return fits ? v : std::string_view();
        }
        at = end + 1;
    }
    return {};
}

// Counts a window's poll as open for as long as it waits; one whose page went says so as it ends.
struct OpenPoll {
    Bridge& b;
    std::string_view call;
    bool left = false;
    OpenPoll(Bridge& bridge, std::string_view c) : b(bridge), call(c) { b.poll_begins(call); }
    ~OpenPoll() { b.poll_ends(call, left); }
    OpenPoll(const OpenPoll&) = delete;
    OpenPoll& operator=(const OpenPoll&) = delete;
};

Response events(Bridge& b, const Settings& s, std::uint64_t cursor, std::string_view call, Endpoint peer) {
    std::vector<wexa_client::UiEvent> slice;
    std::uint64_t next = 0;
    {
        OpenPoll held(b, call);
        std::unique_lock lock(b.events_mu);
        const auto until = std::chrono::steady_clock::now() + s.poll_wait;
        const auto ready = [&] { return b.trimmed + b.events.size() > cursor; };
        // A window's page that goes (closed, reloaded, its browser gone) closes its poll's connection:
        // looked at now and then, so that its window is known gone at once instead of by the watchdog.
        while (!ready() && std::chrono::steady_clock::now() < until) {
            const auto slice_end = std::min(until, std::chrono::steady_clock::now() + kLeftCheck);
            if (b.wake.wait_until(lock, slice_end, ready) || call.empty()) continue;
            lock.unlock();
            held.left = peer_left(s, b, peer);
            lock.lock();
            if (held.left) break;
        }
        next = b.trimmed + b.events.size();
        const std::uint64_t from = std::max(cursor, b.trimmed) - b.trimmed;
        if (from < b.events.size())
            slice.assign(b.events.begin() + static_cast<std::ptrdiff_t>(from), b.events.end());
    }
    // Written after the lock is gone: a stalled page must not hold up the producers.
    std::string out = "{\"events\":[";
    for (std::size_t i = 0; i < slice.size(); ++i) {
        if (i > 0) out += ',';
        out += wexa_base::json::write(slice[i]);
    }
    out += "],\"next\":" + std::to_string(next) + "}";
    return json(std::move(out));
}

// A page of a call names that call in its query: its policy reaches the server of the call's join.
Response ui(Bridge& b, const Settings& s, std::string_view rest, std::string_view call) {
    // The lookup decodes the path: an encoded ".." is refused like a plain one.
    if (!ui_allowed(rest) || assets::percent_decode(rest).find("..") != std::string::npos) return not_found();
    auto served = assets::serve(s.table != nullptr ? *s.table : assets::embedded(), rest);
    if (!served) return not_found();
    std::string url;
    if (!call.empty())
        if (auto join = b.join_of(std::string(call))) url = std::move(join->url);
    return Response{200,          served->content_type, std::string(wexa_base::as_text(served->body)),
                    std::nullopt, call_policy(url),     false};
}

Response rec(const Settings& s, const Request& req, std::string_view token) {
    if (!rec_token(token)) return not_found();
    if (req.declared && *req.declared > kChunkMax) return text(413, "chunk too large");
    auto body = req.read ? req.read(kChunkMax + 1) : std::optional<std::string>(std::string());
    if (!body) return dropped();
    if (body->size() > kChunkMax) return text(413, "chunk too large");
    if (!s.chunk) return text(500, "no such recording");
    auto stored = s.chunk(std::string(token), wexa_base::to_bytes(*body));
    if (!stored) return text(500, stored.error());
    return json("null");
}

Response invoke(Bridge& b, const Settings& s, const Request& req, std::string_view name) {
    auto body = req.read ? req.read(kInvokeMax) : std::optional<std::string>(std::string());
    if (!body) return dropped();
    auto parsed = wexa_base::json::parse(*body);
    const wexa_base::json::Value args = parsed ? std::move(*parsed) : wexa_base::json::Value();
    if (!s.invoke) return text(500, "not signed in");
    auto r = s.invoke(b, name, args);
    if (!r) return text(500, r.error());
    return json(std::move(*r));
}

// The first GET of a window's ticket is sent on to the page under the secret; the ticket is then gone.
std::optional<Response> redeem(Bridge& b, const Request& req, const Target& t) {
    if (req.method != "GET" || t.route != "ui" || t.rest != "call.html") return std::nullopt;
    const std::uint64_t now = wexa_base::rt::process_clock().now_ms();
    std::lock_guard lock(b.tickets_mu);
    for (auto it = b.tickets.begin(); it != b.tickets.end(); ++it) {
        if (!same_secret(it->first, t.secret)) continue;
        std::optional<Response> r;
        if (it->second.expires > now) {
            r = text(303, "");
            r->location = "/" + b.secret + "/ui/call.html?call=" + it->second.call + "#" + it->second.call;
        }
        b.tickets.erase(it);
        return r;
    }
    return std::nullopt;
}

void answer(const Response& r, httplib::Response& res) {
    if (r.drop) {
        res.status = 500;
        return;
    }
    res.status = r.status;
    res.set_content(r.body, r.type.c_str());
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    if (r.policy) res.set_header("Content-Security-Policy", *r.policy);
    if (r.location) res.set_header("Location", *r.location);
}

Request request_of(const httplib::Request& req) {
    Request r;
    r.method = req.method;
    r.target = req.target;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    if (req.has_header("Content-Length")) {
        const auto& v = req.get_header_value("Content-Length");
        std::uint64_t n = 0;
        if (std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc()) r.declared = n;
    }
    r.peer = Endpoint{ipv4(req.remote_addr).value_or(0), static_cast<std::uint16_t>(req.remote_port)};
    return r;
}

}  // namespace

std::string call_policy(std::string_view url) {
    const auto calls = csp::conferencing_sources(url);
    return fmt::format(
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
        "media-src 'self' blob: mediastream:; worker-src 'self' blob:; connect-src 'self'{}{}; "
        "object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'; frame-ancestors 'none'",
        calls ? " " : "", calls.value_or(""));
}

Response serve(Bridge& b, const Settings& s, const Request& req) {
    const std::string host = "127.0.0.1:" + std::to_string(b.port);
    auto h = header(req.headers, "host");
    if (!h || *h != host) return text(403, "forbidden");
    auto origin = header(req.headers, "origin");
    if (origin && *origin != "http://" + host) return text(403, "forbidden");
    if (!peer_is_ours(s, b, req.peer)) return text(403, "forbidden");

    const Target t = split_target(req.target);
    if (auto redirect = redeem(b, req, t)) return *redirect;
    if (!same_secret(t.secret, b.secret)) return not_found();
    if (req.method == "GET") {
        if (t.route == "ui") return ui(b, s, t.rest, call_of(t.query));
        if (t.route == "events") return events(b, s, since(t.query), call_of(t.query), req.peer);
        return not_found();
    }
    if (req.method == "POST") {
        if (t.route == "rec") return rec(s, req, t.rest);
        if (t.route == "invoke") return invoke(b, s, req, t.rest);
    }
    return not_found();
}

std::string entry_url(Bridge& b, const std::string& call) {
    std::string ticket = random_hex();
    std::string url = "http://127.0.0.1:" + std::to_string(b.port) + "/" + ticket + "/ui/call.html";
    const std::uint64_t now = wexa_base::rt::process_clock().now_ms();
    std::lock_guard lock(b.tickets_mu);
    std::erase_if(b.tickets, [now](const auto& kv) { return kv.second.expires <= now; });
    b.tickets.emplace(std::move(ticket), Bridge::Ticket{call, now + kTicketMs});
    return url;
}

wexa_base::Result<std::shared_ptr<Bridge>, std::string> start(std::shared_ptr<const Settings> settings) {
    auto srv = std::make_shared<httplib::Server>();
    srv->new_task_queue = [n = settings->threads] { return new httplib::ThreadPool(n); };
    srv->set_read_timeout(kReadSeconds, 0);
    srv->set_write_timeout(kWriteSeconds, 0);
    // Answers go out as written: a poll's event must not wait for the page's acknowledgement.
    srv->set_tcp_nodelay(true);
    srv->set_keep_alive_max_count(1);
    srv->set_payload_max_length(kChunkMax + 1);
    errno = 0;
    const int port = srv->bind_to_any_port("127.0.0.1");
    if (port < 0 && errno != 0)
        return wexa_base::fail(
            fmt::format("call bridge: {}", std::error_code(errno, std::generic_category()).message()));
    if (port <= 0) return wexa_base::fail(std::string("call bridge: no port"));
    auto bridge = std::make_shared<Bridge>();
    bridge->secret = random_hex();
    bridge->port = static_cast<std::uint16_t>(port);

    // Everything but POST is answered before any body is read; POST reads within its route's bound.
    srv->set_pre_routing_handler([bridge, settings](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "POST") return httplib::Server::HandlerResponse::Unhandled;
        answer(serve(*bridge, *settings, request_of(req)), res);
        return httplib::Server::HandlerResponse::Handled;
    });
    srv->Post("[\\s\\S]*", [bridge, settings](const httplib::Request& req, httplib::Response& res,
                                              const httplib::ContentReader& reader) {
        Request r = request_of(req);
        r.read = [&reader](std::size_t cap) -> std::optional<std::string> {
            std::string body;
            bool capped = false;
            const bool ok = reader([&](const char* data, std::size_t n) {
                const std::size_t take = std::min(n, cap - body.size());
                body.append(data, take);
                capped = capped || take < n || body.size() == cap;
                return !capped;
            });
            if (!ok && !capped) return std::nullopt;
            return body;
        };
        answer(serve(*bridge, *settings, r), res);
    });
    std::thread([srv] {
        ::pthread_setname_np(::pthread_self(), "wexa-call-bridge");
        srv->listen_after_bind();
    }).detach();
    return bridge;
}

}  // namespace wexa_app_lib::call_window
