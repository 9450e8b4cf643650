/*
 * Exercises the loopback HTTP bridge behind a call's browser window, along with the search for a
 * browser, its launch and the end of a call whose window is gone. The server tests start a real
 * bridge, send it hand-written requests over plain sockets and compare the exact replies. The
 * bridge's callbacks run on its own threads and record what they were given under one mutex, and
 * tests wait for those records on a condition with a bound. Cases that need another user or
 * refused sockets run in a forked child that reports through a pipe. Helpers precede the tests
 * that use them, and fixtures set their timings before the bridge starts.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "app/src/calls/bridge.hpp"
#include "app/src/calls/open.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/window_page.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-base/src/runtime.hpp"

namespace wexa_app_lib::call_window {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Creates missing parent directories first, so a test can name a deep path at once. With `exec`
// the owner gets read, write and execute; without it the file keeps the default mode and cannot be
// run as a program.
void write_file(const fs::path& p, const std::string& text, bool exec = false) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // That matters for scripts started later: Linux refuses to run a file that is still open for
    // writing.
    std::ofstream(p) << text;
    if (exec) fs::permissions(p, fs::perms::owner_all);
}

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison in the caller.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(CallBrowser, NamesComeBeforeDirectoriesAndSnapIsSkipped) {
    TempDir t;
    const auto a = t.path / "a", b = t.path / "b", snap = t.path / "snap";
    write_file(a / "opera", "", true);
    write_file(b / "chromium", "", true);
    Discovery d;
    d.snap = snap;
    d.path = a.string() + ":" + b.string();
    // Directory `a` comes first on the path but holds only opera, and `b` holds chromium. The
    // result is `b / "chromium"`, so each name is tried through all directories before the next
    // name is.
    EXPECT_EQ(find_browser(d), b / "chromium");

    // A chromium that links into the snap tree loses to a later name.
    const auto c = t.path / "c";
    write_file(snap / "bin" / "chromium", "", true);
    fs::create_directories(c);
    // The link itself lies outside the snap directory. Only by resolving it can the search tell
    // that the program belongs to snap and move on to google-chrome.
    fs::create_symlink(snap / "bin" / "chromium", c / "chromium");
    write_file(c / "google-chrome", "", true);
    d.path = c.string();
    EXPECT_EQ(find_browser(d), c / "google-chrome");
    d.path = (snap / "bin").string();
    // Here the path names the snap directory itself, and with no other candidate left the search
    // gives nothing rather than the snap browser.
    EXPECT_EQ(find_browser(d), std::nullopt);

    // The override: a missing file or a directory falls back to the path; one under snap is used.
    d.path = b.string();
    d.override_path = (t.path / "missing").string();
    EXPECT_EQ(find_browser(d), b / "chromium");
    d.override_path = a.string();
    EXPECT_EQ(find_browser(d), b / "chromium");
    // The snap rule binds only what is found by searching: an explicit override is taken as the
    // user's choice, provided it names an existing file.
    d.override_path = (snap / "bin" / "chromium").string();
    EXPECT_EQ(find_browser(d), snap / "bin" / "chromium");

    // Starting from a fresh value clears the path, the override and the snap directory together,
    // so nothing set above can supply a browser.
    d = Discovery{};
    EXPECT_EQ(find_browser(d), std::nullopt);
    EXPECT_EQ(
        engine_json(std::nullopt),
        R"({"available":false,"browser":null,"install":[["Debian 13","sudo apt install chromium"],)"
        R"x(["Fedora","sudo dnf install chromium"],["Ubuntu 24.04 (Google Chrome)",)x"
        R"("wget https://dl.google.com/linux/direct/google-chrome-stable_current_amd64.deb && sudo apt )"
        R"(install ./google-chrome-stable_current_amd64.deb"]]})");
    // 47 is the length of the expected prefix. The install list that may follow is left out of the
    // comparison.
    EXPECT_EQ(engine_json(fs::path("/usr/bin/chromium")).substr(0, 47),
              R"({"available":true,"browser":"/usr/bin/chromium")");
}

TEST(CallBrowser, ChildEnvironmentDropsBundleAndMediaVariables) {
    // The last three entries and HOME are the ones that must survive. `gst_lower` shows that the
    // match respects case, and `XGST_X` that GST_ counts only at the start of a name.
    const std::vector<std::string> env{"HOME=/h",
                                       "OWD=/x",
                                       "ARGV0=a",
                                       "APPDIR=/a",
                                       "APPIMAGE=/i",
                                       "LD_PRELOAD=l",
                                       "LD_LIBRARY_PATH=/l",
                                       "PERLLIB=p",
                                       "GTK_PATH=g",
                                       "PYTHONPATH=p",
                                       "QT_PLUGIN_PATH=q",
                                       "GST_PLUGIN_PATH=g",
                                       "GIO_MODULE_DIR=g",
                                       "GDK_PIXBUF_MODULE_FILE=g",
                                       "gst_lower=1",
                                       "XGST_X=1",
                                       "DISPLAY=:1"};
    EXPECT_EQ(child_environment(env),
              (std::vector<std::string>{"HOME=/h", "gst_lower=1", "XGST_X=1", "DISPLAY=:1"}));
}

// A page's raw exchange with the bridge: the status, the headers in lower case, the body.
struct Http {
    // Stays 0 when the connection ended before a complete header block came, so such a reply
    // equals no real HTTP status.
    int status = 0;
    // A repeated header keeps its last value, since each line is stored by assignment. Reading a
    // header that did not come with `[]` gives an empty string.
    std::map<std::string, std::string> headers;
    std::string body;
};

// Sends the bytes exactly as given, with no URL clean-up or added headers, so tests can send
// requests an ordinary client would refuse to make. It returns once the server closes the
// connection, because the end of the stream is what ends the read loop.
Http raw_http(std::uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::size_t sent = 0;
    while (sent < request.size()) {
        // Without MSG_NOSIGNAL a server that closed early would raise SIGPIPE and kill the whole
        // test process.
        auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        // A server may refuse a large body before it has read all of it. The loop then stops
        // sending and goes on to read whatever reply was given.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    Http h;
    auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) return h;
    // The header block is cut before the blank line, so its last line has no carriage return while
    // the others still end in one. That is why the return is stripped below only where it is
    // found.
    std::istringstream head(got.substr(0, end));
    std::string line;
    std::getline(head, line);
    // In "HTTP/1.1 200 OK" the version and the space take 9 characters, so the three from index 9
    // are "200". A shorter status line leaves the status at 0.
    if (line.size() >= 12) h.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string k = line.substr(0, colon);
        for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Skips the colon and the one space after it: "content-type: text/plain" gives
        // "text/plain". The helper counts on that space being there.
        h.headers[k] = line.substr(colon + 2);
    }
    h.body = got.substr(end + 4);
    return h;
}

// Runs one bridge per test and keeps what its callbacks received. The settings object is shared
// with the running bridge, so a test can change a wait or the socket table's path between two
// requests.
struct BridgeServer : ::testing::Test {
    std::shared_ptr<Settings> settings = std::make_shared<Settings>();
    std::shared_ptr<Bridge> bridge;
    // Guards `invoked`, `chunks` and `hung`, which the bridge's threads write while the test
    // thread reads them.
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> invoked;  // name, args as JSON
    std::vector<std::size_t> chunks;
    std::vector<std::string> hung;  // calls of windows found gone
    std::condition_variable hung_more;

    // Lets a derived fixture replace the short default timings. SetUp calls it after the defaults
    // and before the bridge starts, so what it sets wins from the first request on.
    virtual void tune(Settings&) {}
    void SetUp() override {
        // The bridge serves only connections owned by this user, so it has to be the one the tests
        // themselves run as.
        settings->uid = static_cast<std::uint32_t>(::getuid());
        settings->threads = 8;
        // An idle event poll is held for 300 ms and a window may go 400 ms without one. The second
        // must be the longer, with room for the page to send its next poll.
        settings->poll_wait = std::chrono::milliseconds(300);
        settings->window_gone = std::chrono::milliseconds(400);
        tune(*settings);
        // The list is changed under the lock, but the waiter is notified after it is released, so
        // the woken thread does not run straight into a held mutex.
        settings->hang_up = [this](Bridge&, const std::string& call) {
            {
                std::lock_guard l(mu);
                hung.push_back(call);
            }
            hung_more.notify_all();
        };
        settings->invoke =
            [this](Bridge&, std::string_view name,
                   const wexa_base::json::Value& args) -> wexa_base::Result<std::string, std::string> {
            std::lock_guard l(mu);
            // Recorded before the outcome is chosen, so the failing command "bad" is counted among
            // the calls too.
            invoked.emplace_back(std::string(name), wexa_base::json::write(args));
            if (name == "bad") return wexa_base::fail(std::string("it failed"));
            return std::string(R"({"ok":1})");
        };
        // Keeps only the size of a chunk, which is enough to tell which uploads got through
        // without copying megabytes.
        settings->chunk = [this](const std::string&, wexa_base::Bytes b) -> wexa_base::Status {
            std::lock_guard l(mu);
            chunks.push_back(b.size());
            return {};
        };
        auto started = start(settings);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so tests may use `bridge`
        // without checking it for null.
        ASSERT_TRUE(started) << started.error();
        bridge = *started;
        watch(bridge, settings);
    }

    // Returns a copy taken under the lock, so the caller can compare it while further hang-ups
    // arrive.
    std::vector<std::string> hung_up() {
        std::lock_guard l(mu);
        return hung;
    }
    // Waits up to 30 s for the hang-ups to be `want`.
    bool hung_up_become(const std::vector<std::string>& want) {
        // The predicate is checked before the first wait, so a hang-up that came earlier is not
        // missed. The whole list is compared, order and repeats included: a call hung up twice
        // gives {"c1", "c1"}, which never equals {"c1"}, and the wait runs out.
        std::unique_lock l(mu);
        return hung_more.wait_for(l, std::chrono::seconds(30), [&] { return hung == want; });
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(bridge->port); }
    std::string path(const std::string& rest) const { return "/" + bridge->secret + "/" + rest; }
    // `extra` must consist of whole header lines, each with its own line end, because the blank
    // line that closes the headers follows it directly.
    Http get(const std::string& target, const std::string& extra = "") {
        return raw_http(bridge->port,
                        "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra + "\r\n");
    }
    // The length is taken from `body`, so `extra` must not carry a second Content-Length.
    Http post(const std::string& target, const std::string& body, const std::string& extra = "") {
        return raw_http(bridge->port, "POST " + target + " HTTP/1.1\r\nHost: " + host() +
                                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                                          extra + "\r\n" + body);
    }
};

TEST_F(BridgeServer, HostOriginAndSecret) {
    const std::string target = path("ui/call.html");
    auto port = std::to_string(bridge->port);
    EXPECT_EQ(
        raw_http(bridge->port, "GET " + target + " HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n").body,
        "forbidden");
    EXPECT_EQ(raw_http(bridge->port, "GET " + target + " HTTP/1.1\r\n\r\n").status, 403);
    auto bad_origin = get(target, "Origin: http://localhost:" + port + "\r\n");
    EXPECT_EQ(bad_origin.status, 403);
    EXPECT_EQ(bad_origin.body, "forbidden");
    EXPECT_EQ(get(target, "Origin: http://127.0.0.1:" + port + "\r\n").status, 200);
    // A wrong secret, and below a path with none, get the same 404 as an unknown page, so the
    // reply does not tell the two apart.
    auto wrong = get("/" + std::string(64, 'a') + "/ui/call.html");
    EXPECT_EQ(wrong.status, 404);
    EXPECT_EQ(wrong.body, "not found");
    EXPECT_EQ(get("/ui/call.html").status, 404);
}

TEST_F(BridgeServer, ServesOnlyTheCallScreen) {
    for (const char* rest : {"ui/call.html", "ui/vendor/livekit/livekit-client.umd.js", "ui/call-host.js"}) {
        auto r = get(path(rest));
        EXPECT_EQ(r.status, 200) << rest;
        EXPECT_FALSE(r.body.empty()) << rest;
        EXPECT_FALSE(r.headers["content-type"].empty()) << rest;
        EXPECT_EQ(r.headers["cache-control"], "no-store");
        EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
        EXPECT_EQ(r.headers["referrer-policy"], "no-referrer");
        EXPECT_EQ(r.headers["content-security-policy"],
                  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src "
                  "'self'; media-src 'self' blob: mediastream:; worker-src 'self' blob:; connect-src 'self'; "
                  "object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'; frame-ancestors "
                  "'none'");
    }
    // A call's page reaches the server its join names, and no other.
    for (const auto& [url, sources] : std::vector<std::pair<std::string, std::string>>{
             {"wss://calls.example.org/", " wss://calls.example.org https://calls.example.org"},
             {"ws://127.0.0.1:7880", " ws://127.0.0.1:7880 http://127.0.0.1:7880"},
             {"ws://calls.example.org", ""}}) {
        wexa_client::calls::CallJoin join;
        join.call.id = "c0ffee";
        join.url = url;
        // The id is the same on each round, so a newly kept join must replace the earlier one;
        // otherwise the last round, which expects no added source, would still find the server
        // before it.
        bridge->keep(join);
        const auto policy = get(path("ui/call.html?call=c0ffee")).headers["content-security-policy"];
        // The closing "; " is part of the searched text, which proves that no further source
        // follows the expected ones.
        EXPECT_NE(policy.find("connect-src 'self'" + sources + "; "), std::string::npos) << policy;
        // The id is one letter longer than the kept one, so the lookup has to match whole ids and
        // not a prefix.
        EXPECT_NE(get(path("ui/call.html?call=c0ffeee"))
                      .headers["content-security-policy"]
                      .find("connect-src 'self'; "),
                  std::string::npos);
    }
    EXPECT_NE(get(path("ui/call.html")).body.find("<title>WEXA call</title>"), std::string::npos);
    // The dotted paths, plain and percent-encoded, would lead from ui/assets to ui/index.html if
    // resolved. They must get the same 404 as a direct request for that page.
    for (const char* rest :
         {"ui/index.html", "ui/app.js", "ui/assets/../index.html", "ui/assets/%2e%2e/index.html", "nope/x"}) {
        auto r = get(path(rest));
        EXPECT_EQ(r.status, 404) << rest;
        EXPECT_EQ(r.body, "not found");
        EXPECT_EQ(r.headers["content-type"], "text/plain");
    }
    // The route exists for POST, as the invoke test shows, so the 404 here comes from the method.
    for (const char* method : {"PUT", "DELETE"})
        EXPECT_EQ(raw_http(bridge->port, std::string(method) + " " + path("invoke/calls") +
                                             " HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 0\r\n\r\n")
                      .status,
                  404);
}

TEST(BridgeRequests, CursorAndTokenReading) {
    // A query that cannot be read as a number counts as 0, the start of the feed.
    // 18446744073709551616 is 2^64, one more than 64 bits hold, so it falls to 0 instead of
    // wrapping. The first `since` wins (3, not 9), a leading plus is accepted, and the key must
    // match in full.
    const std::vector<std::pair<std::string, std::uint64_t>> cursors{
        {"", 0},         {"since=abc", 0},
        {"since=+5", 5}, {"x=1&since=3&since=9", 3},
        {"since=", 0},   {"since=18446744073709551616", 0},
        {"since=7x", 0}, {"asince=4", 0}};
    for (const auto& [q, want] : cursors) EXPECT_EQ(since(q), want) << q;
    // A token is exactly 32 hex digits in either case: 31 and 33 characters fail, and so does a
    // "g" in the last place.
    EXPECT_TRUE(rec_token(std::string(32, 'A')));
    EXPECT_FALSE(rec_token(std::string(31, 'a')));
    EXPECT_FALSE(rec_token(std::string(33, 'a')));
    EXPECT_FALSE(rec_token(std::string(31, 'a') + "g"));
    // Leading slashes are skipped however many there are. The first part is the secret, the second
    // the route, and the rest keeps its own slashes up to the question mark.
    auto t = split_target("///s/ui/vendor/livekit/x.js?since=1");
    EXPECT_EQ(t.secret, "s");
    EXPECT_EQ(t.route, "ui");
    EXPECT_EQ(t.rest, "vendor/livekit/x.js");
    EXPECT_EQ(t.query, "since=1");
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
        "   1: 0100007F:9C41 0100007F:1F90 08 00000000:00000000 00:00000000 00000000     0        0 2 1\n";
    const std::uint32_t lo = *ipv4("127.0.0.1");
    auto row = [&](std::uint16_t port) {
        // Both ends of the connection are given, since a local port alone may appear in several
        // rows.
        auto r = socket_row(table, {lo, port}, {lo, 0x1F90});
        return r ? std::optional(std::pair{r->uid, r->state}) : std::nullopt;
    };
    EXPECT_EQ(row(0x9C40), std::pair(1000u, std::uint8_t{1}));
    EXPECT_EQ(row(0x9C41), std::pair(0u, std::uint8_t{8}));
    // No row has this port, and the result is empty rather than a uid of 0, which would mean root.
    EXPECT_EQ(row(0x9C42), std::nullopt);
}

// Only the id is filled in, so tests can look for one particular event in the feed's JSON by its
// id.
wexa_client::UiEvent call_event(std::string id) {
    wexa_client::calls::CallInfo info;
    info.id = std::move(id);
    return wexa_client::UiEvent{wexa_client::UiEvent::Call{info}};
}

TEST_F(BridgeServer, EventFeedWaitsAndCountsPastTrims) {
    // Five events move the cursor to 5. A poll from 5 then finds nothing, is held for the poll
    // wait and returns an empty list with the cursor unchanged.
    bridge->append(std::vector<wexa_client::UiEvent>(5, call_event("c")));
    auto all = get(path("events"));
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(all.headers["content-type"], "application/json");
    EXPECT_NE(all.body.find(R"("next":5})"), std::string::npos);
    EXPECT_EQ(get(path("events?since=5")).body, R"({"events":[],"next":5})");

    // Each new event comes only once a window's poll waits for it.
    auto once_polled = [this](const std::string& call, const std::string& text) {
        return std::thread([this, call, text] {
            EXPECT_TRUE(bridge->windows_become(std::chrono::seconds(30), [&](const auto& windows) {
                auto it = windows.find(call);
                return it != windows.end() && it->second.polls == 1;
            }));
            bridge->append({call_event(text)});
        });
    };
    // Polls are counted only for windows the bridge knows, so the window must be opened before the
    // helper thread can see one.
    bridge->window_opened("w1");
    std::thread later = once_polled("w1", "new");
    auto woke = get(path("events?since=5&call=w1"));
    later.join();
    EXPECT_NE(woke.body.find(R"("id":"new")"), std::string::npos) << woke.body;
    EXPECT_NE(woke.body.find(R"("next":6})"), std::string::npos) << woke.body;

    // Past a trim the cursor still counts every event: a waiting page gets each new one.
    settings->poll_wait = std::chrono::milliseconds(5000);
    // The feed has 6 events by now, so this brings the total to 2001. The poll from 2001 therefore
    // waits for the next one alone, and none of the "old" events may come with it.
    bridge->append(std::vector<wexa_client::UiEvent>(1995, call_event("old")));
    bridge->window_opened("w2");
    std::thread trim = once_polled("w2", "ended");
    auto after = get(path("events?since=2001&call=w2"));
    trim.join();
    EXPECT_EQ(bridge->events.size(), 1001u);
    // 5 + 1 + 1995 + 1 makes 2002 events, of which 1001 were dropped and 1001 are kept. The cursor
    // is the sum of the two and so never moves back when old events are trimmed.
    EXPECT_EQ(bridge->trimmed, 1001u);
    // The 14 characters are the tail of the reply from the closing bracket of the event list on.
    EXPECT_EQ(after.body.substr(after.body.size() - 14), R"(],"next":2002})");
    EXPECT_NE(after.body.find(R"("id":"ended")"), std::string::npos);
    EXPECT_EQ(after.body.find(R"("id":"old")"), std::string::npos);
    // A cursor below the oldest kept starts from it.
    auto old = get(path("events?since=3"));
    EXPECT_NE(old.body.find(R"("id":"old")"), std::string::npos);
    // Both windows' pages stopped polling: each is ended (and none after the test).
    EXPECT_TRUE(hung_up_become({"w1", "w2"}));
}

// A window's call is ended once its page has held no event poll open for the wait: a page that polls
// again in time goes on, one that stops is hung up once, and a browser's exit counts only when no
// poll follows. Before either, the browser may still be starting; other calls' polls do not count.
TEST_F(BridgeServer, AWindowThatStopsPollingIsHungUp) {
    // Window c2 is opened but not polled until its browser exits, and it must outlast all the
    // polls below: the idle time starts to count only with a window's first poll.
    bridge->window_opened("c1");
    bridge->window_opened("c2");
    auto last = std::chrono::steady_clock::now();  // as the last poll was sent
    // Nothing is in the feed, so each poll is held for 300 ms. Three of them last longer than the
    // 400 ms limit, and the window survives because an open poll is not idle time.
    for (int i = 0; i < 3; ++i) {
        last = std::chrono::steady_clock::now();
        EXPECT_EQ(get(path("events?since=0&call=c1")).status, 200);
    }
    // A poll for a call without a window, held for another 300 ms. It must neither open a window
    // c9 nor extend c1, which at this point has been idle for less than its 400 ms.
    EXPECT_EQ(get(path("events?since=0&call=c9")).status, 200);
    EXPECT_EQ(hung_up(), std::vector<std::string>{}) << "polled in time";
    ASSERT_TRUE(hung_up_become({"c1"}));
    // The last poll was held for its wait; the window idled from its end on.
    EXPECT_GE(std::chrono::steady_clock::now() - last, settings->poll_wait + settings->window_gone);

    // No page ever polled for c2, so the exit of its browser is the only sign that the window is
    // gone.
    bridge->browser_exited("c2");
    ASSERT_TRUE(hung_up_become({"c1", "c2"}));
    std::lock_guard l(bridge->windows_mu);
    // Hanging up also removes the window's entry, so no call can be ended a second time.
    EXPECT_TRUE(bridge->windows.empty());
}

// The watchdog far beyond the test's bound: only a page that left ends its window, at once after the
// grace unless a page of it polls again.
struct BridgeLeft : BridgeServer {
    // The fixture's waits are bounded by 30 s, below the 60 s watchdog. A hang-up seen in time can
    // therefore only come from the 2 s grace after a page left.
    void tune(Settings& s) override {
        s.poll_wait = std::chrono::seconds(30);
        s.window_gone = std::chrono::seconds(60);
        s.window_left = std::chrono::milliseconds(2000);
    }
    // Returns a copy, so the lock is not held while the test compares it. A poll count of -1
    // stands for a window that no longer exists, which a real count cannot be.
    Window window(const std::string& call) {
        std::lock_guard l(bridge->windows_mu);
        auto it = bridge->windows.find(call);
        return it == bridge->windows.end() ? Window{.polls = -1} : it->second;
    }
    // Whether the window of `call` comes to hold `polls` open (and `left` when asked) within the bound.
    bool window_becomes(const std::string& call, int polls, bool left = false) {
        return bridge->windows_become(
            std::chrono::seconds(30), [&](const std::map<std::string, Window>& all) {
                auto it = all.find(call);
                // `left` is compared even when the caller does not pass it: the default asks for a
                // window that is not marked as left.
                return it != all.end() && it->second.polls == polls && it->second.left == left;
            });
    }
    // Returns once the request is sent, which does not mean the bridge has counted it. Callers
    // follow it with `window_becomes` before they rely on the poll.
    std::unique_ptr<testing::PagePoll> page(const std::string& call) {
        auto p = std::make_unique<testing::PagePoll>(bridge->port, path("events?since=0&call=" + call));
        EXPECT_TRUE(p->sent());
        return p;
    }
};

TEST_F(BridgeLeft, APageThatLeavesEndsItsWindowAndAReloadKeepsIt) {
    wexa_client::calls::CallJoin join;
    join.call.id = "c1";
    bridge->keep(join);
    bridge->window_opened("c1");
    auto first = page("c1");
    ASSERT_TRUE(window_becomes("c1", 1));
    // A reload whose page polls before the old one is seen gone, and one that polls just after.
    auto second = page("c1");
    ASSERT_TRUE(window_becomes("c1", 2));
    first->leave();
    ASSERT_TRUE(window_becomes("c1", 1));
    second->leave();
    ASSERT_TRUE(window_becomes("c1", 0, true));
    // Sent within the 2 s grace. The new poll clears the mark, as the next check shows, and the
    // hang-up that was due does not happen.
    auto third = page("c1");
    ASSERT_TRUE(window_becomes("c1", 1));
    EXPECT_EQ(hung_up(), std::vector<std::string>{});
    ASSERT_TRUE(bridge->join_of("c1")) << "the reloaded page joins again";

    // The page goes for good: its call ends long before the watchdog, and its join goes with it.
    third->leave();
    ASSERT_TRUE(hung_up_become({"c1"}));
    // The window is gone from the map, not merely without polls.
    EXPECT_EQ(window("c1").polls, -1);
    EXPECT_FALSE(bridge->join_of("c1"));

    // A browser gone after its page polled, with no poll open: the same grace, not the watchdog.
    bridge->window_opened("c2");
    // Gives the poll from 0 something to return at once. With an empty feed it would be held for
    // this fixture's 30 s.
    bridge->append({wexa_client::UiEvent{wexa_client::UiEvent::Removed{"x"}}});
    EXPECT_EQ(get(path("events?since=0&call=c2")).status, 200);
    bridge->browser_exited("c2");
    EXPECT_TRUE(hung_up_become({"c1", "c2"}));
}

// Works on a bare bridge with no server or watcher, so the counts change only through the calls
// made here.
TEST(BridgeRequests, OnlyAWindowsOwnPollsCount) {
    Bridge b;
    b.window_opened("c1");
    // Two begins and one end leave one poll open for c1. The calls for c0, which has no window,
    // must change nothing and add no entry.
    b.poll_begins("c1");
    b.poll_begins("c1");
    b.poll_ends("c1");
    b.poll_ends("c0");
    b.browser_exited("c0");
    {
        std::lock_guard l(b.windows_mu);
        // Checked before the `[]` lookups below, which would themselves insert a missing window
        // and hide the error.
        ASSERT_EQ(b.windows.size(), 1u);
        EXPECT_EQ(b.windows["c1"].polls, 1);
        EXPECT_TRUE(b.windows["c1"].watched);
    }
    // The first end brings the count from 1 to 0 and the second must leave it there. With both
    // waits at zero the window is then due at once.
    b.poll_ends("c1");
    b.poll_ends("c1");  // never below none
    EXPECT_EQ(b.next_gone(std::chrono::milliseconds(0), std::chrono::milliseconds(0)), "c1");
}

TEST_F(BridgeServer, RecordingChunksAreBounded) {
    const std::string token(32, 'b');
    // A chunk of exactly the limit is still accepted; the limit itself is inclusive.
    auto ok = post(path("rec/" + token), std::string(kChunkMax, 'x'));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "null");
    // A chunked body declares no total, so its size is known only as it arrives. The size line is
    // hexadecimal: 800001 is 8388609, which has to equal kChunkMax + 1 for the framing to match
    // the bytes sent.
    auto big = raw_http(bridge->port, "POST " + path("rec/" + token) + " HTTP/1.1\r\nHost: " + host() +
                                          "\r\nTransfer-Encoding: chunked\r\n\r\n800001\r\n" +
                                          std::string(kChunkMax + 1, 'x') + "\r\n0\r\n\r\n");
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, "chunk too large");
    // No body follows the headers. The 9000000 bytes declared are over the limit, and the refusal
    // must come from that number without waiting for data.
    auto declared = raw_http(bridge->port, "POST " + path("rec/" + token) + " HTTP/1.1\r\nHost: " + host() +
                                               "\r\nContent-Length: 9000000\r\n\r\n");
    EXPECT_EQ(declared.status, 413);
    for (std::string bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g"})
        EXPECT_EQ(post(path("rec/" + bad), "x").status, 404) << bad;
    std::lock_guard l(mu);
    // Just one size is recorded, so neither the oversized uploads nor those with a malformed token
    // reached the callback.
    EXPECT_EQ(chunks, std::vector<std::size_t>{kChunkMax});
}

TEST_F(BridgeServer, InvokeRunsCommandsWithLenientArguments) {
    auto r = post(path("invoke/calls"), R"({"a":1})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.body, R"({"ok":1})");
    // A body that is not JSON does not stop the command, which runs with null as its arguments.
    post(path("invoke/calls"), "not json");
    // Well-formed JSON of 70008 bytes, but too long to be read: this command runs with null as
    // well.
    post(path("invoke/call_keys"), "{\"a\":\"" + std::string(70000, 'x') + "\"}");
    auto bad = post(path("invoke/bad"), "{}");
    // The text of the error comes back as the body, in plain text instead of JSON.
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(bad.headers["content-type"], "text/plain");
    EXPECT_EQ(bad.body, "it failed");
    std::lock_guard l(mu);
    ASSERT_EQ(invoked.size(), 4u);
    EXPECT_EQ(invoked[0], (std::pair<std::string, std::string>{"calls", R"({"a":1})"}));
    EXPECT_EQ(invoked[1].second, "null");
    EXPECT_EQ(invoked[2], (std::pair<std::string, std::string>{"call_keys", "null"}));
}

TEST_F(BridgeServer, TicketOpensThePageOnce) {
    // The URL carries a ticket in place of the bridge's secret, which the check on `target`
    // confirms. The secret reaches the browser only through the redirect.
    const std::string url = entry_url(*bridge, "c0ffee");
    const std::string prefix = "http://" + host();
    ASSERT_EQ(url.substr(0, prefix.size()), prefix);
    const std::string target = url.substr(prefix.size());
    EXPECT_EQ(target.find(bridge->secret), std::string::npos);
    auto first = get(target);
    EXPECT_EQ(first.status, 303);
    // The id appears twice because the two parts have different readers: the query goes to the
    // server, which chooses the page's policy by it, while a browser keeps the fragment to itself.
    EXPECT_EQ(first.headers["location"], "/" + bridge->secret + "/ui/call.html?call=c0ffee#c0ffee");
    EXPECT_EQ(get(target).status, 404);
}

TEST_F(BridgeServer, ATicketExpires) {
    wexa_base::rt::ManualClock clock;
    // The clock is replaced for the whole process and points at a local variable. The checks until
    // it is reset are non-fatal on purpose of order: a fatal one would return early and leave the
    // pointer behind.
    wexa_base::rt::set_clock(&clock);
    const std::string prefix = "http://" + host();
    // Two tickets are needed because opening one uses it up: `soon` is tried 1 ms before the limit
    // and `late` exactly at it.
    const std::string late = entry_url(*bridge, "c0ffee").substr(prefix.size());
    const std::string soon = entry_url(*bridge, "c0ffee").substr(prefix.size());
    clock.advance_ms(kTicketMs - 1);
    EXPECT_EQ(get(soon).status, 303);
    clock.advance_ms(1);
    EXPECT_EQ(get(late).status, 404);
    // Expired ones are dropped as new ones are made.
    entry_url(*bridge, "c0ffee");
    wexa_base::rt::set_clock(nullptr);
    std::lock_guard lock(bridge->tickets_mu);
    // `soon` was removed by its use and `late` when the new ticket was made, which leaves the new
    // one.
    EXPECT_EQ(bridge->tickets.size(), 1u);
}

TEST_F(BridgeServer, TheSocketTableNamesTheOwnerToo) {
    settings->sockets = "/proc/net/tcp";
    EXPECT_EQ(get(path("ui/call.html")).status, 200);
    // Without a readable table nobody is served.
    settings->sockets = "/nonexistent/tcp";
    // An owner that cannot be determined is treated as a stranger: the request is refused, not let
    // through.
    EXPECT_EQ(get(path("ui/call.html")).status, 403);
}

// What a forked child wrote to its pipe until it closed it, and how it ended. The pipe's write end is
// the child's alone; a child still writing after `bound` is killed, so nothing here waits longer.
struct ChildEnd {
    std::string said;
    bool in_time = false;  // the pipe closed within the bound
    int status = 0;        // as waitpid gives it
};
template <class Body>
ChildEnd in_child(Body body, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    // The defaults describe a failure, so a pipe or fork that could not be made is reported as a
    // child that did not finish in time.
    ChildEnd end;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return end;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        // The child must leave through `_exit` right after the body. Returning would run the rest
        // of the test program a second time and its exit handlers with it.
        body(out[1]);
        ::_exit(0);
    }
    ::close(out[1]);
    if (child < 0) {
        ::close(out[0]);
        return end;
    }
    // One deadline is fixed for the whole exchange, so a child that writes a little now and then
    // cannot stretch the bound.
    const auto until = std::chrono::steady_clock::now() + bound;
    char buf[256];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{out[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        // An interrupted poll is no timeout: the loop starts again with the time that is left.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Zero bytes mean that the last write end was closed, which is why the parent gave up
            // its own copy after the fork. A read error also ends the loop but leaves the flag
            // false.
            end.in_time = n == 0;
            break;
        }
        end.said.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Done before the wait below, which has no bound of its own and would hang on a child that
    // keeps running.
    if (!end.in_time) ::kill(child, SIGKILL);
    while (::waitpid(child, &end.status, 0) < 0 && errno == EINTR) {
    }
    return end;
}

TEST_F(BridgeServer, OtherUsersSocketsAreRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run a request as another user";
    // The bridge's threads run while this forks: the child makes system calls only, on what was made
    // before the fork (no allocation, no lock another thread may have held).
    const std::string request =
        "GET " + path("ui/call.html") + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(bridge->port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto end = in_child([&](int out) {
        // "HTTP/1.1 403"
        char status[12] = {};
        std::size_t got = 0;
        // This thread's credentials only, without the library's broadcast to threads the child lacks;
        // the socket made after it is the other user's.
        if (::syscall(SYS_setuid, 65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A failed connection leaves `got` at 0, so the child writes nothing and the comparison
        // with the status fails in the parent.
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            std::size_t sent = 0;
            while (sent < request.size()) {
                const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            // Reads just the 12 characters up to the status code, in as many pieces as they
            // arrive.
            while (got < sizeof status) {
                const ssize_t n = ::recv(fd, status + got, sizeof status - got, 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
        }
        (void)!::write(out, status, got);
    });
    ASSERT_TRUE(end.in_time) << "the request as another user did not end within 30 s";
    // Exit code 2 means the change of user failed, so this check keeps such a run from passing as
    // a refusal.
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0);
    EXPECT_EQ(end.said, "HTTP/1.1 403");
}

// Whether `p` exists within `bound`, woken by its directory's changes.
bool appears(const fs::path& p, std::chrono::milliseconds bound) {
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The directory must already exist, or there is nothing to watch and the answer is false. A
    // file renamed into place counts as well as one created there.
    if (fd < 0 || ::inotify_add_watch(fd, p.parent_path().c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + bound;
    // Looked up only after the watch is set. The other way round, a file made between the two
    // steps would raise no event, and the wait would run to its end.
    bool found = fs::exists(p);
    while (!found) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd w{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&w, 1, static_cast<int>(left.count())) <= 0) break;
        alignas(inotify_event) char events[4096];
        // Empties the queue of the non-blocking descriptor so that the next poll waits for a new
        // change. The events are not read for their names, since the file is looked up again
        // anyway.
        while (::read(fd, events, sizeof events) > 0) {
        }
        found = fs::exists(p);
    }
    ::close(fd);
    // A last look covers a wait that ended by timeout or interruption just as the file came.
    return found || fs::exists(p);
}

// The least an app handle has to offer for a launch: the data directory is the one answer the test
// checks, as the parent of the browser's profile.
struct DirApp : AppHandle {
    fs::path dir;
    void emit(std::string_view, const nlohmann::json&) override {}
    std::optional<double> main_scale() const override { return std::nullopt; }
    fs::path data_dir() const override { return dir; }
};

TEST_F(BridgeServer, LaunchStartsTheBrowserWithoutTheSecret) {
    TempDir t;
    const auto out = t.path / "out";
    const auto browser = t.path / "bin" / "chromium";
    write_file(browser,
               "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                   (out.string() + ".argv") +
                   "\n"
                   "env > " +
                   (out.string() + ".env") +
                   "\n"
                   "io=\"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\"\n"
                   "ls /proc/$$/fd > " +
                   (out.string() + ".fds") +
                   "\n"
                   "echo \"$io\" > " +
                   (out.string() + ".io") +
                   "\n"
                   "echo $$ > " +
                   (out.string() + ".pid") +
                   "\n"
                   "mv " +
                   out.string() + ".argv " + out.string() + ".done\n",
               true);
    auto app = std::make_shared<DirApp>();
    app->dir = t.path / "data";
    wexa_client::calls::CallJoin join;
    join.call.id = "c1";
    join.token = "first";
    // HOME has to reach the browser, while the other two variables belong to the groups that are
    // filtered out.
    ASSERT_TRUE(launch(bridge, app, join, browser, {"HOME=/h", "LD_PRELOAD=x", "GST_DEBUG=1"}));
    ASSERT_TRUE(appears(out.string() + ".done", std::chrono::seconds(30)));
    const std::string argv = read_file(out.string() + ".done");
    // A process's command line can normally be read by other users of the machine, so it may carry
    // the ticket but not the secret.
    EXPECT_EQ(argv.find(bridge->secret), std::string::npos);
    std::istringstream lines(argv);
    std::vector<std::string> args;
    for (std::string l; std::getline(lines, l);) args.push_back(l);
    ASSERT_EQ(args.size(), 9u) << argv;
    EXPECT_EQ(args[0].substr(0, 6 + 17 + std::to_string(bridge->port).size()),
              "--app=http://127.0.0.1:" + std::to_string(bridge->port));
    EXPECT_EQ(args[1], "--user-data-dir=" + (t.path / "data" / "call-browser").string());
    EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()),
              (std::vector<std::string>{"--no-first-run", "--no-default-browser-check", "--disable-sync",
                                        "--disable-features=Translate,MediaRouter",
                                        "--autoplay-policy=no-user-gesture-required",
                                        "--window-size=1040,720", "--class=WEXA-call"}));
    // The profile directory must be open to its owner only, whatever the umask of the process.
    EXPECT_EQ(fs::status(t.path / "data" / "call-browser").permissions() & fs::perms::all,
              fs::perms::owner_all);
    const std::string env = read_file(out.string() + ".env");
    EXPECT_NE(env.find("HOME=/h"), std::string::npos);
    EXPECT_EQ(env.find("LD_PRELOAD"), std::string::npos);
    EXPECT_EQ(env.find("GST_DEBUG"), std::string::npos);
    EXPECT_EQ(read_file(out.string() + ".io"), "/dev/null /dev/null /dev/null\n");
    // Only stdio and what the shell opened itself (its script, the listing's own descriptor).
    std::istringstream fds(read_file(out.string() + ".fds"));
    int count = 0;
    for (std::string fd; fds >> fd;) ++count;
    EXPECT_LE(count, 5) << read_file(out.string() + ".fds");

    // The ticket of the URL opens the page once.
    const std::string target = args[0].substr(6 + 7 + host().size());
    EXPECT_EQ(get(target).status, 303);
    EXPECT_EQ(get(target).status, 404);

    // Its page never polled and its browser is gone: the call is ended.
    EXPECT_TRUE(hung_up_become({"c1"})) << ::testing::PrintToString(hung_up());

    // A second open of the call keeps the second join; a browser that cannot start is named.
    join.token = "second";
    // Written without the execute bit, so the system refuses to start it.
    write_file(t.path / "bin" / "broken", "not a program");
    auto failed = launch(bridge, app, join, t.path / "bin" / "broken", {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("could not start " + (t.path / "bin" / "broken").string() + ": ", 0), 0u)
        << failed.error();
    // The first join went when its call was hung up, and the failed launch had stored the second
    // before it tried the browser.
    auto kept = bridge->take("c1");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->token, "second");

    // The browser that exited is reaped (before its call was hung up): it is no zombie child of ours.
    // Only its own pid counts: other tests of this process may leave children of their own.
    std::string pid = read_file(out.string() + ".pid");
    pid = pid.substr(0, pid.find('\n'));
    std::ifstream stat(fs::path("/proc") / pid / "stat");
    std::string line;
    // The program name stands in parentheses and may itself contain spaces or brackets, so parsing
    // starts after the last one. From "12 (sh) S 7" that leaves "S 7", the state and the parent's
    // pid. If the process has no entry any more, it was reaped and there is nothing to check.
    if (std::getline(stat, line) && line.rfind(')') != std::string::npos) {
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        EXPECT_FALSE(ppid == ::getpid() && state == 'Z') << line;
    }
}

// Makes every IPv4 socket of this process fail with EMFILE, as a full descriptor table does. A real
// descriptor limit would refuse the sanitizers' runtime too: it probes memory through a pipe.
bool refuse_inet_sockets() {
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    // Calls of another architecture are allowed at once, since their numbers mean something else.
    // After that a call other than `socket` jumps 3 ahead to the final allow, and a family other
    // than AF_INET jumps 1 ahead to the same place. Only `socket(AF_INET, ...)` falls through to
    // the EMFILE result.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    // The first call is what lets a process without privileges install a filter, so it must come
    // before the second. A filter cannot be taken off again, which is why this may only run in a
    // child.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// A bridge that cannot listen says why, in the bridge's words; tried in a child, whose sockets are
// refused.
TEST(BridgeStart, WhyItCannotListenIsNamed) {
    auto end = in_child([](int out) {
        // Exit code 3 is kept for a system without the filter, so the parent can skip the test
        // instead of failing it.
        if (!refuse_inet_sockets()) ::_exit(3);
        auto started = start(std::make_shared<Settings>());
        const std::string said = started ? std::string("started") : started.error();
        (void)!::write(out, said.data(), said.size());
    });
    ASSERT_TRUE(end.in_time);
    ASSERT_TRUE(WIFEXITED(end.status));
    // Has to stand before the check for exit code 0, which a skipped run would fail.
    if (WEXITSTATUS(end.status) == 3) GTEST_SKIP() << "no socket filter on this system";
    EXPECT_EQ(WEXITSTATUS(end.status), 0);
    // The expected text is built from the same error code, so the test does not depend on how the
    // C library words it.
    EXPECT_EQ(end.said, "call bridge: " + std::error_code(EMFILE, std::generic_category()).message());
}

TEST(CallWindowOpen, NoBrowserNoWindow) {
    const char* path = std::getenv("PATH");
    // Copied because the pointer from `getenv` may no longer be valid once the variable is
    // removed. `path` is used afterwards only to tell whether PATH was set.
    const std::string saved = path ? path : "";
    ::unsetenv("PATH");
    ::unsetenv(std::string(kBrowserVar).c_str());
    // No app is needed, because the missing browser is reported before a window would be launched.
    auto opened = open(nullptr, wexa_client::calls::CallJoin{});
    auto engine = call_engine();
    // Put back before the fatal check, so a failure there does not leave later tests without a
    // PATH.
    if (path) ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "no WebRTC-capable browser is installed");
    EXPECT_EQ(engine.substr(0, 45), R"({"available":false,"browser":null,"install":[)");
}

}  // namespace
}  // namespace wexa_app_lib::call_window
