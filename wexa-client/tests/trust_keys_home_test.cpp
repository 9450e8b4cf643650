// Home keys from pins, the cache and the attesters, and the verification and pinning of device keys.
#include <gtest/gtest.h>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/tests/trust_fixture.hpp"

namespace wexa_client::testing {
namespace {

constexpr std::string_view kKeysRoute = "GET /.well-known/wexa-home.json";
const std::string kKeysChanged =
    "alice@wexa.test's keys changed; compare safety numbers, then accept the change to keep messaging";

wexa_proto::HomeKeys keys_of(const std::string& home, const std::string& kid) {
    return {home, {{kid, wexa_proto::b64(wexa_crypto::random(32))}}};
}

TEST_F(TrustHome, AttesterAnswers) {
    auto laptop = enrol("alice", "laptop");
    const std::string id = laptop.api->device_id();
    auto other_key = start_home(std::string(kHome), "test-1");  // same home and key id, another key
    auto other_home = start_home("other.test", "test-1");
    auto good = net::home_keys(net::http(), endpoints_, kHome);
    ASSERT_TRUE(good.ok());
    const std::string down = "http://127.0.0.1:1";

    struct Row {
        std::string name;
        std::vector<std::string> attesters;
        bool not_found = false;  // the home answers its key document with 404
        std::string error;       // empty: verifies
    };
    const std::vector<Row> rows = {
        {"first attester down, second good", {down, base_}, false, ""},
        {"the same key id twice: the first address wins", {base_, other_key->base_url()}, false, ""},
        {"the same key id twice: the first address wins, also when wrong",
         {other_key->base_url(), base_},
         false,
         "security: signature does not verify"},
        {"all attesters 404: the last one's status",
         {base_, base_},
         true,
         "protocol: wexa.test attestation keys: HTTP 404 Not Found"},
        {"a document for another home, after a good one",
         {base_, other_home->base_url()},
         false,
         "security: wexa.test published keys for other.test"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        endpoints_.attesters[std::string(kHome)] = r.attesters;
        server_->clear_faults();
        if (r.not_found) server_->set_fault(std::string(kKeysRoute), wexa_home::Fault{.status = 404});
        auto inner = client(laptop);
        auto key = inner->verify_device(id, laptop.attestation);
        if (r.error.empty()) {
            ASSERT_TRUE(key.ok()) << key.error().to_string();
            EXPECT_EQ(wexa_proto::b64(*key), laptop.mls_key);
            EXPECT_EQ(inner->home_keys.at(std::string(kHome)), *good);
        } else {
            ASSERT_FALSE(key.ok());
            EXPECT_EQ(key.error().to_string(), r.error);
            // A failed fetch leaves the cache alone.
            if (r.not_found || r.error.find("published") != std::string::npos) {
                EXPECT_TRUE(inner->home_keys.empty());
            }
            EXPECT_TRUE(inner->contacts.empty());
        }
    }
}

TEST_F(TrustHome, PinsAndCache) {
    auto laptop = enrol("alice", "laptop");
    const std::string id = laptop.api->device_id();
    const std::string home(kHome);

    // A pinned home: an unpinned key id is refused without any request.
    {
        auto inner = client(laptop);
        inner->endpoints.pins[home] = keys_of(home, "pinned-1");
        server_->clear_requests();
        auto key = inner->verify_device(id, laptop.attestation);
        ASSERT_FALSE(key.ok());
        EXPECT_EQ(key.error().to_string(),
                  "security: wexa.test attestation signed with key test-1, which this build does not trust");
        EXPECT_TRUE(server_->requests().empty());
        EXPECT_TRUE(inner->home_keys.empty());
    }
    // A cached set lacking the key id is fetched once and extended, the old keys first.
    {
        auto inner = client(laptop);
        inner->home_keys[home] = keys_of(home, "old-1");
        const auto old = inner->home_keys[home].keys[0];
        server_->clear_requests();
        ASSERT_TRUE(inner->verify_device(id, laptop.attestation).ok());
        ASSERT_TRUE(inner->verify_device(id, laptop.attestation).ok());
        EXPECT_EQ(requests_to(kKeysRoute), 1u);
        ASSERT_EQ(inner->home_keys[home].keys.size(), 2u);
        EXPECT_EQ(inner->home_keys[home].keys[0], old);
        EXPECT_EQ(inner->home_keys[home].keys[1].kid, "test-1");
    }
    // A key id the home does not publish: the cache gains what was fetched, verification fails.
    {
        auto inner = client(laptop);
        auto forged = laptop.attestation;
        forged.kid = "gone-1";
        auto key = inner->verify_device(id, forged);
        ASSERT_FALSE(key.ok());
        EXPECT_EQ(key.error().to_string(), "security: unknown home key \"gone-1\"");
        EXPECT_EQ(inner->home_keys.at(home).keys.size(), 1u);
    }
}

TEST_F(TrustHome, PinningAndKeyChanges) {
    auto laptop = enrol("alice", "laptop");
    auto phone = enrol("alice", "phone");
    const std::string id = laptop.api->device_id();
    auto inner = client(phone);
    const std::uint64_t before = wexa_proto::now();

    // Another device id than the expected one: refused, nothing pinned.
    auto wrong = inner->verify_device(phone.api->device_id(), laptop.attestation);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().to_string(),
              "security: server returned an attestation for " + id + " as " + phone.api->device_id());
    EXPECT_TRUE(inner->contacts.empty());

    // First sight: an unverified contact with the device pinned now.
    auto key = inner->verify_device(id, laptop.attestation);
    ASSERT_TRUE(key.ok()) << key.error().to_string();
    EXPECT_EQ(wexa_proto::b64(*key), laptop.mls_key);
    Contact& alice = inner->contacts.at("alice@wexa.test");
    EXPECT_FALSE(alice.verified);
    const PinnedDevice pinned = alice.devices.at(id);
    EXPECT_EQ(pinned.mls_key, laptop.mls_key);
    EXPECT_GE(pinned.first_seen, before);
    EXPECT_FALSE(pinned.changed_to);

    // A second device of a verified contact is a key change: the device waits; the mark stays for the
    // user's accept to clear.
    alice.verified = true;
    auto second = inner->verify_device(phone.api->device_id(), phone.attestation);
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().is<Error::KeysChanged>());
    EXPECT_TRUE(inner->contacts.at("alice@wexa.test").verified);
    PinnedDevice& waiting = inner->contacts.at("alice@wexa.test").devices.at(phone.api->device_id());
    EXPECT_EQ(waiting.changed_to, phone.mls_key);
    waiting.mls_key = *waiting.changed_to;  // accepted
    waiting.changed_to.reset();
    ASSERT_TRUE(inner->verify_device(phone.api->device_id(), phone.attestation).ok());

    // Re-attested with a new key: recorded, refused with the plain sentence, the pin and mark as they were.
    std::vector<std::string> new_keys;
    for (int round = 0; round < 2; ++round) {
        new_keys.push_back(wexa_proto::b64(wexa_crypto::random(32)));
        auto envelope = server_->reattest(id, new_keys.back());
        ASSERT_TRUE(envelope.ok()) << envelope.error();
        auto att = wexa_base::json::read<wexa_proto::SignedAttestation>(*envelope);
        ASSERT_TRUE(att.ok());
        auto changed = inner->verify_device(id, *att);
        ASSERT_FALSE(changed.ok());
        EXPECT_TRUE(changed.error().is<Error::KeysChanged>());
        EXPECT_EQ(changed.error().to_string(), kKeysChanged);
        const Contact& c = inner->contacts.at("alice@wexa.test");
        EXPECT_TRUE(c.verified);
        EXPECT_EQ(c.devices.at(id).changed_to, new_keys.back());  // a further key replaces the first
        EXPECT_EQ(c.devices.at(id).mls_key, laptop.mls_key);
        EXPECT_EQ(c.devices.at(id).first_seen, pinned.first_seen);
    }
    // The old key still verifies, and the pending change stays.
    auto old = inner->verify_device(id, laptop.attestation);
    ASSERT_TRUE(old.ok()) << old.error().to_string();
    EXPECT_EQ(inner->contacts.at("alice@wexa.test").devices.at(id).changed_to, new_keys.back());
}

}  // namespace
}  // namespace wexa_client::testing
