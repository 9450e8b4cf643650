// Scripted faults, the request log and the connection counter.
#include <chrono>

#include "home/tests/fixture.hpp"

namespace wexa_home::testing {
namespace {

class Faults : public HomeTest {};

TEST_F(Faults, ForcedStatusNonJsonAndLimitedRepeats) {
    TestDevice alice = enrol("alice", "laptop-000001");
    // With times at 2 the first two sends get the 503 and the third reaches the real route. A
    // fault with no times set, as further down, goes on answering until clear_faults.
    server_->set_fault("POST /v1/send", Fault{.status = 503, .body = R"({"error":"busy"})", .times = 2});
    json msg = {{"to", {alice.id}}, {"payload", ""}};
    for (int i = 0; i < 2; ++i) {
        auto r = call(alice, "POST", "/v1/send", msg);
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body, R"({"error":"busy"})");
    }
    EXPECT_EQ(call(alice, "POST", "/v1/send", msg).status, 200);

    server_->set_fault("GET /v1/accounts/{account}/devices", Fault{.non_json = true});
    auto r = call(alice, "GET", "/v1/accounts/alice@wexa.test/devices");
    EXPECT_EQ(r.status, 200);
    // The status is 200 although the body is not JSON, so a caller that looks at the status alone
    // would miss it. Reply::j() gives a discarded value here and does not throw.
    EXPECT_TRUE(r.j().is_discarded());
    // A fault answers before any check, so even an unsigned request gets it.
    EXPECT_EQ(reply(client()->Get("/v1/accounts/bob@wexa.test/devices")).status, 200);

    server_->clear_faults();
    EXPECT_EQ(call(alice, "GET", "/v1/accounts/alice@wexa.test/devices").j()["devices"].size(), 1u);
}

TEST_F(Faults, ClosedConnectionAndDelayBeforeHeaders) {
    // Limited to one use, so the next request to the same route gets the normal answer.
    server_->set_fault("GET /.well-known/wexa-home.json", Fault{.close = true, .times = 1});
    auto closed = client()->Get("/.well-known/wexa-home.json");
    EXPECT_FALSE(closed);
    EXPECT_EQ(client()->Get("/.well-known/wexa-home.json")->status, 200);

    // No times here: the delay has to hit both the impatient and the patient request below.
    server_->set_fault("GET /.well-known/wexa-home.json", Fault{.delay = std::chrono::milliseconds(1500)});
    auto impatient = client();
    // 200,000 microseconds are 0.2 s, well below the 1.5 s delay, so this client gives up. The
    // patient one has the fixture's default of 10 s.
    impatient->set_read_timeout(0, 200'000);
    EXPECT_FALSE(impatient->Get("/.well-known/wexa-home.json"));
    auto start = std::chrono::steady_clock::now();
    auto patient = client()->Get("/.well-known/wexa-home.json");
    EXPECT_EQ(patient->status, 200);
    // The delay passes in real time, not on the manual clock. The bound is 100 ms below the 1500
    // set, to leave room for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));

    auto log = server_->requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().status, 0);  // the closed one
}

TEST_F(Faults, RequestLogAndAcceptedConnections) {
    TestDevice alice = enrol("alice", "laptop-000001");
    // Enrolment has already made requests over other connections. Clearing the log and noting the
    // counter here lets the checks below count just the three requests that follow.
    server_->clear_requests();
    std::uint64_t before = server_->accepted_connections();

    // One client, one keep-alive connection, three requests.
    auto c = client();
    // The one client object has to be reused for all three requests, as client() makes a new one
    // at every call.
    c->set_keep_alive(true);
    auto h = sign(alice, "GET", "/v1/inbox?wait=0", "");
    EXPECT_EQ(c->Get("/v1/inbox?wait=0", h)->status, 200);
    EXPECT_EQ(c->Get("/v1/nowhere")->status, 404);
    EXPECT_EQ(c->Put("/v1/drops/d1", {{"x-wexa-ttl", "60"}}, "drop", "application/octet-stream")->status,
              201);
    EXPECT_EQ(server_->accepted_connections(), before + 1);

    auto log = server_->requests();
    ASSERT_EQ(log.size(), 3u);
    // The route is the method and the path pattern without the query, while the target keeps the
    // query as sent. A request that matches no route is still logged, with an empty route and its
    // 404.
    EXPECT_EQ(log[0].route, "GET /v1/inbox");
    EXPECT_EQ(log[0].target, "/v1/inbox?wait=0");
    EXPECT_EQ(log[0].headers.find("x-wexa-device")->second, alice.id);
    EXPECT_EQ(log[1].route, "");
    EXPECT_EQ(log[1].status, 404);
    EXPECT_EQ(log[2].route, "PUT /v1/drops/{id}");
    EXPECT_EQ(log[2].body, "drop");
    EXPECT_EQ(log[2].headers.find("x-wexa-ttl")->second, "60");
}

}  // namespace
}  // namespace wexa_home::testing
