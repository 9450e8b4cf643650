// The key-transparency routes as a client meets them: witnessed heads, proofs of enrolled devices, lookups
// and pages behind request signatures, and refusals of malformed parameters.
#include "home/src/kt_log.hpp"
#include "home/tests/fixture.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-kt/src/witness.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_home::testing {
namespace {

// Percent-encodes each byte outside RFC 3986's unreserved characters, so that a base64 key
// survives as a query value: "+" becomes %2B, "/" becomes %2F and "=" becomes %3D.
std::string urlenc(std::string_view s) {
    std::string out;
    for (const char c : s) {
        // std::isalnum is undefined for a negative char, hence the cast; the same cast below
        // prints byte 0xC3 as %C3 rather than as a negative number.
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~')
            out.push_back(c);
        else
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return out;
}

class KtRoutes : public HomeTest {
  protected:
    template <class T>
    T get(const std::string& target) const {
        // The request is unsigned, so this helper suits only the routes open to anyone. The status
        // is checked with EXPECT because gtest's ASSERT macros need a function returning void.
        const auto r = reply(client()->Get(target));
        EXPECT_EQ(r.status, 200) << target << ": " << r.body;
        return wexa_proto::read_json<T>(r.body).value();
    }
    // Rebuilt from the server's witness list on each call, with the number of keys as the second
    // argument.
    wexa_kt::WitnessPolicy policy() const {
        std::vector<wexa_crypto::ed25519::PublicKey> keys;
        for (const auto& [id, key] : server_->witnesses()) {
            const auto raw = codec::unb64(key).value();
            keys.emplace_back();
            // The copy has no bound of its own: it relies on the decoded key being no longer than
            // a PublicKey.
            std::copy(raw.begin(), raw.end(), keys.back().begin());
        }
        return wexa_kt::WitnessPolicy(keys, keys.size());
    }
    static wexa_proto::SignedAttestation attestation(const TestDevice& d) {
        return wexa_proto::read_json<wexa_proto::SignedAttestation>(d.record["attestation"].dump()).value();
    }
};

TEST_F(KtRoutes, EnrolledAndReissuedAttestationsAreProvablyLogged) {
    ASSERT_EQ(server_->witnesses().size(), 2u);
    // Taken before any enrolment, this size 0 head is the old end of the consistency proof checked
    // further down.
    const auto empty = get<wexa_kt::CosignedTreeHead>("/v1/kt/cosigned");
    EXPECT_EQ(empty.head.size, 0u);

    const TestDevice a = enrol("alice", "laptop-000001");
    const TestDevice b = enrol("bob", "phone-000002");
    // A new key for alice's existing device adds a third entry to the log; her first one stays
    // provable at index 0.
    auto reissued = server_->reattest(a.id, codec::b64(random_bytes(32)));
    ASSERT_TRUE(reissued.ok());

    const auto cosigned = get<wexa_kt::CosignedTreeHead>("/v1/kt/cosigned");
    ASSERT_TRUE(policy().check(cosigned).ok());
    ASSERT_EQ(cosigned.head.size, 3u);
    EXPECT_TRUE(
        wexa_kt::verify_consistency(empty.head, cosigned.head,
                                    get<wexa_kt::ConsistencyBundle>("/v1/kt/proof/consistency?old=0&new=3"))
            .ok());

    const auto latest = wexa_proto::read_json<wexa_proto::SignedAttestation>(*reissued).value();
    // The order must be that of the log, since the loop uses the position as the leaf index: alice
    // 0, bob 1, alice's reissue 2.
    const std::vector<wexa_proto::SignedAttestation> logged{attestation(a), attestation(b), latest};
    for (std::uint64_t i = 0; i < logged.size(); ++i) {
        const auto proof = get<wexa_kt::InclusionBundle>(fmt::format("/v1/kt/proof/inclusion?index={}", i));
        EXPECT_TRUE(wexa_kt::verify_inclusion(cosigned.head, wexa_kt::Leaf{logged[i]}, proof).ok()) << i;
        // Bob's device signs all three lookups, so a device can look up leaves of another account
        // too.
        const auto found = call(b, "GET", "/v1/kt/index?leaf=" + urlenc(kt_lookup_key(logged[i])));
        EXPECT_EQ(found.status, 200);
        EXPECT_EQ(found.j()["index"], i);
    }
    // With three leaves, from=1 leaves indexes 1 and 2, and a limit beyond the end just gives the
    // shorter page. Element 1 of the page is therefore index 2 of the log.
    const auto page = call(b, "GET", "/v1/kt/leaves?from=1&limit=500");
    ASSERT_EQ(page.status, 200);
    ASSERT_EQ(page.j().size(), 2u);
    EXPECT_EQ(page.j()[1]["index"], 2);
    EXPECT_EQ(page.j()[1]["attestation"]["body"], latest.body);
}

TEST_F(KtRoutes, AnUnclaimedDeviceIsEnrolledAndLogged) {
    const TestDevice a = enrol("alice", "laptop-000001");
    // No client takes part here, yet the device shows up in alice's list and in the log, at index
    // 1 behind her laptop.
    const auto envelope = server_->enrol_unclaimed("alice", "ghost-000009");
    ASSERT_TRUE(envelope.ok()) << envelope.error();
    const auto ghost = wexa_proto::read_json<wexa_proto::SignedAttestation>(*envelope).value();
    const auto devices = call(a, "GET", "/v1/accounts/alice@wexa.test/devices");
    ASSERT_EQ(devices.status, 200);
    EXPECT_EQ(devices.j()["devices"].size(), 2u);
    const auto found = call(a, "GET", "/v1/kt/index?leaf=" + urlenc(kt_lookup_key(ghost)));
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.j()["index"], 1);
    EXPECT_FALSE(server_->enrol_unclaimed("nobody", "ghost").ok());
}

TEST_F(KtRoutes, ARotatedKeyIsPublishedAndSignsFromItsMoment) {
    // The start lies 60 seconds ahead on the fixture's clock, so the new key is known to the
    // server but not yet in use.
    const std::uint64_t from = clock_.now_s() + 60;
    server_->rotate_key({{"k-new", random_bytes(32)}, from});
    // Fetches the published keys afresh on each call, so the same lambda serves before and after
    // the clock moves.
    auto kids = [&] {
        std::vector<std::string> out;
        for (const auto& k : get<wexa_proto::HomeKeys>("/.well-known/wexa-home.json").keys)
            out.push_back(k.kid);
        return out;
    };
    const std::string first = server_->config().keys.front().kid;
    EXPECT_EQ(kids(), std::vector<std::string>{first});
    EXPECT_EQ(attestation(enrol("alice", "laptop-000001")).kid, first);

    // The clock is set in milliseconds while the key's start is in seconds. It lands exactly on
    // the start, which shows that the first second already counts.
    clock_.set_ms(from * 1000);
    EXPECT_EQ(kids(), (std::vector<std::string>{first, "k-new"}));
    // Enrolment accepts the new key, and the log holds what it signed.
    const TestDevice b = enrol("bob", "phone-000002");
    const auto latest = attestation(b);
    EXPECT_EQ(latest.kid, "k-new");
    const auto found = call(b, "GET", "/v1/kt/index?leaf=" + urlenc(kt_lookup_key(latest)));
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.j()["index"], 1);
}

TEST_F(KtRoutes, LookupsNeedSignaturesAndParametersMustBeWellFormed) {
    const TestDevice a = enrol("alice", "laptop-000001");
    EXPECT_EQ(reply(client()->Get("/v1/kt/leaves?from=0&limit=1")).status, 401);
    EXPECT_EQ(reply(client()->Get("/v1/kt/index?leaf=x")).status, 401);
    // In turn: an index that is no number, no index, an old size above the new one, and no new
    // size.
    for (const char* target : {"/v1/kt/proof/inclusion?index=x", "/v1/kt/proof/inclusion",
                               "/v1/kt/proof/consistency?old=1&new=0", "/v1/kt/proof/consistency?old=0"})
        EXPECT_EQ(reply(client()->Get(target)).status, 400) << target;
    EXPECT_EQ(call(a, "GET", "/v1/kt/leaves?from=0&limit=-1").status, 400);
    // These 44 characters are well-formed base64 for 32 bytes, so the lookup gets past parsing and
    // fails as not found, 404 rather than 400.
    EXPECT_EQ(call(a, "GET", "/v1/kt/index?leaf=" + urlenc(std::string(43, 'A') + "=")).status, 404);

    // Without witnesses the route still answers 200, as get expects, but with an empty list of
    // cosignatures.
    server_->set_kt_faults({.witness = KtFaults::Witness::dropped});
    EXPECT_TRUE(get<wexa_kt::CosignedTreeHead>("/v1/kt/cosigned").cosignatures.empty());
    server_->set_fault("GET /v1/kt/cosigned", {.status = 404});
    EXPECT_EQ(reply(client()->Get("/v1/kt/cosigned")).status, 404);
}

}  // namespace
}  // namespace wexa_home::testing
