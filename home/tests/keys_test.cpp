// Key-package stock: counting, claiming one per device, duplicates and the 84-day lifetime.
#include "home/tests/fixture.hpp"

namespace wexa_home::testing {
namespace {

class Keys : public HomeTest {
  protected:
    // Returns the stock the home reports after the upload, with duplicates counted once. An empty
    // list adds nothing, so upload(d, {}) reads the current count.
    std::uint64_t upload(const TestDevice& d, const std::vector<std::string>& packages) {
        auto r = call(d, "POST", "/v1/keys", {{"key_packages", packages}});
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.j()["device"], d.id);
        return r.j()["available"].get<std::uint64_t>();
    }
    // Expects 200 even when no package is left: the home answers that with an empty device list
    // and keeps 404 for an unknown account or device.
    json claim(const TestDevice& by, const std::string& target) {
        auto r = call(by, "GET", target);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.j()["devices"];
    }
};

TEST_F(Keys, IdenticalPackagesAreStoredOnceAndClaimsTakeOnePerDevice) {
    TestDevice a1 = enrol("alice", "laptop-000001");
    TestDevice a2 = enrol("alice", "phone-000002");
    TestDevice bob = enrol("bob", "phone-000003");
    const auto p1 = b64_text("kp-1"), p2 = b64_text("kp-2"), p3 = b64_text("kp-3");

    EXPECT_EQ(upload(a1, {}), 0u);
    // p1 comes twice in this request and p2 again in the next, so the count is 2 both times.
    EXPECT_EQ(upload(a1, {p1, p2, p1}), 2u);
    EXPECT_EQ(upload(a1, {p2}), 2u);
    EXPECT_EQ(server_->stored_key_packages(a1.id), 2u);
    EXPECT_EQ(upload(a2, {p3}), 1u);

    json got = claim(bob, "/v1/keys/alice@wexa.test");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["device"], a1.id);
    EXPECT_EQ(got[0]["key_package"], p1);
    EXPECT_EQ(got[0]["attestation"], a1.record["attestation"]);
    EXPECT_EQ(got[1]["device"], a2.id);
    EXPECT_EQ(got[1]["key_package"], p3);

    // Claimed packages are gone; a claimed package uploaded again is not handed out twice.
    EXPECT_EQ(upload(a1, {p1}), 1u);
    // Only p2 is left in stock, since the repeated p1 added nothing. This claim takes it, and the
    // next one finds none.
    got = claim(bob, "/v1/keys/alice@wexa.test?device=" + std::string("laptop-000001"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["key_package"], p2);
    EXPECT_EQ(claim(bob, "/v1/keys/alice@wexa.test"), json::array());

    // A device's own claim of its account leaves itself out.
    EXPECT_EQ(upload(a1, {b64_text("kp-4")}), 1u);
    // a1 holds kp-4 but is the claimant, and a2 already gave its only package, p3, to bob, so the
    // list is empty.
    EXPECT_EQ(claim(a1, "/v1/keys/alice@wexa.test"), json::array());

    EXPECT_EQ(call(bob, "GET", "/v1/keys/carol@wexa.test").status, 404);
    EXPECT_EQ(call(bob, "GET", "/v1/keys/alice@wexa.test?device=nope-000009").status, 404);
    EXPECT_EQ(call(a1, "POST", "/v1/keys", {{"key_packages", {"not base64"}}}).status, 400);
}

TEST_F(Keys, PackagesStopBeingHandedOut84DaysAfterUpload) {
    TestDevice a1 = enrol("alice", "laptop-000001");
    TestDevice bob = enrol("bob", "phone-000003");
    EXPECT_EQ(upload(a1, {b64_text("old")}), 1u);
    // Ten seconds short of 84 days the old package still counts, which makes 2 with the new one.
    clock_.advance_ms((84ULL * 86400 - 10) * 1000);
    EXPECT_EQ(upload(a1, {b64_text("new")}), 2u);
    // This brings the old package to exactly 84 days, so the limit itself already counts as
    // expired.
    clock_.advance_ms(10 * 1000);
    // The old one turned 84 days old; the new one is still good.
    EXPECT_EQ(upload(a1, {}), 1u);
    json got = claim(bob, "/v1/keys/alice@wexa.test");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["key_package"], b64_text("new"));
}

}  // namespace
}  // namespace wexa_home::testing
