/*
 * Feeds hand-built pages of index and signed attestation pairs to Monitor::scan() and checks which
 * leaves it consumes, which raise alerts and what comes back when the indexes break off. att()
 * signs the leaves, keys() holds the homes' verification keys, and kKnown lists the auth keys that
 * raise no alert. The first test carries one Monitor through several scans, so their order matters
 * there.
 */
#include "wexa-kt/src/monitor.hpp"

#include <gtest/gtest.h>

#include "wexa-kt/tests/fixture.hpp"

namespace wexa_kt {
namespace {

using Leaves = std::vector<std::pair<std::uint64_t, wexa_proto::SignedAttestation>>;

// Built once, on the first call. There is no entry for nowhere.org, which the last test relies on.
const std::map<std::string, wexa_proto::HomeKeys>& keys() {
    static const std::map<std::string, wexa_proto::HomeKeys> k{{"acme.org", test::home_keys("acme.org")},
                                                               {"other.org", test::home_keys("other.org")}};
    return k;
}

wexa_proto::SignedAttestation att(std::string device, std::string auth, std::string user = "ann",
                                  std::string home = "acme.org") {
    test::Att a;
    a.device = std::move(device);
    a.auth = std::move(auth);
    a.user = std::move(user);
    a.home = std::move(home);
    return a.sign();
}

// The same key twice: known() must fold duplicates, so its size is 1 below.
const std::vector<std::string> kKnown{test::auth_key(1), test::auth_key(1)};

TEST(KtMonitor, ConsumesOnlyAnUnbrokenRun) {
    Monitor m("ann@acme.org", kKnown, 5);
    EXPECT_EQ(m.known().size(), 1u);
    EXPECT_TRUE(m.scan({}, keys())->empty());
    EXPECT_EQ(m.next(), 5u);

    // The page starts past next(), so no leaf is consumed and a later scan can still start at 5.
    auto r = m.scan({{6, att("a", test::auth_key(2))}}, keys());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().error.to_string(), "index 6 out of range");
    EXPECT_EQ(m.next(), 5u);

    // Leaves 5 and 6 are consumed before the gap at 7, and that progress is kept although the scan
    // fails.
    r = m.scan({{5, att("a", test::auth_key(1))},
                {6, att("b", test::auth_key(1))},
                {8, att("c", test::auth_key(2))}},
               keys());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().error.to_string(), "index 8 out of range");
    EXPECT_EQ(m.next(), 7u);
}

// A home hiding a device behind a gap right after its leaf: the alert found before the gap comes back.
TEST(KtMonitor, AlertsBeforeABreakAreHandedBack) {
    Monitor m("ann@acme.org", kKnown, 0);
    const auto r = m.scan({{0, att("new", test::auth_key(2))}, {2, att("x", test::auth_key(3))}}, keys());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().error.to_string(), "index 2 out of range");
    // Leaf 2 also carries a new key, but it lies beyond the gap and is not examined. Since next()
    // has moved past leaf 0, its alert is available only from this error.
    ASSERT_EQ(r.error().alerts.size(), 1u);
    EXPECT_EQ(r.error().alerts[0].device, "ann@acme.org/new");
    EXPECT_EQ(m.next(), 1u);
}

TEST(KtMonitor, AlertsOnlyForVerifiedNewKeysOfTheWatchedAccount) {
    Monitor m("ann@acme.org", kKnown, 10);
    // An attestation whose validity ended long ago must still raise an alert, as index 15 shows.
    test::Att expired;
    expired.device = "old";
    expired.auth = test::auth_key(4);
    expired.issued = 1'000;
    expired.expires = 2'000;
    test::Att unpublished;
    unpublished.kid = "k9";
    unpublished.auth = test::auth_key(5);
    test::Att unknown_home;
    unknown_home.home = "nowhere.org";
    unknown_home.user = "ann";
    unknown_home.auth = test::auth_key(6);
    // Leaf 11 differs in user and 12 in home, 13 has a known key, and 18 joins one attestation's
    // body to another's signature.
    const Leaves page{
        {10, att("phone", test::auth_key(2))},
        {11, att("other", test::auth_key(2), "bob")},
        {12, att("same-name", test::auth_key(2), "ann", "other.org")},
        {13, att("known", test::auth_key(1))},
        {14, att("phone", test::auth_key(2))},
        {15, expired.sign()},
        {16, unpublished.sign()},
        {17, test::sign_body("not json")},
        {18, {att("forged", test::auth_key(7)).body, "k1", att("x", test::auth_key(8)).sig}},
        {19, unknown_home.sign()},
    };
    const auto r = m.scan(page, keys());
    ASSERT_TRUE(r.ok());
    const std::vector<Alert> want{
        {"ann@acme.org/phone", test::auth_key(2), "k1", 10, 1'700'000'000},
        {"ann@acme.org/phone", test::auth_key(2), "k1", 14, 1'700'000'000},
        {"ann@acme.org/old", test::auth_key(4), "k1", 15, 1'000},
    };
    EXPECT_EQ(*r, want);
    // Leaves that raise no alert are consumed too: 10 + 10 leaves = 20.
    EXPECT_EQ(m.next(), 20u);
    // Alerting does not make a key known, which is why key 2 is reported at both 10 and 14.
    EXPECT_EQ(m.known().size(), 1u);

    // Another home's keys under the watched home's name do not let its leaves through.
    Monitor watch_other("ann@nowhere.org", std::vector<std::string>{}, 19);
    // The account and index match and no auth key is known, so only the lack of keys for
    // nowhere.org holds the alert back.
    EXPECT_TRUE(watch_other.scan({{19, unknown_home.sign()}}, keys())->empty());
}

}  // namespace
}  // namespace wexa_kt
