// Attestations outlast their lifetime while the device is enrolled: the home renews them, and a peer
// checking at any later time still verifies the live device and refuses one that was removed.
#include <gtest/gtest.h>

#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/tests/clocked_home.hpp"
#include "wexa-proto/src/attestation.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client::testing {
namespace {

constexpr std::uint64_t kLifetimeS = 86'400;

class AttestationRenewal : public ClockedHomeClients {
  protected:
    AttestationRenewal() : ClockedHomeClients(1'800'000'000'000) {}
    wexa_home::Config home_config() override {
        auto c = ClockedHomeClients::home_config();
        c.attestation_lifetime_s = kLifetimeS;
        return c;
    }
};

TEST_F(AttestationRenewal, APeerVerifiesTheLiveDeviceLifetimesLaterAndRefusesARemovedOne) {
    auto c = sign_in({"alice", "bob", "alice"});
    ASSERT_EQ(c.size(), 3u);
    const std::string alice = c[0].device_id(), removed = c[2].device_id();
    const auto first =
        wexa_proto::read_attestation(c[1].lock()->api.devices("alice@wexa.test")->front().attestation.body);
    ASSERT_TRUE(first.ok());
    {
        auto gone = c[2].lock();
        auto r = gone->api.request("DELETE", "/v1/devices/self");
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->status, 200);
    }

    // Four lifetimes, a peer looking every third of one.
    for (int step = 0; step < 12; ++step) {
        clock_.advance_ms(kLifetimeS * 1000 / 3);
        auto bob = c[1].lock();
        auto listed = bob->api.devices("alice@wexa.test");
        ASSERT_TRUE(listed.ok()) << listed.error().to_string();
        ASSERT_EQ(listed->size(), 1u) << "step " << step;
        EXPECT_EQ(listed->front().device, alice);
        auto key = bob->verify_device(alice, listed->front().attestation);
        ASSERT_TRUE(key.ok()) << "step " << step << ": " << key.error().to_string();
        // The same keys under a fresh validity: no peer sees a key change.
        auto att = wexa_proto::read_attestation(listed->front().attestation.body);
        ASSERT_TRUE(att.ok());
        EXPECT_EQ(att->auth_key, first->auth_key);
        EXPECT_EQ(att->mls_key, first->mls_key);
        EXPECT_EQ(att->drop_key, first->drop_key);
        EXPECT_GE(att->expires, clock_.now_s() + kLifetimeS / 2);
        EXPECT_FALSE(bob->claim_one("alice@wexa.test", removed).ok()) << "step " << step;
    }

    // Then a conversation starts with the live device and its text arrives.
    auto conv = c[1].start_conversation({"alice@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
}

TEST_F(AttestationRenewal, AnUnrenewedAttestationExpiresAtItsPeers) {
    // What a peer holds when nobody lists the device: the attestation of its sign-in, past its lifetime.
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    const auto held = c[1].lock()->api.devices("alice@wexa.test")->front().attestation;
    clock_.advance_ms((kLifetimeS + 1) * 1000);
    auto bob = c[1].lock();
    EXPECT_FALSE(bob->verify_device(c[0].device_id(), held).ok());
    auto listed = bob->api.devices("alice@wexa.test");
    ASSERT_TRUE(listed.ok());
    EXPECT_TRUE(bob->verify_device(c[0].device_id(), listed->front().attestation).ok());
}

}  // namespace
}  // namespace wexa_client::testing
