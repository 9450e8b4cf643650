// Claiming key packages tied to home attestations, and the member checks of a conversation.
#include <gtest/gtest.h>

#include <set>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/tests/trust_fixture.hpp"
#include "wexa-core/src/message.hpp"

namespace wexa_client::testing {
namespace {

// Checks how a client ties claimed key packages and conversation members to what their home
// attests. The tests enrol devices on the fixture's home, build an Inner for alice's laptop and
// call claim_verified, claim_one or verify_members on it. Forged or failing answers are set on a
// route with set_fault, and the table tests build a new Inner for each row so that pins do not
// carry over. Accepted devices end up pinned in contacts, while alerts appear both in the returned
// events and on the conversation.
constexpr std::string_view kClaimRoute = "GET /v1/keys/{account}";
// This is a route pattern and not a path. It has to equal the route in the server's request log,
// because requests_to compares the two as strings.
constexpr std::string_view kDevicesRoute = "GET /v1/accounts/{account}/devices";

using Members = std::vector<wexa_core::MemberKey>;

// A claim answer with one entry, as the server would write it.
std::string claimed(const std::string& device, wexa_base::ByteView package,
                    const wexa_proto::SignedAttestation& att) {
    // The device name, the package and the attestation are set independently of each other, so a
    // caller can make them contradict one another.
    wexa_proto::Claimed c;
    c.devices.push_back({device, wexa_base::Bytes(package.begin(), package.end()), att});
    return wexa_base::json::write(c);
}

TEST_F(TrustHome, ClaimVerified) {
    auto alice = enrol("alice", "laptop");
    // One package for each device means that the first claim uses them up and the second finds
    // none.
    auto phone = mls_device("bob", "phone", 1);
    auto pad = mls_device("bob", "pad", 1);
    auto inner = client(alice);

    auto got = inner->claim_verified("bob@wexa.test");
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    ASSERT_EQ(got->size(), 2u);
    std::set<std::string> ids;
    for (const auto& [id, package] : *got) {
        ids.insert(id);
        // The set of ids alone would not notice if the packages of phone and pad were swapped, so
        // the identity inside each package is compared too.
        auto kp = wexa_core::key_package_identity(package);
        ASSERT_TRUE(kp.ok());
        EXPECT_EQ(kp->identity, id);
    }
    EXPECT_EQ(ids, (std::set<std::string>{phone.identity(), pad.identity()}));
    // Claiming also pins both devices under their account.
    EXPECT_EQ(inner->contacts.at("bob@wexa.test").devices.size(), 2u);

    // Nothing left on the server: an empty list, not an error.
    auto empty = inner->claim_verified("bob@wexa.test");
    ASSERT_TRUE(empty.ok()) << empty.error().to_string();
    EXPECT_TRUE(empty->empty());
}

TEST_F(TrustHome, ClaimRefusals) {
    auto alice = enrol("alice", "laptop");
    auto alice_mls = wexa_core::Device::create("alice@wexa.test/phone").value();
    // The home attests the real signature key of the device here. With the random key that enrol
    // uses by default, rows meant to fail for another reason would fail on the key.
    auto alice_phone = enrol("alice", "phone", wexa_proto::b64(alice_mls.signature_key()));
    auto bob_mls = wexa_core::Device::create("bob@wexa.test/phone").value();
    auto bob = enrol("bob", "phone", wexa_proto::b64(bob_mls.signature_key()));
    auto stranger = wexa_core::Device::create("bob@wexa.test/phone").value();  // another signature key
    // Bob's signature key under another device's name.
    auto renamed = wexa_core::Device::restore("bob@wexa.test/pad", bob_mls.signature_key(),
                                              bob_mls.export_state().value())
                       .value();
    const std::string mismatch =
        "security: key package for bob@wexa.test/phone does not match its home attestation";

    struct Row {
        std::string name;
        std::string answer;  // the server's claim answer
        // When this is empty, only the kind of the error is checked and not its wording.
        std::string error;
    };
    const std::vector<Row> rows = {
        {"an entry of another account",
         claimed("alice@wexa.test/phone", alice_mls.key_package().value(), alice_phone.attestation),
         "security: server returned alice@wexa.test/phone for bob@wexa.test"},
        {"a package with another signature key",
         claimed("bob@wexa.test/phone", stranger.key_package().value(), bob.attestation), mismatch},
        {"a package naming another device",
         claimed("bob@wexa.test/phone", renamed.key_package().value(), bob.attestation), mismatch},
        {"an attestation for another device",
         claimed("bob@wexa.test/phone", bob_mls.key_package().value(), alice_phone.attestation),
         "security: server returned an attestation for alice@wexa.test/phone as bob@wexa.test/phone"},
        {"bytes that are no key package",
         claimed("bob@wexa.test/phone", wexa_base::as_bytes("nonsense"), bob.attestation), ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // With status 200 the client takes the body for a normal answer, so the refusal has to
        // come from its own checks.
        server_->set_fault(std::string(kClaimRoute), wexa_home::Fault{.status = 200, .body = r.answer});
        auto inner = client(alice);
        auto got = inner->claim_verified("bob@wexa.test");
        ASSERT_FALSE(got.ok());
        if (r.error.empty()) {
            EXPECT_TRUE(got.error().is<Error::Crypto>()) << got.error().to_string();
        } else {
            EXPECT_EQ(got.error().to_string(), r.error);
        }
    }
}

TEST_F(TrustHome, ClaimOne) {
    auto alice = enrol("alice", "laptop");
    auto bob_mls = wexa_core::Device::create("bob@wexa.test/phone").value();
    auto bob = enrol("bob", "phone", wexa_proto::b64(bob_mls.signature_key()));
    auto inner = client(alice);

    server_->clear_requests();
    // The phone is enrolled but has uploaded nothing. Asking for one particular device is then an
    // error, unlike claim_verified, which returns an empty list.
    auto none = inner->claim_one("bob@wexa.test", "bob@wexa.test/phone");
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(none.error().is<Error::Refused>());
    EXPECT_EQ(none.error().to_string(), "bob@wexa.test/phone has no key packages yet");
    auto logged = server_->requests();
    ASSERT_EQ(logged.size(), 1u);
    // The account keeps its @ in the path, while the device in the query has @ written as %40 and
    // / as %2F.
    EXPECT_EQ(logged[0].target, "/v1/keys/bob@wexa.test?device=bob%40wexa.test%2Fphone");

    // The package has to come from bob_mls, whose signature key was attested above; another device
    // would be refused as a mismatch.
    upload(bob, bob_mls, 1);
    auto got = inner->claim_one("bob@wexa.test", "bob@wexa.test/phone");
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(wexa_core::key_package_identity(*got)->identity, "bob@wexa.test/phone");
    EXPECT_TRUE(inner->contacts.at("bob@wexa.test").devices.contains("bob@wexa.test/phone"));
}

TEST_F(TrustHome, VerifyMembers) {
    auto alice = enrol("alice", "laptop");
    auto bob = enrol("bob", "phone");
    // Member lists hold the raw key bytes, whereas pins and the attested key are base64 text, so
    // both forms are needed.
    auto bob_key = wexa_proto::unb64(bob.mls_key).value();
    const std::string conv = "c0ffee";
    // Each row starts with this alert, which shows whether a check replaces it or leaves it alone.
    // A check that finds nothing wrong must not clear it.
    const std::string earlier = "an earlier alert";

    struct Row {
        std::string name;
        Members members;
        bool pinned = false;  // bob's phone already pinned with its key
        // Counts directory lookups, one for each member that cannot be settled locally. Two
        // devices of the same account still cost two, as in the row with the ghost.
        std::size_t requests;
        std::vector<UiEvent::Alert> alerts;
        std::optional<std::string> alert;  // the conversation's afterwards
    };
    const std::string ghost = "security: bob@wexa.test/ghost has no attestation from its home";
    const std::string mismatch =
        "security: bob@wexa.test/phone's key in this conversation does not match its home attestation";
    // In the first row alice's own device has an empty key and still raises nothing, so it is not
    // compared with anything.
    const std::vector<Row> rows = {
        {"this device and a pinned matching key: no request",
         {{alice.api->device_id(), {}}, {bob.api->device_id(), bob_key}},
         true,
         0,
         {},
         earlier},
        {"an unknown member is checked, pinned, and clears nothing",
         {{bob.api->device_id(), bob_key}},
         false,
         1,
         {},
         earlier},
        {"an invalid identity: no account, the conversation alert unchanged",
         {{"not a device", {}}},
         false,
         0,
         {{conv, std::nullopt, R"(member with invalid identity "not a device")"}},
         earlier},
        {"a member missing from the directory",
         {{"bob@wexa.test/ghost", bob_key}, {bob.api->device_id(), bob_key}},
         false,
         2,
         {{conv, "bob@wexa.test", ghost}},
         ghost},
        {"an own device the home no longer lists (erased, or before a restore): a note, no alert",
         {{"alice@wexa.test/erased", bob_key}, {bob.api->device_id(), bob_key}},
         false,
         2,
         {},
         earlier},
        {"a key other than the attested one",
         {{bob.api->device_id(), wexa_crypto::random(32)}},
         false,
         1,
         {{conv, "bob@wexa.test", mismatch}},
         mismatch},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto inner = client(alice);
        inner->conversations[conv] = ConversationInfo{.id = conv, .alert = earlier};
        // Pins the attested key in its base64 form, which lets the first row finish without asking
        // the home.
        if (r.pinned) inner->contacts["bob@wexa.test"].devices[bob.api->device_id()].mls_key = bob.mls_key;
        // Warm the home-key cache so that only directory requests remain.
        ASSERT_TRUE(inner->home_keys_for(std::string(kHome), "test-1").ok());
        server_->clear_requests();
        auto events = inner->verify_members(conv, r.members);
        EXPECT_EQ(requests_to(kDevicesRoute), r.requests);
        std::vector<UiEvent> expected;
        for (const auto& a : r.alerts) expected.push_back({a});
        EXPECT_EQ(events, expected);
        EXPECT_EQ(inner->conversations.at(conv).alert, r.alert);
        // The rows that ask the home and expect no alert all include bob's phone, so its attested
        // key must be pinned afterwards.
        if (r.requests > 0 && r.alerts.empty()) {
            EXPECT_EQ(inner->contacts.at("bob@wexa.test").devices.at(bob.api->device_id()).mls_key,
                      bob.mls_key);
        }
    }
}

TEST_F(TrustHome, VerifyMembersReportsKeyChangesAndNetworkFailures) {
    auto alice = enrol("alice", "laptop");
    auto bob = enrol("bob", "phone");
    auto inner = client(alice);
    const std::string conv = "c0ffee";
    inner->conversations[conv] = ConversationInfo{.id = conv};
    // The pinned key "old" differs from the one that the conversation and the home agree on. That
    // makes it a key change for the user to accept and not an attestation mismatch.
    inner->contacts["bob@wexa.test"] =
        Contact{"bob@wexa.test", {{bob.api->device_id(), {"old", 1, {}}}}, true};
    auto key = wexa_proto::unb64(bob.mls_key).value();

    auto events = inner->verify_members(conv, {{bob.api->device_id(), key}});
    const std::string changed =
        "bob@wexa.test's keys changed; compare safety numbers, then accept the change to keep messaging";
    EXPECT_EQ(events, (std::vector<UiEvent>{{UiEvent::Alert{conv, "bob@wexa.test", changed}}}));
    EXPECT_EQ(inner->conversations.at(conv).alert, changed);
    // The new key is kept in changed_to, so the change stays visible in the contact after the
    // call.
    EXPECT_EQ(inner->contacts.at("bob@wexa.test").devices.at(bob.api->device_id()).changed_to, bob.mls_key);

    // One member's failed request does not stop the others.
    server_->set_fault(std::string(kDevicesRoute),
                       wexa_home::Fault{.status = 503, .body = R"({"error":"busy"})", .times = 1});
    // Without pins both members need a lookup. The fault applies once, so the pad, which comes
    // first, gets the 503 and the phone is then checked as usual.
    inner->contacts.clear();
    events = inner->verify_members(conv, {{"bob@wexa.test/pad", key}, {bob.api->device_id(), key}});
    EXPECT_EQ(events,
              (std::vector<UiEvent>{{UiEvent::Alert{conv, "bob@wexa.test", "server error 503: busy"}}}));
    EXPECT_TRUE(inner->contacts.at("bob@wexa.test").devices.contains(bob.api->device_id()));
}

}  // namespace
}  // namespace wexa_client::testing
