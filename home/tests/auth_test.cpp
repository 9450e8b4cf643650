// Signed requests and enrolment: what a real server refuses.
#include <algorithm>
#include <map>
#include <random>

#include "home/src/store.hpp"
#include "home/tests/fixture.hpp"

namespace wexa_home::testing {
namespace {

class Auth : public HomeTest {};

void expect_refused(const Reply& r, const std::string& why) {
    EXPECT_EQ(r.status, 401) << why << ": " << r.body;
    auto j = r.j();
    ASSERT_TRUE(j.is_object() && j["error"].is_string()) << why << ": " << r.body;
}

TEST_F(Auth, RefusesBadSignatureStaleTimeAndReplayedNonce) {
    TestDevice alice = enrol("alice", "laptop-000001");
    const std::string target = "/v1/accounts/alice@wexa.test/devices";
    const std::uint64_t now = clock_.now_s();

    auto with = [&](std::uint64_t time) { return sign(alice, "GET", target, "", time); };
    struct Case {
        const char* why;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"300 s behind is still inside", with(now - 300), 200},
        {"300 s ahead is still inside", with(now + 300), 200},
        {"stale time", with(now - 301), 401},
        {"time ahead", with(now + 301), 401},
        {"signature over another path", sign(alice, "GET", "/v1/accounts/bob@wexa.test/devices", ""), 401},
        {"signature over a body", sign(alice, "GET", target, "x"), 401},
    };
    for (auto& c : cases) {
        auto r = send_signed(alice, "GET", target, "", c.headers);
        if (c.status == 200) {
            EXPECT_EQ(r.status, 200) << c.why << ": " << r.body;
        } else {
            expect_refused(r, c.why);
        }
    }

    // A tampered signature: flip one character of a valid one.
    auto h = sign(alice, "GET", target, "");
    std::string sig = h.find("x-wexa-sig")->second;
    sig[10] = sig[10] == 'A' ? 'B' : 'A';
    h.find("x-wexa-sig")->second = sig;
    expect_refused(send_signed(alice, "GET", target, "", h), "tampered signature");

    // The same signed request twice: the second is a replay.
    auto once = sign(alice, "GET", target, "");
    EXPECT_EQ(send_signed(alice, "GET", target, "", once).status, 200);
    expect_refused(send_signed(alice, "GET", target, "", once), "replayed nonce");
}

TEST_F(Auth, RefusesMissingHeadersAndDevicesThatAreNotEnrolled) {
    TestDevice alice = enrol("alice", "laptop-000001");
    expect_refused(reply(client()->Get("/v1/inbox?wait=0")), "no headers");

    auto h = sign(alice, "GET", "/v1/inbox?wait=0", "");
    h.erase("x-wexa-nonce");
    expect_refused(send_signed(alice, "GET", "/v1/inbox?wait=0", "", h), "no nonce");

    // A well-signed request from a key nobody enrolled.
    TestDevice stranger = alice;
    stranger.id = "alice@wexa.test/ghost-000002";
    expect_refused(call(stranger, "GET", "/v1/inbox?wait=0"), "not enrolled");

    // After removing itself the device is refused too.
    EXPECT_EQ(call(alice, "DELETE", "/v1/devices/self").status, 200);
    expect_refused(call(alice, "GET", "/v1/inbox?wait=0"), "removed");
}

TEST_F(Auth, VerifiesTheRawRequestTarget) {
    TestDevice alice = enrol("alice", "laptop-000001");
    // "%69" is "i": the server routes the decoded account but checks the signature over the raw text.
    const std::string raw = "/v1/accounts/al%69ce@wexa.test/devices";
    auto r = call(alice, "GET", raw);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.j()["devices"].size(), 1u);

    auto decoded = sign(alice, "GET", "/v1/accounts/alice@wexa.test/devices", "");
    expect_refused(send_signed(alice, "GET", raw, "", decoded), "signed over the decoded path");

    // The query is part of the signed text as sent.
    auto no_query = sign(alice, "GET", "/v1/inbox", "");
    expect_refused(send_signed(alice, "GET", "/v1/inbox?wait=0", "", no_query), "query not signed");
}

TEST_F(Auth, EnrolmentChecksTheAttestationAndTheDeviceHeader) {
    std::string token = login("alice");
    TestDevice d;
    json envelope = attest(token, d, "laptop-000001");
    d.id = "alice@wexa.test/laptop-000001";

    // The header names another device than the attestation.
    TestDevice other = d;
    other.id = "alice@wexa.test/laptop-000009";
    expect_refused(call(other, "POST", "/v1/devices", {{"attestation", envelope}}), "device header");

    // A body changed after signing.
    json tampered = envelope;
    std::string body = tampered["body"];
    body.replace(body.find("laptop-000001"), 13, "laptop-000002");
    tampered["body"] = body;
    TestDevice renamed = d;
    renamed.id = "alice@wexa.test/laptop-000002";
    expect_refused(call(renamed, "POST", "/v1/devices", {{"attestation", tampered}}), "tampered body");

    // Signed by a key other than the attested auth key.
    TestDevice impostor = d;
    impostor.seed = random_bytes(32);
    expect_refused(call(impostor, "POST", "/v1/devices", {{"attestation", envelope}}), "wrong request key");

    // An expired attestation.
    clock_.advance_ms((server_->config().attestation_lifetime_s + 1) * 1000);
    expect_refused(call(d, "POST", "/v1/devices", {{"attestation", envelope}}), "expired");
    clock_.set_ms(clock_.now_ms() - (server_->config().attestation_lifetime_s + 1) * 1000);

    auto ok = call(d, "POST", "/v1/devices", {{"attestation", envelope}});
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.j()["device"], d.id);
    EXPECT_EQ(ok.j()["attestation"], envelope);

    // Another key under the same device id is a conflict.
    TestDevice twin;
    json twin_env = attest(token, twin, "laptop-000001");
    twin.id = d.id;
    EXPECT_EQ(call(twin, "POST", "/v1/devices", {{"attestation", twin_env}}).status, 409);
}

// The store's memory of nonces against a model, over many seeded runs with the clock going on, standing
// still and stepping back: a nonce never seen is taken, and one seen is refused for as long as a
// request signed when it was seen could still pass the window check by the latest time seen, whatever
// else was forgotten.
TEST(Nonces, RefusedWhileTheirRequestCouldStillPass) {
    constexpr std::uint64_t kKept = 2 * Store::kSignatureWindowS + 1;
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        Config config;
        Store store(config, {1024, 4096});
        std::map<std::pair<std::string, std::string>, std::uint64_t> seen;  // -> time taken
        std::uint64_t now = 1'000'000, latest = now;
        for (int op = 0; op < 6000; ++op) {
            const unsigned step = rng() % 100;
            if (step < 2 && now > 1000)
                now -= rng() % 200;  // the clock stepped back
            else if (step < 60)
                now += rng() % 3;
            else if (step < 62)
                now += rng() % (2 * kKept);
            latest = std::max(latest, now);
            const std::pair<std::string, std::string> key{"d" + std::to_string(rng() % 3),
                                                          std::to_string(rng() % 3000)};
            const bool taken = store.use_nonce(key.first, key.second, now).value();
            auto it = seen.find(key);
            if (it == seen.end()) {
                ASSERT_TRUE(taken) << "a fresh nonce was refused";
            } else if (it->second + kKept >= latest) {
                ASSERT_FALSE(taken) << "a replay inside the window was taken";
            }
            if (taken) seen[key] = now;
        }
    }
}

}  // namespace
}  // namespace wexa_home::testing
