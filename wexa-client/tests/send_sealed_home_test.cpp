// Sealed-delivery capabilities and their registration once per round; ordered commits.
#include <gtest/gtest.h>

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/messaging/sealed.hpp"
#include "wexa-client/tests/send_fixture.hpp"
#include "wexa-mls/src/key_schedule.hpp"
#include "wexa-mls/src/suite.hpp"

namespace wexa_client::testing {
namespace {

using wexa_base::as_bytes;

// Exercises the capabilities that sealed delivery rests on and the commits that move a group to
// its next epoch, on bare peers without a Client. A capability is exported from a group's secret
// for one device, and sealed_refresh() keeps the hashes of the current and the previous epoch and
// registers their sorted list with the home when its digest differs from the registered one.
// sequenced_commit() sends a commit with its group and epoch and merges it only once the home has
// accepted it. The two meet where a commit changes the epoch: the next refresh must then register
// both the old hash and the new.
TEST(Capability, ExporterVectorAndHashes) {
    auto suite = wexa_mls::CipherSuite::get(1).value();
    auto secret =
        wexa_base::unhex("5a097e149f2a375d0b9e1d1f4dc3a9c6c1788df888e5441f41a8791f4dc56cea").value();
    auto cap = [&](std::string_view device) {
        // The device id is the exporter's context, so one group secret yields a different 32-byte
        // value for each device.
        auto s =
            wexa_mls::export_secret(suite, secret, as_bytes(sealed::kCapLabel), as_bytes(device), 32).value();
        return wexa_base::Bytes(s.view().begin(), s.view().end());
    };
    auto alice = cap("alice@example.org/laptop");
    EXPECT_EQ(wexa_proto::b64(alice), "6Era+ku8WaLHB08Z1bHo67cjOO0ilAWfSuInp2NGJio=");
    EXPECT_EQ(sealed::cap_hash_b64(alice), "MSkVoCGe1pf1m0Zxensv2BBIDyn8DdNnRhtPuC+nat4=");
    EXPECT_EQ(sealed::cap_hash_b64(cap("bob@example.org/phone")),
              "nUD8LoPJYoo6sd0SliiceuX8idI+9CtWMEH7Dtz4lR8=");
    EXPECT_EQ(sealed::cap_hash_b64(wexa_base::Bytes(32, 0)), "rQGrNoM+XsHFbGqPmZbtoI90Npjd/cTJC41AX9g2eKE=");
    // An empty list has a digest of its own, the same value the first round stores in registered
    // below.
    EXPECT_EQ(sealed::caps_digest({}), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
    // The hashes are passed in sorted order, as the refresh does; the digest is taken over the
    // list as a whole.
    EXPECT_EQ(sealed::caps_digest({"MSkVoCGe1pf1m0Zxensv2BBIDyn8DdNnRhtPuC+nat4=",
                                   "nUD8LoPJYoo6sd0SliiceuX8idI+9CtWMEH7Dtz4lR8="}),
              "vWX5xRMKtjyiayV+SEWA3cp/SKiypkPAbEr2r0mS1fI=");
}

TEST(SealedState, JsonForm) {
    sealed::SealedState s;
    // The pair is the epoch and the hash for that epoch, written as a two-element array.
    s.current["ab"] = {7, "h1"};
    s.previous["ab"] = "h0";
    s.registered = "d";
    EXPECT_EQ(wexa_base::json::write(s),
              R"({"current":{"ab":[7,"h1"]},"previous":{"ab":"h0"},"registered":"d"})");
    // Each field may be absent when read, so an empty object gives the default state.
    auto empty = wexa_base::json::read<sealed::SealedState>("{}");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, sealed::SealedState{});
    // A repeated field is an error even when both values are equal; neither one silently wins.
    auto twice = wexa_base::json::read<sealed::SealedState>(R"({"current":{},"current":{}})");
    ASSERT_FALSE(twice.ok());
    EXPECT_NE(twice.error().find("duplicate field `current`"), std::string::npos)
        << fmt::format("{}", twice.error());
}

class Sealed : public SendHome {};

TEST_F(Sealed, FirstRoundRegistersTheEmptyListOnce) {
    Peer a = peer("alice", "laptop");
    server_->clear_requests();
    // Without a conversation there is still a list to register, the empty one, because its digest
    // is not yet the registered one.
    a.inner->sealed_refresh();
    auto caps = log_of(kCaps);
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(caps[0].body, R"({"caps":[]})");
    EXPECT_EQ(a.inner->sealed.registered, "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
    // Nothing has changed, so the digest matches and no request goes out.
    a.inner->sealed_refresh();
    EXPECT_EQ(log_of(kCaps).size(), 1u);
}

TEST_F(Sealed, ACommitRegistersOldAndNewHashesSorted) {
    Peer a = peer("alice", "laptop");
    Peer b = peer("bob", "phone");
    std::string one = group(a, {&b});
    std::string two = group(a, {});
    // This round records the hash of the epoch before the commit. Without it the later round would
    // have no old hash to move into previous.
    a.inner->sealed_refresh();
    auto old_hash = a.inner->sealed.current.at(one).second;
    auto g = open(*a.inner, one);
    auto commit = g.refresh(a.inner->device).value();
    ASSERT_TRUE(a.inner->sequenced_commit(g, one, commit, a.inner->recipients(g)).ok());
    server_->clear_requests();
    a.inner->sealed_refresh();

    // Group one went to epoch 2, so its earlier hash moved to previous. Both stay registered,
    // which keeps a sender still at the old epoch able to deliver.
    EXPECT_EQ(a.inner->sealed.previous.at(one), old_hash);
    EXPECT_EQ(a.inner->sealed.current.at(one).first, 2u);
    // Three hashes are due: two for the group that had a commit and one for the other. They are
    // sorted across groups, not group by group.
    std::vector<std::string> expect{a.inner->sealed.current.at(one).second, old_hash,
                                    a.inner->sealed.current.at(two).second};
    std::sort(expect.begin(), expect.end());
    auto caps = log_of(kCaps);
    ASSERT_EQ(caps.size(), 1u);
    std::vector<std::string> sent;
    auto body = wexa_base::json::parse(caps[0].body).value();
    for (const auto& v : body.find("caps")->as_array()) sent.push_back(v.as_string());
    EXPECT_EQ(sent, expect);
    // The stored digest covers the list that was sent, so an unchanged next round can be skipped.
    EXPECT_EQ(a.inner->sealed.registered, sealed::caps_digest(expect));

    // Leaving: the next round drops both entries and registers the list without them.
    a.inner->conversations[one].active = false;
    server_->clear_requests();
    a.inner->sealed_refresh();
    // An inactive conversation loses its previous hash along with the current one, or its old
    // capability would stay registered.
    EXPECT_FALSE(a.inner->sealed.current.contains(one));
    EXPECT_FALSE(a.inner->sealed.previous.contains(one));
    caps = log_of(kCaps);
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(caps[0].body, R"({"caps":[")" + a.inner->sealed.current.at(two).second + R"("]})");
}

TEST_F(Sealed, RegistrationFailureWarnsEveryRound) {
    Peer a = peer("alice", "laptop");
    // No count is given, so the fault lasts for both rounds.
    server_->set_fault(std::string(kCaps), {.status = 503, .body = R"({"error":"later"})"});
    for (int round = 0; round < 2; ++round) {
        std::string out = captured_log([&] { a.inner->sealed_refresh(); });
        EXPECT_NE(out.find("wexa_client::sealed: sealed: capability registration failed (will retry): "
                           "server error 503: later"),
                  std::string::npos)
            << out;
        // A failed request must not touch registered; otherwise the next round would see a
        // matching digest and never try again.
        EXPECT_EQ(a.inner->sealed.registered, "");
    }
    EXPECT_EQ(log_of(kCaps).size(), 2u);
}

TEST_F(Sealed, CapabilitiesAgreeAcrossMembersAndDifferPerDevice) {
    Peer a = peer("alice", "laptop");
    Peer b = peer("bob", "phone");
    std::string id = group(a, {&b});
    auto ga = open(*a.inner, id);
    auto gb = open(*b.inner, id);
    // Each side computes the value from its own copy of the group, with no message passed between
    // them.
    auto for_b_at_a = sealed::cap_for(a.inner->device, ga, b.id).value();
    EXPECT_EQ(for_b_at_a, sealed::cap_for(b.inner->device, gb, b.id).value());
    EXPECT_NE(for_b_at_a, sealed::cap_for(a.inner->device, ga, a.id).value());
}

// ---- ordered commits

class Commits : public SendHome {};

TEST_F(Commits, CommitCarriesGroupAndEpochAndMergesAfterTheServerTookIt) {
    Peer a = peer("alice", "laptop");
    Peer b = peer("bob", "phone");
    std::string id = group(a, {&b});
    auto g = open(*a.inner, id);
    // Bring the group to epoch 7 first.
    while (g.epoch() < 7) {
        // Each accepted commit raises the epoch of g itself by one, which is what ends the loop.
        auto c = g.refresh(a.inner->device).value();
        ASSERT_TRUE(a.inner->sequenced_commit(g, id, c, a.inner->recipients(g)).ok());
    }
    // A compaction the earlier saves started writes too: it ends before the count starts.
    a.inner->saving.settle();
    server_->clear_requests();
    // Cleared together with the requests, so that the single save counted below belongs to this
    // commit.
    a.ops->saved_at.clear();
    auto c = g.refresh(a.inner->device).value();
    ASSERT_TRUE(a.inner->sequenced_commit(g, id, c, a.inner->recipients(g)).ok());
    auto log = server_->requests();
    ASSERT_EQ(log.size(), 1u);  // no sealed attempt
    EXPECT_EQ(log[0].route, kSend);
    std::string group_b64 = wexa_proto::b64(g.id());
    // The body names epoch 7, the one the commit was made in, while the group stands at 8
    // afterwards. The sender's own device is not among the recipients.
    EXPECT_EQ(log[0].body, R"({"to":[")" + b.id + R"("],"payload":")" + wexa_proto::b64(c.commit) +
                               R"(","commit":{"group":")" + group_b64 + R"(","epoch":7}})");
    EXPECT_EQ(g.epoch(), 8u);
    // Opening the group again from the device's state shows that the merge was kept there and not
    // only in g.
    EXPECT_EQ(open(*a.inner, id).epoch(), 8u);
    EXPECT_EQ(a.ops->saved_at.size(), 1u);
}

TEST_F(Commits, AloneTheCommitGoesToThisDeviceAndItsEchoIsKnown) {
    Peer a = peer("alice", "laptop");
    std::string id = group(a, {});
    auto g = open(*a.inner, id);
    auto c = g.refresh(a.inner->device).value();
    // With no recipients the commit is addressed to the sending device, so it still passes through
    // the home.
    ASSERT_TRUE(a.inner->sequenced_commit(g, id, c, {}).ok());
    auto sends = log_of(kSend);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(send_to(sends[0]), std::vector<std::string>{a.id});
    // The echo arrives in this device's inbox and is recognised once.
    auto inbox = a.inner->api.call<wexa_proto::Inbox>("GET", "/v1/inbox?wait=0").value();
    ASSERT_EQ(inbox.items.size(), 1u);
    EXPECT_TRUE(a.inner->take_own_echo(inbox.items[0].payload));
    // The first match uses up the remembered payload, so the same bytes are no longer taken for an
    // echo.
    EXPECT_FALSE(a.inner->take_own_echo(inbox.items[0].payload));
    EXPECT_FALSE(a.inner->take_own_echo(as_bytes("something else")));
}

TEST_F(Commits, ConflictDiscardsSoTheNextRefreshStages) {
    Peer a = peer("alice", "laptop");
    Peer b = peer("bob", "phone");
    std::string id = group(a, {&b});
    auto g = open(*a.inner, id);
    std::uint64_t epoch = g.epoch();
    // The home answers 409 once, as it would when another commit has already taken this epoch.
    server_->set_fault(std::string(kSend), {.status = 409, .body = R"({"error":"taken"})", .times = 1});
    a.ops->saved_at.clear();
    auto c = g.refresh(a.inner->device).value();
    auto r = a.inner->sequenced_commit(g, id, c, a.inner->recipients(g));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "conflict");
    // After a refusal the group stays at its epoch and nothing is saved.
    EXPECT_EQ(g.epoch(), epoch);
    EXPECT_TRUE(a.ops->saved_at.empty());
    // The refused commit has to be dropped from the group, or this refresh could not stage a new
    // one.
    auto again = g.refresh(a.inner->device);
    EXPECT_TRUE(again.ok()) << fmt::format("{}", again.error());
}

}  // namespace
}  // namespace wexa_client::testing
