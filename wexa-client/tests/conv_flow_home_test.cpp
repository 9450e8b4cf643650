// Three devices of two accounts, then a third person, against the test home: starting, renaming,
// adding, removing and leaving, and a key change that blocks sending until it is accepted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/conversations/meta.hpp"
#include "wexa-client/src/records/messaging/send.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/tests/team_home.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_client {
namespace {

class ConvFlow : public testing::TeamHome {
  protected:
    wexa_home::Config home_config() override {
        auto c = HomeClients::home_config();
        auto digest = wexa_base::hex(wexa_crypto::sha256(wexa_base::as_bytes(kUserPassword)));
        c.accounts.push_back({"carol", 102, digest, std::nullopt});
        c.accounts.push_back({"dave", 103, digest, std::nullopt});  // never signs in
        return c;
    }

    std::vector<wexa_base::json::Value> send_bodies() {
        std::vector<wexa_base::json::Value> out;
        for (const auto& r : server().requests())
            if (r.route == "POST /v1/send")
                if (auto v = wexa_base::json::parse(r.body)) out.push_back(*v);
        return out;
    }
};

TEST_F(ConvFlow, WholeLife) {
    auto c = sign_in({"alice", "alice", "bob"});
    ASSERT_EQ(c.size(), 3u);
    Client &a1 = c[0], &a2 = c[1], &b = c[2];

    EXPECT_EQ(a1.start_conversation({" Alice@wexa.test "}, "").error().to_string(),
              "add at least one other person");
    EXPECT_EQ(a1.start_conversation({"Bob"}, "").error().to_string(), "bob is not user@home");
    EXPECT_EQ(a1.start_conversation({"dave@wexa.test", "carol@wexa.test"}, "").error().to_string(),
              "not on WEXA yet (or out of keys): carol@wexa.test, dave@wexa.test");

    server().clear_requests();
    auto started = a1.start_conversation({" BOB@wexa.test", "bob@wexa.test "}, "  Plans ");
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    const std::string id = *started;
    {
        auto bodies = send_bodies();
        ASSERT_FALSE(bodies.empty());
        const auto* commit = bodies[0].find("commit");
        ASSERT_TRUE(commit);
        EXPECT_EQ(commit->find("group")->as_string(), wexa_proto::b64(*group_id_of(id)));
        auto to = bodies[0].find("to")->as_array();
        EXPECT_EQ(to.size(), 2u);  // bob and alice's other device, never this one
        for (const auto& d : to) EXPECT_NE(d.as_string(), a1.device_id());
    }
    auto rec = record(a1, id);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->kind, workspace::ConvKind::direct);
    EXPECT_EQ(rec->members, (std::vector<std::string>{"alice@wexa.test", "bob@wexa.test"}));
    EXPECT_EQ(rec->title, "Plans");
    EXPECT_TRUE(rec->meta_ts.contains("title"));
    EXPECT_TRUE(lines(a1, id).empty());

    settle(c);
    ASSERT_TRUE(record(b, id));
    EXPECT_EQ(record(b, id)->title, "Plans");
    ASSERT_TRUE(record(a2, id));
    EXPECT_EQ(record(a2, id)->title, "Plans");

    // A rename from bob reaches both of alice's devices with a line naming bob.
    ASSERT_TRUE(b.rename(id, "Trip").ok());
    settle(c);
    EXPECT_EQ(record(a1, id)->title, "Trip");
    EXPECT_EQ(record(a2, id)->title, "Trip");
    EXPECT_EQ(lines(a1, id), std::vector<std::string>{"bob@wexa.test renamed the conversation to Trip"});
    EXPECT_EQ(lines(b, id), std::vector<std::string>{"You renamed the conversation to Trip"});

    // A third person: the conversation becomes a group; the Welcome goes without a commit tag.
    auto carol = sign_in({"carol"});
    ASSERT_EQ(carol.size(), 1u);
    c.push_back(carol[0]);
    Client& cl = c[3];
    EXPECT_EQ(a1.add_members(id, {"bob@wexa.test"}).error().to_string(),
              "nobody new to add (not on WEXA yet, or out of keys)");
    server().clear_requests();
    ASSERT_TRUE(a1.add_members(id, {"Carol@wexa.test"}).ok());
    {
        auto bodies = send_bodies();
        ASSERT_GE(bodies.size(), 2u);
        EXPECT_FALSE(bodies.back().find("commit"));
        EXPECT_TRUE(bodies.front().find("commit"));
    }
    EXPECT_EQ(record(a1, id)->kind, workspace::ConvKind::group);
    settle(c);
    ASSERT_TRUE(record(cl, id));
    EXPECT_EQ(record(cl, id)->title, "Trip");  // announced after the roster changed

    // Removing carol (and dave, who never was in it) from bob's device.
    EXPECT_EQ(b.remove_members(id, {}).error().to_string(), "choose someone to remove");
    ASSERT_TRUE(b.remove_members(id, {"carol@wexa.test", "dave@wexa.test"}).ok());
    EXPECT_EQ(lines(b, id).back(), "You removed carol@wexa.test, dave@wexa.test");
    EXPECT_EQ(record(b, id)->kind, workspace::ConvKind::group);
    settle(c);
    ASSERT_TRUE(record(cl, id));
    EXPECT_FALSE(record(cl, id)->active);
    // Leaving after the removal sends no leave payload and forgets everything.
    server().clear_requests();
    ASSERT_TRUE(cl.leave(id).ok());
    EXPECT_FALSE(record(cl, id));
    EXPECT_FALSE(cl.lock()->messages.contains(id));

    // Bob's home re-attests his device with a new key: alice's claims see the change and sending
    // to bob is blocked until alice accepts it.
    const std::string before = a1.safety_number("bob@wexa.test").value();
    ASSERT_TRUE(server().reattest(b.device_id(), wexa_proto::b64(wexa_crypto::random(32))).ok());
    auto blocked = a1.add_members(id, {"bob@wexa.test"});
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(
        blocked.error().to_string(),
        "bob@wexa.test's keys changed; compare safety numbers, then accept the change to keep messaging");
    EXPECT_FALSE(a1.send_message(id, "hello", std::nullopt).ok());
    EXPECT_EQ(a1.safety_number("bob@wexa.test").value(), before);
    ASSERT_TRUE(a1.accept_key_change("bob@wexa.test").ok());
    EXPECT_NE(a1.safety_number("bob@wexa.test").value(), before);
    EXPECT_FALSE(a1.lock()->contacts.at("bob@wexa.test").verified);
    auto sent = a1.send_message(id, "hello", std::nullopt);
    EXPECT_TRUE(sent.ok()) << sent.error().to_string();

    // Alice leaves on one device; her other device forgets the conversation too.
    ASSERT_TRUE(a1.leave(id).ok());
    EXPECT_FALSE(record(a1, id));
    settle(c);
    EXPECT_FALSE(record(a2, id));
}

}  // namespace
}  // namespace wexa_client
