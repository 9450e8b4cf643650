// The key-package stock on the test home: daily and Welcome-driven top-ups, the fresh set before the
// server's expiry, packages whose upload failed, and the stamps kept in the rich state.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-client/src/state/saved.hpp"
#include "wexa-client/tests/clocked_home.hpp"
#include "wexa-client/tests/home_clients.hpp"
#include "wexa-client/tests/save_watch.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client::testing {
namespace {

using wexa_home::Fault;
constexpr std::uint64_t kHourMs = 3'600'000;
constexpr std::uint64_t kDayMs = 24 * kHourMs;

TEST(KeyPackageStock, RoundTripsInTheRichState) {
    rich::RichState r;
    r.gaps["c"] = 2;
    r.key_packages = {1'700'000'000'123, 1'690'000'000'000, {"AAEC", "AwQF"}};
    std::string text = wexa_base::json::write(r);
    EXPECT_NE(
        text.find(
            R"("key_packages":{"last_top_up":1700000000123,"last_upload":1690000000000,"unpublished":["AAEC","AwQF"]})"),
        std::string::npos)
        << text;
    auto back = wexa_base::json::read<rich::RichState>(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, r);

    // Absent, or damaged, it takes the defaults and costs nothing else.
    for (std::string bad : {R"({"gaps":{"c":2}})", R"({"gaps":{"c":2},"key_packages":5})",
                            R"({"gaps":{"c":2},"key_packages":{"last_upload":"x","unpublished":[1]}})"}) {
        auto read = wexa_base::json::read<rich::RichState>(bad);
        ASSERT_TRUE(read.ok()) << bad;
        EXPECT_EQ(read->gaps.at("c"), 2u);
        EXPECT_EQ(read->key_packages, rich::KeyPackageStock{}) << bad;
    }
}

struct FailingSave : SaveWatch {
    bool finishing() override { return false; }
};

class KeyPackages : public ClockedHomeClients {
  protected:
    void days(double n) { clock_.advance_ms(static_cast<std::uint64_t>(n * kDayMs)); }
    std::size_t uploads() const { return requests_to("POST /v1/keys"); }
    static Fault stock(std::uint64_t available) {
        Fault f;
        f.status = 200;
        f.body = R"({"device":"x","available":)" + std::to_string(available) + "}";
        f.times = 1;
        return f;
    }
};

TEST_F(KeyPackages, DailyAndAfterAWelcome) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    auto inner = c[0].lock();
    EXPECT_FALSE(inner->key_packages_due(false));
    EXPECT_TRUE(inner->key_packages_due(true));
    clock_.advance_ms(kDayMs - 1);
    EXPECT_FALSE(inner->key_packages_due(false));
    clock_.advance_ms(1);
    EXPECT_TRUE(inner->key_packages_due(false));

    // A day on with a low stock: refilled to 50, and not due again for a day.
    server().set_fault("POST /v1/keys", stock(10));
    EXPECT_TRUE(inner->top_up_key_packages_if_due(false));
    EXPECT_EQ(server().stored_key_packages(c[0].device_id()), 90u);
    EXPECT_EQ(inner->rich.key_packages.last_top_up, clock_.now_ms());
    EXPECT_EQ(inner->rich.key_packages.last_upload, clock_.now_ms());
    std::size_t before = uploads();
    EXPECT_FALSE(inner->top_up_key_packages_if_due(false));
    EXPECT_EQ(uploads(), before);

    // A Welcome asks at once; a full stock is only counted.
    EXPECT_TRUE(inner->top_up_key_packages_if_due(true));
    EXPECT_EQ(uploads(), before + 1);
    EXPECT_EQ(server().stored_key_packages(c[0].device_id()), 90u);

    // A clock set back makes it due once, not for the days until it catches up.
    inner->rich.key_packages.last_top_up = clock_.now_ms() + 30 * kDayMs;
    EXPECT_TRUE(inner->top_up_key_packages_if_due(false));
    EXPECT_FALSE(inner->key_packages_due(false));
}

TEST_F(KeyPackages, FreshSetBeforeTheServerDropsTheOldOne) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    const std::string id = c[0].device_id();
    auto inner = c[0].lock();
    days(59);
    EXPECT_TRUE(inner->top_up_key_packages_if_due(false));
    EXPECT_EQ(server().stored_key_packages(id), 50u);
    days(2);
    EXPECT_TRUE(inner->top_up_key_packages_if_due(false));
    EXPECT_EQ(server().stored_key_packages(id), 100u);
    // Past the first set's 84 days the second still stands, and no more is made.
    days(24);
    std::size_t before = uploads();
    EXPECT_TRUE(inner->top_up_key_packages_if_due(false));
    EXPECT_EQ(uploads(), before + 1);
    EXPECT_EQ(server().stored_key_packages(id), 50u);
}

TEST_F(KeyPackages, FailedUploadIsRepeatedAndItsKeysKept) {
    // The sign-in's upload fails after its save: the state file exists with the packages unpublished.
    Fault upload;
    upload.status = 503;
    upload.body = R"({"error":"busy"})";
    upload.skip = 1;
    upload.times = 1;
    server().set_fault("POST /v1/keys", upload);
    auto failed = try_sign_in("alice");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().to_string(), "server error 503: busy");
    ASSERT_TRUE(has_account(devices()[0].dir));

    Client alice = restart(0);
    const std::string id = alice.device_id();
    EXPECT_EQ(alice.lock()->rich.key_packages.unpublished.size(), 50u);
    EXPECT_EQ(server().stored_key_packages(id), 0u);

    // Opening tops up: the same packages go up again, nothing new is made.
    alice.top_up_at_open();
    EXPECT_EQ(server().stored_key_packages(id), 50u);
    {
        auto inner = alice.lock();
        EXPECT_TRUE(inner->rich.key_packages.unpublished.empty());
        EXPECT_EQ(inner->rich.key_packages.last_top_up, clock_.now_ms());
    }
    // ... and what it did was saved. The old handle goes first: it holds the data directory.
    { Client dropped = std::move(alice); }
    alice = restart(0);
    EXPECT_TRUE(alice.lock()->rich.key_packages.unpublished.empty());
    EXPECT_FALSE(alice.lock()->key_packages_due(false));

    // A device that claims one of them can add alice, whose keys survived the failed upload.
    auto bob = sign_in({"bob"});
    ASSERT_EQ(bob.size(), 1u);
    auto bob_inner = bob[0].lock();
    auto package = bob_inner->claim_one("alice@wexa.test", id);
    ASSERT_TRUE(package.ok()) << package.error().to_string();
    auto group = bob_inner->device.create_conversation();
    ASSERT_TRUE(group.ok());
    auto commit = group->add(bob_inner->device, {*package});
    ASSERT_TRUE(commit.ok());
    ASSERT_TRUE(commit->welcome);
    auto joined = alice.lock()->device.join(*commit->welcome);
    EXPECT_TRUE(joined.ok()) << fmt::format("{}", joined.error());
}

TEST_F(KeyPackages, FailuresAtOpenAreOnlyLogged) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    const std::string id = c[0].device_id();
    const std::uint64_t stamp = c[0].lock()->rich.key_packages.last_top_up;
    days(1);
    Fault down;
    down.status = 500;
    down.body = R"({"error":"down"})";
    server().set_fault("POST /v1/keys", down);
    c[0].top_up_at_open();
    {
        auto inner = c[0].lock();
        EXPECT_EQ(inner->rich.key_packages.last_top_up, stamp);
        EXPECT_TRUE(inner->key_packages_due(false));
    }

    // A save that fails keeps the new packages from the server, and from the unpublished list.
    server().clear_faults();
    server().set_fault("POST /v1/keys", stock(0));
    FailingSave failing;
    {
        auto inner = c[0].lock();
        vault::Vault good = inner->vault;
        inner->vault = vault::Vault(devices()[0].dir, devices()[0].key, &failing);
        server().clear_requests();
        auto r = inner->top_up_key_packages();
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().to_string().starts_with("storage: ")) << r.error().to_string();
        EXPECT_EQ(uploads(), 1u);
        EXPECT_TRUE(inner->rich.key_packages.unpublished.empty());
        inner->vault = good;
    }

    // In the background it runs on the job pool; the test waits for its request.
    server().clear_faults();
    server().clear_requests();
    server().hold("POST /v1/keys");
    c[0].top_up_in_background();
    ASSERT_TRUE(server().wait_held("POST /v1/keys", 1, std::chrono::seconds(30)));
    server().release("POST /v1/keys");
    auto inner = c[0].lock();  // after the job, which holds the lock throughout
    EXPECT_GE(uploads(), 1u);
    EXPECT_FALSE(inner->key_packages_due(false));
}

}  // namespace
}  // namespace wexa_client::testing
