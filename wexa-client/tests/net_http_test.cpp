/*
 * Exercises the HTTP client against local raw servers and fixes its limits, connection reuse,
 * redirects, error texts and URL escaping. A test starts a RawServer whose handler turns a parsed
 * request into a scripted reply, sends through a client, then compares the Response with what the
 * server recorded. A refused connection, a timeout or a redirect loop gives a failed Result, while
 * an error status, a cut body or an oversized body is still an ok Result with the details inside.
 * status_error, error_detail and decode then turn those details into the texts asserted here.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/net/single_hop.hpp"
#include "wexa-client/src/net/user_agent.hpp"
#include "wexa-client/tests/raw_server.hpp"

namespace wexa_client::net {
namespace {

using testing::RawReply;
using testing::RawRequest;
using testing::RawServer;
using testing::reply;
using namespace std::chrono_literals;

// Serves the cases that the ready-made http(), fresh() and fresh_download() clients don't cover,
// such as a copy of kHttpProfile with a shortened total.
Http make(const Profile& p) {
    auto c = HttpClient::make(p);
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
}

// Headers and body start empty, and fields such as body_limit and stay_on_host keep their defaults
// until a test sets them on the returned value.
Request get(std::string url) {
    return Request{"GET", std::move(url), {}, std::nullopt};
}

// A port on which nothing listens.
std::uint16_t closed_port() {
    // The port is read before s is destroyed on return, so the caller gets a number whose listener
    // has already gone.
    RawServer s([](const RawRequest&) { return reply(200, ""); });
    return s.port();
}

TEST(NetHttp, ProfilesComeFromOneTable) {
    struct Row {
        const Profile& profile;
        std::chrono::seconds total, connect;
        // The effect shows in ConnectionReusePerProfile: with 0 each request opens its own
        // connection, while -1 and 1 both let requests in sequence share one.
        int idle;
        Agent agent;
    };
    const Row rows[] = {
        {kHttpProfile, 75s, 15s, -1, Agent::Full},
        {kFreshProfile, 30s, 15s, 0, Agent::Short},
        {kFreshDownloadProfile, 120s, 15s, 1, Agent::Short},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.profile.total, r.total) << r.profile.name;
        EXPECT_EQ(r.profile.connect, r.connect) << r.profile.name;
        EXPECT_EQ(r.profile.idle_per_host, r.idle) << r.profile.name;
        EXPECT_EQ(r.profile.agent, r.agent) << r.profile.name;
    }
    // The accessors are tied to their table rows by name. The two fresh ones return a Result and
    // need value(), while http() gives the client directly.
    EXPECT_EQ(http()->profile().name, "http");
    EXPECT_EQ(fresh().value()->profile().name, "fresh");
    EXPECT_EQ(fresh_download().value()->profile().name, "fresh_download");
}

TEST(NetHttp, UserAgentPerProfile) {
    RawServer s([](const RawRequest&) { return reply(200, "{}"); });
    const std::string full(user_agent::user_agent());
    struct Row {
        Http client;
        std::string agent;
    };
    const Row rows[] = {
        {http(), full},
        {fresh().value(), "WEXA/0.14.9"},
        {fresh_download().value(), "WEXA/0.14.9"},
    };
    for (const auto& r : rows) {
        ASSERT_TRUE(r.client->send(get(s.base() + "/ua")).ok());
        // The list stays in a local because ua points into its last entry. The server is shared by
        // the rows, so the last entry is the request this row just sent.
        auto seen = s.requests();
        auto* ua = seen.back().header("user-agent");
        ASSERT_NE(ua, nullptr);
        EXPECT_EQ(*ua, r.agent);
    }
    // Only the two ends of the long form are fixed; what stands between them is left open.
    EXPECT_TRUE(full.starts_with("WEXA/0.14.9 (linux; "));
    EXPECT_TRUE(full.ends_with("; x86_64)"));
}

TEST(NetHttp, ConnectionReusePerProfile) {
    struct Row {
        Http client;
        // Counts connections, not requests: three requests give 1 if the connection is kept and 3
        // if each one connects anew.
        int accepts;
    };
    const Row rows[] = {
        {http(), 1},
        {fresh().value(), 3},
        {fresh_download().value(), 1},
    };
    for (const auto& r : rows) {
        // A new server for each row starts the count at zero and rules out a connection left open
        // by an earlier row.
        RawServer s([](const RawRequest&) { return reply(200, "{}"); });
        // The requests run one after the other, so a single idle connection is enough for reuse,
        // which is what the limit of 1 in fresh_download allows.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.client->send(get(s.base() + "/n")).ok());
        EXPECT_EQ(s.accepts(), r.accepts) << r.client->profile().name;
    }
}

TEST(NetHttp, OneClientServesConcurrentRequests) {
    // Echoing the target as the body lets a thread notice an answer that belongs to another
    // thread's request.
    RawServer s([](const RawRequest& r) { return reply(200, r.target); });
    auto client = http();
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while threads are already running.
        // The rest is captured by reference and stays alive because the threads are joined before
        // the test ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
                auto r = client->send(get(s.base() + path));
                if (r.ok() && wexa_base::to_string(r->body) == path) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    // 8 threads with 5 requests each make 40. No more than 8 requests are in flight at once, so
    // later rounds must reuse connections for accepts() to stay within 8.
    EXPECT_EQ(good.load(), 40);
    EXPECT_LE(s.accepts(), 8);
}

TEST(NetHttp, NetworkFailuresNameNoAddress) {
    // Refused connection.
    auto port = closed_port();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/secret-path?q=1";
    auto r = http()->send(get(url));
    ASSERT_FALSE(r.ok());
    // net() adds the "network: " prefix. The text must not repeat the host, the port, the path or
    // the whole URL, since the caller may show it as it is.
    auto text = net(r.error()).to_string();
    EXPECT_TRUE(text.starts_with("network: ")) << text;
    for (auto part : {std::string("127.0.0.1"), std::to_string(port), std::string("secret-path"), url})
        EXPECT_EQ(text.find(part), std::string::npos) << text;

    // A server that withholds its headers past the total limit, shortened through the same table.
    RawServer stall([](const RawRequest&) { return RawReply{"", false, true}; });
    // Works on a copy, so the shared constant keeps its 75 s. connect stays at 15 s, which leaves
    // the 300 ms total as the limit that ends this request.
    Profile quick = kHttpProfile;
    quick.total = 300ms;
    auto t = make(quick)->send(get(stall.base() + "/v1/inbox?wait=50"));
    ASSERT_FALSE(t.ok());
    auto timeout = net(t.error()).to_string();
    EXPECT_TRUE(timeout.starts_with("network: ")) << timeout;
    EXPECT_EQ(timeout.find("inbox"), std::string::npos);
    EXPECT_EQ(timeout.find(std::to_string(stall.port())), std::string::npos);

    // Header values that would split the request never reach the wire.
    RawServer s([](const RawRequest&) { return reply(200, "{}"); });
    Request bad = get(s.base() + "/h");
    // The CR LF would end this header line and make "Injected: 1" a header of its own.
    bad.headers.push_back({"x-wexa-device", "a\r\nInjected: 1"});
    EXPECT_FALSE(http()->send(bad).ok());
    // A raw space would end the target early in the request line, so the URL is refused instead of
    // being repaired.
    EXPECT_FALSE(http()->send(get(s.base() + "/a b")).ok());
    // An empty record shows that both sends failed inside the client, before the server had read a
    // request.
    EXPECT_TRUE(s.requests().empty());
}

TEST(NetHttp, FailedAnswerBodyIsReadOnlyUpToTheLimit) {
    // 1 << 20 is 1048576 bytes, which must stay above kErrorBodyLimit for the cut below to happen.
    std::string big(1 << 20, 'x');
    RawServer s([&](const RawRequest& r) { return reply(r.target == "/ok" ? 200 : 500, big); });
    auto fail = http()->send(get(s.base() + "/fail"));
    ASSERT_TRUE(fail.ok());
    EXPECT_EQ(fail->status, 500);
    EXPECT_EQ(fail->body.size(), kErrorBodyLimit);
    // The answer keeps its status and the first kErrorBodyLimit bytes, and body_error marks the
    // body as incomplete.
    EXPECT_TRUE(fail->body_error.has_value());
    // A cut body yields no detail, so nothing follows the colon.
    EXPECT_EQ(status_error(*fail).to_string(), "server error 500: ");
    auto ok = http()->send(get(s.base() + "/ok"));
    ASSERT_TRUE(ok.ok());
    // The same bytes under status 200 arrive whole, so the error limit depends on the status and
    // not on the size.
    EXPECT_EQ(ok->body.size(), big.size());
    EXPECT_FALSE(ok->body_error.has_value());
}

TEST(NetHttp, EndlessAnswerIsAbortedAtItsCap) {
    RawServer s([](const RawRequest&) {
        // Without a Content-Length or chunked coding the body lasts until the connection closes,
        // so the client can't know the size beforehand and has to count what arrives.
        RawReply r{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n[\"", false, false};
        r.endless = true;
        return r;
    });
    struct Row {
        std::size_t limit;
    };
    for (Row row : {Row{kJsonAnswerLimit}, Row{kHomePictureLimit}, Row{kInboxAnswerLimit}}) {
        Request req = get(s.base() + "/v1/inbox");
        req.body_limit = row.limit;
        // endless_sent() keeps growing over the rows because they share one server, so each row
        // compares only its own increase.
        const auto before = s.endless_sent();
        auto r = http()->send(req);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->too_large);
        // What was read before the cap is thrown away, so a partial body can't pass for a whole
        // one.
        EXPECT_TRUE(r->body.empty());
        auto decoded = decode<wexa_base::json::Value>(*r);
        ASSERT_FALSE(decoded.ok());
        // decode looks at too_large before it parses. Parsing the empty body instead would give
        // the "bad response" text.
        EXPECT_EQ(decoded.error().to_string(), "protocol: answer too large");
        // The transfer stopped near the cap: what the server got out is the cap plus socket buffers.
        EXPECT_LT(s.endless_sent() - before, row.limit + (16u << 20));
    }
}

TEST(NetHttp, ADeclaredLengthAboveTheCapIsRefusedUnread) {
    // The body never comes: only refusing at the headers ends the request in time.
    RawServer s([](const RawRequest&) { return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n"}; });
    Request req = get(s.base() + "/big");
    // The server declares 101 bytes, the smallest length that this cap refuses.
    req.body_limit = 100;
    const auto start = std::chrono::steady_clock::now();
    auto r = make(kFreshProfile)->send(req);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->too_large);
    EXPECT_TRUE(r->body.empty());
    // kFreshProfile allows 30 s in total, so ending within 5 s shows that the request did not wait
    // for the missing body.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // A declared length above the cap comes back as cap + 1, so a value too big for 64 bits can't
    // wrap into a small one: with cap 100 both "101" and the long row of nines give 101, and with
    // cap 0 the last row gives 1. A length equal to the cap is kept. Empty text, a blank inside or
    // a sign gives no length at all.
    for (auto [value, cap, want] : {std::tuple{"100", 100, std::optional<std::size_t>(100)},
                                    {"101", 100, 101},
                                    {"99999999999999999999999", 100, 101},
                                    {"", 100, std::nullopt},
                                    {"1 0", 100, std::nullopt},
                                    {"-1", 100, std::nullopt},
                                    {"59999999999999999999", 0, 1}})
        EXPECT_EQ(declared_length(value, static_cast<std::size_t>(cap)), want) << value;
}

TEST(NetHttp, BrokenBodyAfterHeadersIsAnAnswer) {
    // Declares 100 bytes, sends the 5 bytes {"a": and then closes the connection.
    RawServer s([](const RawRequest&) {
        return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":", true, false};
    });
    auto r = http()->send(get(s.base() + "/cut"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200);
    // The status line and headers arrived, so the break is reported beside the status and not as a
    // failed send. Its text must not name the address either.
    ASSERT_TRUE(r->body_error.has_value());
    EXPECT_EQ(r->body_error->find("127.0.0.1"), std::string::npos);
}

TEST(NetHttp, ErrorDetail) {
    struct Row {
        std::string body;
        std::string detail;
    };
    // Only the error key of a JSON object counts. A string is returned bare, and other values are
    // written again in compact form with sorted keys, so {"b":1, "a":{}} becomes {"a":{},"b":1}. A
    // body that is no object, no JSON or has no such key gives an empty detail.
    const Row rows[] = {
        {R"({"error":"x"})", "x"},
        {R"({"error":42})", "42"},
        {R"({"error":null})", "null"},
        {R"({"error":true})", "true"},
        {R"({"error":[1, "a"]})", R"([1,"a"])"},
        {R"({"error":{"b":1, "a":{}}})", R"({"a":{},"b":1})"},
        {R"({"other":"x"})", ""},
        {R"(["error"])", ""},
        {"<html>oops</html>", ""},
        {"", ""},
    };
    for (const auto& r : rows) {
        Response a{400, {}, wexa_base::to_bytes(r.body), std::nullopt};
        EXPECT_EQ(error_detail(a), r.detail) << r.body;
    }
    // The body parses, yet body_error is set, so it counts as incomplete and no detail is taken
    // from it.
    Response cut{400, {}, wexa_base::to_bytes(R"({"error":"x"})"), std::string("connection reset")};
    EXPECT_EQ(error_detail(cut), "");
}

TEST(NetHttp, StatusMapping) {
    struct Row {
        std::uint16_t status;
        std::string body;
        std::string text;
    };
    // 401 keeps its detail, while 404 and 409 have fixed texts that drop it. The other statuses
    // here, 302 included, share the "server error" form, whose colon and blank stay even when the
    // detail is empty.
    const Row rows[] = {
        {401, R"({"error":"x"})", "not authorized: x"},
        {401, "", "not authorized: "},
        {404, R"({"error":"gone"})", "not found"},
        {409, R"({"error":"dup"})", "conflict"},
        {500, "<html></html>", "server error 500: "},
        {503, R"({"error":{"a":1}})", R"(server error 503: {"a":1})"},
        {302, "", "server error 302: "},
        {429, R"({"error":"slow"})", "server error 429: slow"},
    };
    for (const auto& r : rows) {
        Response a{r.status, {}, wexa_base::to_bytes(r.body), std::nullopt};
        EXPECT_EQ(status_error(a).to_string(), r.text) << r.status;
        // decode must give the same text as status_error for these statuses, even where the body
        // is valid JSON and could be parsed.
        auto d = decode<wexa_base::json::Value>(a);
        ASSERT_FALSE(d.ok());
        EXPECT_EQ(d.error().to_string(), r.text) << r.status;
    }
}

TEST(NetHttp, DecodeSuccessAnswers) {
    using wexa_base::json::Value;
    // Parse failures share this one text, so nothing from the body reaches the message.
    const std::string bad = "protocol: bad response: error decoding response body";
    struct Row {
        std::uint16_t status;
        std::string body;
        std::optional<std::string> error;
    };
    // 201 and 299 are decoded just like 200. An empty body is an error even for 204, because
    // decode is asked for a value.
    const Row rows[] = {
        {200, "", bad},
        {204, "", bad},
        {200, "<html>", bad},
        {200, "{} x", bad},
        {200, R"({"a":1,"a":2})", std::nullopt},  // a free value keeps duplicates; records refuse them
        {201, R"({"id":"b"})", std::nullopt},
        {299, "[]", std::nullopt},
    };
    for (const auto& r : rows) {
        auto d = decode<Value>(Response{r.status, {}, wexa_base::to_bytes(r.body), std::nullopt});
        ASSERT_EQ(d.ok(), !r.error) << r.body;
        if (r.error) {
            EXPECT_EQ(d.error().to_string(), *r.error);
        }
    }
    // "{" would fail to parse as well, but body_error is looked at first and its text is the one
    // reported.
    auto cut =
        decode<Value>(Response{200, {}, wexa_base::to_bytes("{"), std::string("Transferred a partial file")});
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().to_string(), "protocol: bad response: Transferred a partial file");
}

// Redirects: which are followed, and what travels along.
class NetRedirect : public ::testing::Test {
  protected:
    // Declared before home_ because route() uses it: members are built in this order and destroyed
    // in reverse, so other_ exists for as long as home_ can call route(). The two ports make two
    // origins.
    RawServer other_{[](const RawRequest&) { return reply(200, "other"); }};
    RawServer home_{[this](const RawRequest& r) { return route(r); }};

    // Targets not listed, such as /landing, fall through to a plain 200 with the body "home".
    RawReply route(const RawRequest& r) {
        auto to = [](std::string loc, int status = 302) {
            return reply(status, "", "Location: " + loc + "\r\n");
        };
        if (r.target == "/same307") return to("/landing", 307);
        if (r.target == "/same302") return to("/landing", 302);
        if (r.target == "/cross302") return to(other_.base() + "/land", 302);
        if (r.target == "/cross307") return to(other_.base() + "/land", 307);
        if (r.target == "/ftp") return to("ftp://127.0.0.1/x");
        if (r.target == "/nolocation") return reply(302, "");
        // The new target is built from the length of the old one: /loop has 5 characters and leads
        // to /loop5, which has 6 and leads to /loop6, which leads to itself for good.
        if (r.target.starts_with("/loop")) return to("/loop" + std::to_string(r.target.size()));
        return reply(200, "home");
    }

    Request signed_post(const std::string& path, std::string body = "{}") {
        Request q{"POST", home_.base() + path, {}, wexa_base::to_bytes(body)};
        // The first three headers are credentials, content-type belongs to the body, and x-other
        // is the control that has to survive a redirect.
        q.headers = {{"x-wexa-device", "a@x.org/d"},
                     {"x-wexa-sig", "sig"},
                     {"Authorization", "Basic cHc="},
                     {"content-type", "application/json"},
                     {"x-other", "kept"}};
        return q;
    }
};

TEST_F(NetRedirect, SameOriginKeepsHeadersAnd307KeepsTheBody) {
    auto r = http()->send(signed_post("/same307"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(wexa_base::to_string(r->body), "home");
    auto seen = home_.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "POST");
    // seen[0] is the first request and seen[1] the one after the redirect, so method, body and
    // signature were all sent a second time.
    EXPECT_EQ(seen[1].body, "{}");
    EXPECT_NE(seen[1].header("x-wexa-sig"), nullptr);

    // 302 after POST continues as a GET without body or content type.
    ASSERT_TRUE(http()->send(signed_post("/same302")).ok());
    // The record now holds the requests of both sends, so it is fetched again and only the last
    // entry is looked at.
    seen = home_.requests();
    EXPECT_EQ(seen.back().method, "GET");
    EXPECT_EQ(seen.back().body, "");
    EXPECT_EQ(seen.back().header("content-type"), nullptr);
    EXPECT_EQ(seen.back().header("content-length"), nullptr);
}

TEST_F(NetRedirect, CrossOriginDropsCredentialsAndBody) {
    auto r = http()->send(signed_post("/cross302"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(wexa_base::to_string(r->body), "other");
    auto there = other_.requests();
    ASSERT_EQ(there.size(), 1u);
    EXPECT_EQ(there[0].method, "GET");
    // content-type goes because the 302 turned the POST into a GET; the other three go because the
    // origin changed.
    for (auto h : {"x-wexa-device", "x-wexa-sig", "authorization", "content-type"})
        EXPECT_EQ(there[0].header(h), nullptr) << h;
    ASSERT_NE(there[0].header("x-other"), nullptr);

    // A 307 would have to replay the body to the other origin: not followed.
    auto kept = http()->send(signed_post("/cross307"));
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->status, 307);
    // Still the one request from /cross302. The caller gets the 307 itself as an ok answer.
    EXPECT_EQ(other_.requests().size(), 1u);

    // Staying on the host refuses another host even for a plain GET.
    Request g = get("http://localhost:" + std::to_string(home_.port()) + "/cross302");
    g.stay_on_host = true;
    auto stay = http()->send(g);
    ASSERT_TRUE(stay.ok());
    EXPECT_EQ(stay->status, 302);
}

TEST_F(NetRedirect, ASingleHopAnswersTheRedirectItself) {
    auto r = send_unfollowed(*make(kFreshDownloadProfile), get(home_.base() + "/same302"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 302);
    // Location is handed over as the server sent it, still relative.
    EXPECT_EQ(r->header("location"), "/landing");
}

TEST_F(NetRedirect, UnfollowedAndEndlessRedirects) {
    // A target that isn't HTTP and a redirect without a target can't be followed, so the 302 is
    // returned as the answer.
    for (auto path : {"/ftp", "/nolocation"}) {
        auto r = http()->send(get(home_.base() + path));
        ASSERT_TRUE(r.ok()) << path;
        EXPECT_EQ(r->status, 302) << path;
        EXPECT_EQ(status_error(*r).to_string(), "server error 302: ");
    }
    auto before = home_.requests().size();
    auto loop = http()->send(get(home_.base() + "/loop"));
    ASSERT_FALSE(loop.ok());
    EXPECT_TRUE(net(loop.error()).to_string().starts_with("network: "));
    // The first request plus kMaxRedirects followed ones reach the server. The next redirect makes
    // the send fail, unlike a redirect that can't be followed.
    EXPECT_EQ(home_.requests().size() - before, static_cast<std::size_t>(kMaxRedirects + 1));
}

TEST(NetUrl, PathSegmentAndQueryValue) {
    struct Row {
        std::string in;
        std::string segment;
        std::string query;
    };
    // A path segment keeps characters such as + = & and @, while a query value escapes them:
    // "a+b/c=" gives "a+b%2Fc=" and "a%2Bb%2Fc%3D". Both escape / ? # and %, so text that is
    // already escaped would be escaped twice. Bytes outside ASCII are escaped one by one, so the
    // two bytes of é give %C3%A9.
    const Row rows[] = {
        {"ann.b-1@x.org", "ann.b-1@x.org", "ann.b-1%40x.org"},
        {"a?b#c@x.org", "a%3Fb%23c@x.org", "a%3Fb%23c%40x.org"},
        {"bob?device=x@h.org", "bob%3Fdevice=x@h.org", "bob%3Fdevice%3Dx%40h.org"},
        {"a/b c", "a%2Fb%20c", "a%2Fb%20c"},
        {"x&y=z", "x&y=z", "x%26y%3Dz"},
        {"!$&'()*+,;=:@-._~", "!$&'()*+,;=:@-._~", "%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A%40-._~"},
        {"a+b/c=", "a+b%2Fc=", "a%2Bb%2Fc%3D"},
        {"%", "%25", "%25"},
        {"\xc3\xa9", "%C3%A9", "%C3%A9"},
        {"", "", ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(path_segment(r.in), r.segment) << r.in;
        EXPECT_EQ(urlenc(r.in), r.query) << r.in;
    }
}

TEST(NetUrl, DnsHomes) {
    for (auto good : {"x.org", "a-b.example.org", "home.org", "1.2.3.4", "localhost"})
        EXPECT_TRUE(is_dns_host(good)) << good;
    // Labels must not be empty or have a hyphen at either end, so a trailing dot fails too. A
    // port, an underscore or a byte outside ASCII also makes the name invalid.
    for (auto bad : {"", "a..b", ".x.org", "x.org.", "-a.org", "a-.org", "a_b.org", "a:80.org", "a?b.org",
                     "a#b.org", "a@b.org", "a/b.org", "\xc3\xa9.org"})
        EXPECT_FALSE(is_dns_host(bad)) << bad;
}

}  // namespace
}  // namespace wexa_client::net
