// The libcurl transport. Redirects are followed here rather than by libcurl, because libcurl would
// re-send the signature headers, a custom Authorization and the body to whatever host the
// Location names; signatures and sign-in passwords must never reach another host.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include "wexa-base/src/ascii.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/net/poll_wake.hpp"
#include "wexa-client/src/net/single_hop.hpp"
#include "wexa-client/src/net/updater_http.hpp"
#include "wexa-client/src/net/user_agent.hpp"
#include "wexa-crypto/src/secret.hpp"
#include "wexa-proto/src/utf8.hpp"

namespace wexa_client::net {

namespace {

using Clock = std::chrono::steady_clock;

using wexa_base::ascii::iequals;
using wexa_base::ascii::lower;

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

HttpError curl_error(CURLcode code) {
    return HttpError{curl_easy_strerror(code)};
}

// The static runs libcurl's global setup once, even when several threads arrive together, and
// remembers the result: a failed setup is not tried again.
bool global_init() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// Copies a string that libcurl allocated and frees the original, which must go through curl_free.
// Null gives an empty string.
std::string take(char* s) {
    std::string out = s ? s : "";
    curl_free(s);
    return out;
}

// A CR or LF would end the header line and start another, and a NUL would cut it short when it is
// handed over as a C string.
bool clean_text(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The unsigned cast matters where char is signed: byte 0xC3 would otherwise be negative, fall
// under 0x20 and be refused. Bytes from 0x80 up pass; space, control bytes and DEL do not.
bool clean_url(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
}

// What one transfer collects through the callbacks.
struct Transfer {
    std::size_t limit = kJsonAnswerLimit;  // of a 2xx body
    std::uint16_t status = 0;
    // Set at the blank line that ends a final answer's headers. From then on perform returns a
    // Response even if the transfer fails.
    bool headers_done = false;
    // Set by either callback when a body passes its cap; perform turns it into body_error, and for
    // a 2xx into Response::too_large as well.
    bool too_large = false;
    std::vector<Header> headers;
    wexa_base::Bytes body;
    // The updater's bounds: time since the last byte, and room made up front for a declared body.
    std::chrono::milliseconds stall{0};
    // Starts at construction and moves with each header line and body chunk, so the stall bound
    // also covers connecting and waiting for the first byte.
    Clock::time_point last = Clock::now();
    bool stalled = false;
    bool reserve = false;
    // Set while an inbox poll waits: the poll is to end before its answer starts.
    const std::atomic<bool>* wake = nullptr;
};

}  // namespace

// Reads a decimal length, saturating at one past the cap so that huge values cannot overflow. With
// cap 100, "250" goes 2, 25, 101, and further digits leave it at 101; callers need only test for
// more than the cap. Empty text, a sign or any other non-digit gives nullopt. A cap of SIZE_MAX
// has no room for one past, so it saturates at the cap itself.
std::optional<std::size_t> declared_length(std::string_view value, std::size_t cap) {
    if (value.empty()) return std::nullopt;
    const std::size_t past = cap == SIZE_MAX ? cap : cap + 1;
    std::size_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::size_t>(c - '0');
        // The division tests for overflow before the multiplication is done, since afterwards the
        // wrapped result could look small.
        n = n > (SIZE_MAX - digit) / 10 ? past : std::min(n * 10 + digit, past);
    }
    return n;
}

namespace {

// Reserving a declared length keeps a large body from being copied as the buffer grows.
void reserve_declared(Transfer& t, std::string_view value) {
    auto n = declared_length(value, t.limit);
    // A length over the limit reserves nothing, so a server's claim cannot make the client
    // allocate more than the limit.
    if (n && *n <= t.limit) t.body.reserve(*n);
}

// libcurl calls this repeatedly during a transfer, also while no data arrives, which is why the
// stall check sits here and not in the data callbacks. A non-zero return ends the transfer with an
// error.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->stall.count() > 0 && Clock::now() - t->last > t->stall) {
        t->stalled = true;
        return 1;  // aborts the transfer
    }
    // Once a status line has come in, the wake flag is ignored and the answer is read to its end.
    if (t->wake != nullptr && t->status == 0 && t->wake->load()) return 1;
    return 0;
}

// Called once for each header line, including the status line and the closing blank line.
// Returning anything but the full size makes libcurl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last = Clock::now();
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim 1xx answer's headers are forgotten.
        t->headers.clear();
        auto sp = line.find(' ');
        unsigned code = 0;
        if (sp != std::string_view::npos) {
            // Reads at most three digits after the first space: "HTTP/1.1 200 OK" has it at index
            // 8, so indexes 9 to 11 give 200. Without digits the status is 0.
            for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && i < sp + 4;
                 ++i)
                code = code * 10 + static_cast<unsigned>(line[i] - '0');
        }
        t->status = static_cast<std::uint16_t>(code);
    } else if (line.empty()) {
        // The blank line after an interim 1xx does not count, so a connection lost after a 100 is
        // still reported as a failed transfer.
        if (t->status >= 200) t->headers_done = true;
        // A success declaring more than its cap is refused before any of its body is read.
        if (t->headers_done && t->too_large) return 0;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        if (t->status >= 200 && t->status <= 299 && iequals(line.substr(0, colon), "content-length")) {
            auto declared = declared_length(value, t->limit);
            // Only noted here. The transfer is stopped at the blank line, after headers_done is
            // set, so that perform returns an answer with its status rather than a bare transfer
            // error.
            if (declared && *declared > t->limit) t->too_large = true;
            if (t->reserve) reserve_declared(*t, value);
        }
        t->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return size * n;
}

bool success_status(std::uint16_t status) {
    return status >= 200 && status <= 299;
}

// Appends a chunk under one of two caps: the request's own limit for a 2xx, kErrorBodyLimit for
// other statuses. The cap is enforced here as well as in on_header because a length may be
// undeclared or wrong.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last = Clock::now();
    std::size_t len = size * n;
    bool success = success_status(t->status);
    // An oversized error body is filled up to its cap and kept, unlike an oversized success.
    if (!success && t->body.size() + len > kErrorBodyLimit) {
        t->body.insert(t->body.end(), data, data + (kErrorBodyLimit - t->body.size()));
        t->too_large = true;
        return 0;  // aborts the transfer
    }
    // The subtraction cannot wrap, since the body never grows past the limit. With limit 100 and
    // 90 bytes held, a chunk of 10 fits and one of 11 is refused.
    if (success && len > t->limit - t->body.size()) {
        // Nothing of an oversized answer is kept, and nothing further is read.
        wexa_base::Bytes().swap(t->body);
        t->too_large = true;
        return 0;
    }
    t->body.insert(t->body.end(), data, data + len);
    return len;
}

bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Scheme, host and port of an absolute URL, the port filled in from the scheme when absent.
struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(CURLU* u) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
    Origin o;
    o.scheme = take(scheme);
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
    o.host = take(host);
    // For a scheme without a known default port and no port in the URL this fails, and the whole
    // origin is nullopt.
    if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    o.port = take(port);
    std::transform(o.scheme.begin(), o.scheme.end(), o.scheme.begin(), [](char c) { return lower(c); });
    std::transform(o.host.begin(), o.host.end(), o.host.begin(), [](char c) { return lower(c); });
    return o;
}

Url parse(std::string_view url) {
    Url u(curl_url());
    if (!u) return nullptr;
    std::string text(url);
    // The flag lets schemes that libcurl does not support parse; follow decides by itself which
    // schemes it accepts.
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return nullptr;
    return u;
}

// Names the headers that must be dropped when a redirect leaves the origin. A new header that
// carries credentials has to be covered here.
bool sensitive(const Header& h) {
    return istarts_with(h.name, "x-wexa-") || iequals(h.name, "authorization");
}

}  // namespace

// The first header of that name wins, whatever its case. The view points into this Response and
// ends with it.
std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

// Idle easy handles; each keeps its own live connections, so a request that takes a handle
// another request returned reuses that request's connection.
struct HttpClient::Pool {
    // Guards the idle list only. A handle is taken out of the list before use, so no two requests
    // share one and transfers run without the lock.
    std::mutex mu;
    std::vector<Easy> idle;
};

HttpClient::HttpClient(const Profile& profile, std::string agent, std::unique_ptr<Pool> pool)
    : profile_(profile), agent_(std::move(agent)), pool_(std::move(pool)) {}

// Defined here because destroying the unique_ptr needs the complete Pool type.
HttpClient::~HttpClient() = default;

wexa_base::Result<Http, HttpError> HttpClient::make(const Profile& profile) {
    if (!global_init()) return wexa_base::fail(curl_error(CURLE_FAILED_INIT));
    // Creating one handle now brings a setup failure to light here instead of at the first
    // request. The handle then seeds the pool, or is freed if the profile keeps none.
    Easy probe(curl_easy_init());
    if (!probe) return wexa_base::fail(curl_error(CURLE_FAILED_INIT));
    auto pool = std::make_unique<Pool>();
    if (profile.idle_per_host != 0) pool->idle.push_back(std::move(probe));
    std::string agent = profile.agent == Agent::Full
                            ? std::string(user_agent::user_agent())
                            : std::string(user_agent::kProduct) + "/" + std::string(user_agent::kVersion);
    return Http(new HttpClient(profile, std::move(agent), std::move(pool)));
}

namespace {

// The arguments of one perform call. It holds references and pointers, so the request, profile,
// agent and both result slots must outlive the call.
struct Hop {
    const Request& req;
    const Profile& profile;
    const std::string& agent;
    std::chrono::milliseconds remaining;
    std::chrono::milliseconds stall{0};
    bool reserve = false;
    CURLcode* code = nullptr;  // the transfer's result, for callers that classify failures
    bool* stalled = nullptr;
};

// Runs one request on the given handle without following redirects. It checks the URL and headers,
// resets the handle, sets all options anew and waits for the transfer. An error means that no
// complete set of final headers arrived; a failure after that comes back as a Response with
// body_error set, so callers must look at both.
wexa_base::Result<Response, HttpError> perform(CURL* c, const Hop& hop) {
    const Request& req = hop.req;
    if (!clean_url(req.url)) return wexa_base::fail(curl_error(CURLE_URL_MALFORMAT));
    curl_slist* raw = nullptr;
    auto add = [&raw](const std::string& line) {
        // A failed append returns null and leaves the old list intact, so raw is replaced only on
        // success and can still be freed.
        curl_slist* next = curl_slist_append(raw, line.c_str());
        if (next) raw = next;
        return next != nullptr;
    };
    bool has_type = false;
    bool ok = true;
    for (const auto& h : req.headers) {
        // A colon in the name would move the split between name and value, so it is refused like
        // an empty name.
        if (h.name.empty() || !clean_text(h.name) || !clean_text(h.value) ||
            h.name.find(':') != std::string::npos) {
            curl_slist_free_all(raw);
            return wexa_base::fail(HttpError{"invalid header"});
        }
        if (iequals(h.name, "content-type")) has_type = true;
        ok = ok && add(h.name + ": " + h.value);
    }
    // libcurl would otherwise add a form content type to bodies and wait for 100-continue.
    if (!has_type) ok = ok && add("Content-Type:");
    ok = ok && add("Expect:");
    // Takes ownership of the lines from here on; the earlier return had to free them by hand. It
    // is declared before wipe_lines so that it is destroyed after it, and the lines are wiped
    // before they are freed.
    Slist list(raw);
    // libcurl frees its copies of the header lines unwiped.
    struct WipeLines {
        curl_slist* lines;
        bool on;
        ~WipeLines() {
            for (curl_slist* l = on ? lines : nullptr; l != nullptr; l = l->next)
                wexa_crypto::wipe({reinterpret_cast<std::uint8_t*>(l->data), std::strlen(l->data)});
        }
    } wipe_lines{raw, req.secret};
    if (!ok) return wexa_base::fail(curl_error(CURLE_OUT_OF_MEMORY));

    // Clears the options of the previous request, including pointers to its data, but keeps the
    // handle's live connections for reuse.
    curl_easy_reset(c);
    Transfer t;
    t.limit = req.body_limit;
    t.stall = hop.stall;
    t.reserve = hop.reserve;
    t.wake = PollWake::current();
    auto ms = [](std::chrono::milliseconds d) {
        // libcurl reads a timeout of 0 as no limit or its own default, so a bound is never passed
        // as less than 1 ms.
        return static_cast<long>(std::max<std::int64_t>(1, d.count()));
    };
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // the signed path is sent exactly as signed
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms(hop.remaining));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms(std::min(hop.profile.connect, hop.remaining)));
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleConnectionAge.count()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, hop.agent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (hop.stall.count() > 0 || t.wake != nullptr) {
        // libcurl calls the progress function only with NOPROGRESS off, so it is switched on just
        // for transfers that have a stall bound or a wake flag.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    }
    // Zero means a new connection for this request, closed afterwards. A positive count also caps
    // the connections the handle keeps; a negative one leaves libcurl's default.
    if (hop.profile.idle_per_host == 0) {
        curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    } else if (hop.profile.idle_per_host > 0) {
        curl_easy_setopt(c, CURLOPT_MAXCONNECTS, static_cast<long>(hop.profile.idle_per_host));
    }

    if (req.method == "GET" && !req.body) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
        // Tells libcurl not to wait for a body, which a HEAD answer lacks even when it declares a
        // length.
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        if (req.body) {
            // The size is given explicitly because the body may contain zero bytes. libcurl does
            // not copy it, so req must stay alive and unchanged until the transfer ends.
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS,
                             req.body->empty() ? "" : reinterpret_cast<const char*>(req.body->data()));
        } else if (req.method == "POST" || req.method == "PUT") {
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
        }
        // Setting post fields makes the method POST, and a request without them is a GET; this
        // puts the real verb in place, for example PUT or DELETE.
        if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    CURLcode code = curl_easy_perform(c);
    // The handle may go back to a pool while the list is freed at the end of this function, so it
    // must not keep the pointer.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    if (hop.code) *hop.code = code;
    if (hop.stalled) *hop.stalled = t.stalled;
    if (code != CURLE_OK && !t.headers_done) return wexa_base::fail(curl_error(code));
    Response r;
    r.status = t.status;
    r.headers = std::move(t.headers);
    r.body = std::move(t.body);
    // The size cases come first because stopping an oversized body also leaves a libcurl error
    // code, whose text would hide the real reason.
    if (t.too_large && success_status(t.status)) {
        r.too_large = true;
        r.body_error = std::string(kAnswerTooLarge);
    } else if (t.too_large) {
        r.body_error = "answer body too large";
    } else if (code != CURLE_OK) {
        r.body_error = curl_easy_strerror(code);
    }
    return r;
}

}  // namespace

namespace {

// Wipes header values and body in place, and only for requests marked secret.
void wipe_request(Request& req) {
    if (!req.secret) return;
    for (auto& h : req.headers)
        wexa_crypto::wipe({reinterpret_cast<std::uint8_t*>(h.value.data()), h.value.size()});
    if (req.body) wexa_crypto::wipe(*req.body);
}

}  // namespace

namespace {

// One hop: a request to one URL within the time left.
using HopFn =
    std::function<wexa_base::Result<Response, HttpError>(const Request&, std::chrono::milliseconds)>;

// Declared ahead because send and updater_get use it before its definition below.
wexa_base::Result<Response, HttpError> follow(Request req, std::chrono::milliseconds total, const HopFn& hop);

}  // namespace

// Sends through follow, with each hop borrowing a handle from the pool. The lock is held only
// while a handle is taken or returned, never during the transfer.
wexa_base::Result<Response, HttpError> HttpClient::send(Request req) const {
    return follow(std::move(req), profile_.total,
                  [this](const Request& r,
                         std::chrono::milliseconds remaining) -> wexa_base::Result<Response, HttpError> {
                      Easy handle;
                      if (profile_.idle_per_host != 0) {
                          std::lock_guard lock(pool_->mu);
                          if (!pool_->idle.empty()) {
                              // The most recently returned handle goes out first, as its
                              // connection is the likeliest to be still open.
                              handle = std::move(pool_->idle.back());
                              pool_->idle.pop_back();
                          }
                      }
                      if (!handle) handle.reset(curl_easy_init());
                      if (!handle) return wexa_base::fail(curl_error(CURLE_FAILED_INIT));
                      auto answer = perform(handle.get(), Hop{r, profile_, agent_, remaining});
                      if (profile_.idle_per_host != 0) {
                          std::lock_guard lock(pool_->mu);
                          // A negative count keeps every handle. One over the count stays in the
                          // local variable and is closed when the hop returns, after the lock is
                          // released.
                          if (profile_.idle_per_host < 0 ||
                              pool_->idle.size() < static_cast<std::size_t>(profile_.idle_per_host))
                              pool_->idle.push_back(std::move(handle));
                      }
                      return answer;
                  });
}

// Sends a single hop on a handle of its own, so a 3xx goes straight back to the caller and no
// pooled connection is used. The profile's total bounds this one hop.
wexa_base::Result<Response, HttpError> send_unfollowed(const HttpClient& client, Request req) {
    struct Wipe {
        Request& req;
        ~Wipe() { wipe_request(req); }
    } wipe{req};
    wexa_base::rt::BlockingScope waiting;
    Easy handle(curl_easy_init());
    if (!handle) return wexa_base::fail(curl_error(CURLE_FAILED_INIT));
    return perform(handle.get(), Hop{req, client.profile(), client.agent(), client.profile().total});
}

// Downloads with the updater's own bounds, following redirects like send but on a new handle for
// each hop. Failures are sorted into timeout, connect and other.
wexa_base::Result<Response, UpdaterHttpError> updater_get(const std::string& url,
                                                          const UpdaterProfile& profile) {
    if (!global_init())
        return wexa_base::fail(UpdaterHttpError{Failure::Other, curl_error(CURLE_FAILED_INIT).text});
    // A bound of a day stands for none: the stall bound is what ends a dead download.
    const auto total =
        profile.total.count() > 0 ? profile.total : std::chrono::milliseconds(std::chrono::hours(24));
    const Profile p{"updater", total, profile.connect, 0, Agent::Full};
    // Written by perform through the Hop and read by kind once follow has returned, so both
    // describe the last transfer that ran.
    CURLcode code = CURLE_OK;
    bool stalled = false;
    Request req{"GET", url, {}, std::nullopt};
    req.body_limit = profile.body_limit;
    auto answer = follow(
        std::move(req), total,
        [&](const Request& r, std::chrono::milliseconds remaining) -> wexa_base::Result<Response, HttpError> {
            Easy handle(curl_easy_init());
            if (!handle) return wexa_base::fail(curl_error(CURLE_FAILED_INIT));
            Hop hop{r, p, profile.agent, remaining, profile.stall, true, &code, &stalled};
            return perform(handle.get(), hop);
        });
    auto kind = [&] {
        // A stall is tested first because libcurl reports it as an abort by the callback, not as a
        // timeout.
        if (stalled || code == CURLE_OPERATION_TIMEDOUT) return Failure::TimedOut;
        if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
            code == CURLE_COULDNT_RESOLVE_PROXY)
            return Failure::Connect;
        return Failure::Other;
    };
    if (!answer) return wexa_base::fail(UpdaterHttpError{kind(), answer.error().text});
    // A download over body_limit is still returned, marked too_large, so the caller has to check
    // that; a body cut short by a stall or a lost connection becomes an error.
    if (answer->body_error && !answer->too_large)
        return wexa_base::fail(
            UpdaterHttpError{kind(), stalled ? "no data arrived in time" : *answer->body_error});
    return std::move(answer).value();
}

namespace {

// Runs hops until an answer is no redirect or may not be followed, and returns that answer. All
// hops share one deadline: with a total of 30 s and 12 s spent on the first, the second gets 18 s.
// The request is changed from hop to hop, and what is dropped from it on the way stays dropped.
wexa_base::Result<Response, HttpError> follow(Request req, std::chrono::milliseconds total,
                                              const HopFn& hop) {
    // Holds a reference, so it wipes whichever request is current when the function returns, on
    // every path.
    struct Wipe {
        Request& req;
        ~Wipe() { wipe_request(req); }
    } wipe{req};
    wexa_base::rt::BlockingScope waiting;
    const auto deadline = Clock::now() + total;
    // Taken from the first URL only: a request that began with https is never led to plain http,
    // while one that began with http may go either way.
    const bool plain_allowed = istarts_with(req.url, "http://");
    Url first = parse(req.url);
    std::optional<Origin> first_origin = first ? origin_of(first.get()) : std::nullopt;

    for (int redirects = 0;; ++redirects) {
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) return wexa_base::fail(curl_error(CURLE_OPERATION_TIMEDOUT));

        auto answer = hop(req, remaining);
        if (!answer) return answer;

        auto location = answer->header("location");
        if (!is_redirect(answer->status) || !location) return answer;
        // Tested after the answer, so kMaxRedirects redirects are followed and the next one fails.
        if (redirects == kMaxRedirects) return wexa_base::fail(curl_error(CURLE_TOO_MANY_REDIRECTS));

        // Resolve the target against the current URL; a target outside the rules is not followed
        // and its 3xx answer goes back to the caller.
        Url here = parse(req.url);
        if (!here) return answer;
        std::string target(*location);
        if (curl_url_set(here.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
            return answer;
        Url current = parse(req.url);
        auto from = current ? origin_of(current.get()) : std::nullopt;
        auto to = origin_of(here.get());
        if (!from || !to) return answer;
        if (!(to->scheme == "https" || (to->scheme == "http" && plain_allowed))) return answer;
        // Compares with the first host, not the current one. Only the host counts here, so a
        // change of port passes.
        if (req.stay_on_host && (!first_origin || to->host != first_origin->host)) return answer;
        char* next_url = nullptr;
        if (curl_url_get(here.get(), CURLUPART_URL, &next_url, 0) != CURLUE_OK) return answer;

        Request next = req;
        next.url = take(next_url);
        // A change of scheme, host or port alone makes it another origin, so going from http to
        // https on the same host also drops the sensitive headers.
        bool cross = !(*from == *to);
        std::uint16_t s = answer->status;
        // A 303 turns everything but HEAD into GET, while 301 and 302 do so only for POST. A PUT
        // answered with 301, and any method with 307 or 308, keeps its method and body.
        bool to_get = s == 303 ? req.method != "HEAD" : ((s == 301 || s == 302) && req.method == "POST");
        if (to_get) {
            next.method = "GET";
            next.body.reset();
            std::erase_if(next.headers, [](const Header& h) {
                return iequals(h.name, "content-type") || iequals(h.name, "content-length");
            });
        } else if (cross && next.body && !next.body->empty()) {
            return answer;  // the body would have to be replayed to another origin
        }
        if (cross) {
            // The next hop is built from this stripped copy, so the headers do not come back even
            // if a later redirect returns to the first host.
            std::erase_if(next.headers, sensitive);
            next.body.reset();
        }
        // next is a full copy, so the old request has to be wiped before the assignment replaces
        // its buffers.
        wipe_request(req);
        req = std::move(next);
    }
}

}  // namespace

namespace {

// For callers that have no way to report an error: without a client the process ends.
Http build_or_die(const Profile& p) {
    auto c = HttpClient::make(p);
    if (!c) {
        std::fputs("http client\n", stderr);
        std::abort();
    }
    return std::move(c).value();
}

Result<Http> build(const Profile& p) {
    auto c = HttpClient::make(p);
    if (!c) return fail(Error::Network{c.error().text});
    return std::move(c).value();
}

}  // namespace

Http http() {
    return build_or_die(kHttpProfile);
}
Result<Http> fresh() {
    return build(kFreshProfile);
}
Result<Http> fresh_download() {
    return build(kFreshDownloadProfile);
}

Error net(const HttpError& e) {
    return Error::Network{e.text};
}

// Gets the "error" member of a JSON answer as printable text, or an empty string when the body is
// incomplete, is not a JSON object or lacks that member. {"error":"busy"} gives busy.
std::string error_detail(const Response& r) {
    if (r.body_error) return {};
    auto v = within_memory([&] { return wexa_base::json::parse(wexa_base::as_text(r.body)); });
    if (!v || !v->is_object()) return {};
    const auto* e = v->find("error");
    if (!e) return {};
    if (e->is_string()) return wexa_proto::utf8::printable(e->as_string());
    // An error that is no string, such as an object, is written back out as JSON so that its
    // content is not lost.
    wexa_base::json::Writer w;
    w.value(*e);
    return wexa_proto::utf8::printable(w.take());
}

// Does not test for success: a 200 would come back as Error::Server, so call it only for answers
// already judged to have failed. The 404 and 409 cases carry no detail from the body.
Error status_error(const Response& r) {
    switch (r.status) {
        case 401:
            return Error::NotAuthorized{error_detail(r)};
        case 404:
            return Error::NotFound{};
        case 409:
            return Error::Conflict{};
        default:
            return Error::Server{r.status, error_detail(r)};
    }
}

}  // namespace wexa_client::net
