// Signed and sealed delivery, commit order, the inbox long poll and acknowledgement.
#include <fmt/format.h>

#include <future>
#include <thread>

#include "home/src/store.hpp"
#include "home/tests/fixture.hpp"
#include "wexa-proto/src/statements.hpp"

namespace wexa_home::testing {
namespace {

// Every test starts with one enrolled device of alice and one of bob. Most send from alice's
// device over HTTP and read the result back from bob's inbox.
class Delivery : public HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        alice = enrol("alice", "laptop-000001");
        bob = enrol("bob", "phone-000002");
    }

    // Reading removes nothing: items stay until they are acknowledged, so two calls in a row
    // return the same ones. The status check is EXPECT because gtest's ASSERT needs a function
    // that returns void.
    json inbox(const TestDevice& d, int wait = 0) {
        auto r = call(d, "GET", "/v1/inbox?wait=" + std::to_string(wait), nullptr, 30);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.j()["items"];
    }

    TestDevice alice, bob;
};

TEST_F(Delivery, SecondCommitOfAnEpochIsAConflict) {
    const std::string group = b64_text("group-1");
    // The group is fixed here, so calls differ only in payload and epoch.
    auto commit = [&](const std::string& payload, std::uint64_t epoch) {
        return call(alice, "POST", "/v1/send",
                    {{"to", {bob.id}},
                     {"payload", b64_text(payload)},
                     {"commit", {{"group", group}, {"epoch", epoch}}}});
    };
    auto first = commit("commit-a", 7);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.j()["queued"], 1);

    // The payload differs from the first commit's, so the conflict comes from the pair of group
    // and epoch and not from repeated content.
    auto second = commit("commit-b", 7);
    EXPECT_EQ(second.status, 409);
    EXPECT_TRUE(second.j()["error"].is_string());

    // The next epoch and another group's epoch 7 are free; plain messages are never ordered.
    EXPECT_EQ(commit("commit-c", 8).status, 200);
    EXPECT_EQ(call(alice, "POST", "/v1/send",
                   {{"to", {bob.id}},
                    {"payload", b64_text("other")},
                    {"commit", {{"group", b64_text("group-2")}, {"epoch", 7}}}})
                  .status,
              200);
    EXPECT_EQ(call(alice, "POST", "/v1/send", {{"to", {bob.id}}, {"payload", b64_text("hello")}}).status,
              200);

    // The refused commit reached nobody.
    json items = inbox(bob);
    std::vector<std::string> payloads;
    for (const auto& i : items) payloads.push_back(i["payload"]);
    // The inbox keeps the order of sending, and "commit-b" is absent from it.
    EXPECT_EQ(payloads, (std::vector<std::string>{b64_text("commit-a"), b64_text("commit-c"),
                                                  b64_text("other"), b64_text("hello")}));
}

TEST_F(Delivery, SendRefusesMalformedBodies) {
    // The rows lack a payload, give `to` as a string, carry bad base64, leave out the epoch, and
    // make it negative. An empty payload is valid by itself, as the last send of this test shows,
    // so the commit rows fail because of their commit.
    struct Case {
        json body;
    } cases[] = {
        {{{"to", {bob.id}}}},
        {{{"to", bob.id}, {"payload", ""}}},
        {{{"to", {bob.id}}, {"payload", "not base64!"}}},
        {{{"to", {bob.id}}, {"payload", ""}, {"commit", {{"group", b64_text("g")}}}}},
        {{{"to", {bob.id}}, {"payload", ""}, {"commit", {{"group", b64_text("g")}, {"epoch", -1}}}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(alice, "POST", "/v1/send", c.body).status, 400) << c.body.dump();
    // Unknown recipients are not counted as queued.
    auto r = call(alice, "POST", "/v1/send", {{"to", {bob.id, "carol@wexa.test/x-000003"}}, {"payload", ""}});
    EXPECT_EQ(r.j()["queued"], 1);
}

TEST_F(Delivery, SealedSendRejectsUnregisteredCapabilities) {
    auto cap1 = random_bytes(32), cap2 = random_bytes(32);
    // A device registers the hash of a capability, while the sender presents the capability
    // itself.
    auto hash_b64 = [](const wexa_base::Bytes& cap) { return codec::b64(wexa_proto::sealed_cap_hash(cap)); };
    auto caps = call(bob, "POST", "/v1/sealed/caps", {{"caps", {hash_b64(cap1)}}});
    ASSERT_EQ(caps.status, 200) << caps.body;
    EXPECT_EQ(caps.body, "{}");

    auto sealed = [&](const json& to) {
        // Unsigned: nothing names the sender.
        return post_json("/v1/sealed/send", {{"to", to}, {"payload", b64_text("sealed")}});
    };
    // Only the first entry pairs a device with a capability it registered. One refused entry does
    // not fail the request: the rest are still queued and the answer is 200.
    auto r = sealed(json::array({
        {{"device", bob.id}, {"cap", codec::b64(cap1)}},
        {{"device", bob.id}, {"cap", codec::b64(cap2)}},
        {{"device", "carol@wexa.test/x-000003"}, {"cap", codec::b64(cap1)}},
        {{"device", alice.id}, {"cap", codec::b64(cap1)}},
        {{"device", bob.id}, {"cap", codec::b64(wexa_base::ByteView(cap1).first(16))}},
        // The registered hash itself is not the capability.
        {{"device", bob.id}, {"cap", hash_b64(cap1)}},
    }));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.j()["queued"], 1);
    // The numbers are positions in `to`, counted from 0: a capability not registered, an unknown
    // device, a device that registered none, half a capability, and the hash.
    EXPECT_EQ(r.j()["rejected"], json({1, 2, 3, 4, 5}));
    ASSERT_EQ(inbox(bob).size(), 1u);
    EXPECT_FALSE(inbox(bob)[0].contains("from"));

    // A new registration replaces the whole list.
    ASSERT_EQ(call(bob, "POST", "/v1/sealed/caps", {{"caps", {hash_b64(cap2)}}}).status, 200);
    r = sealed(json::array(
        {{{"device", bob.id}, {"cap", codec::b64(cap1)}}, {{"device", bob.id}, {"cap", codec::b64(cap2)}}}));
    // The entries trade places: the first capability, accepted before, is now refused at position
    // 0, and the second is taken.
    EXPECT_EQ(r.j()["rejected"], json({0}));

    // "AAAA" is valid base64 but only 3 bytes, too short for a hash, so the whole list is refused.
    EXPECT_EQ(call(bob, "POST", "/v1/sealed/caps", {{"caps", {"AAAA"}}}).status, 400);
    // Text that is not base64 fails the whole request with 400, unlike the well-formed but wrong
    // capabilities above, which are only listed as rejected.
    EXPECT_EQ(sealed(json::array({{{"device", bob.id}, {"cap", "!!"}}})).status, 400);
}

TEST_F(Delivery, InboxItemsCarry64BitIdsUntilAcknowledged) {
    for (const char* p : {"one", "two", "three"})
        ASSERT_EQ(call(alice, "POST", "/v1/send", {{"to", {bob.id}}, {"payload", b64_text(p)}}).status, 200);
    auto r = call(bob, "GET", "/v1/inbox?wait=0");
    ASSERT_EQ(r.status, 200);
    // Ids beyond 2^53 catch a reader that goes through a double.
    EXPECT_NE(r.body.find("9007199254740993"), std::string::npos) << r.body;
    json items = r.j()["items"];
    ASSERT_EQ(items.size(), 3u);
    std::int64_t first = items[0]["id"], last = items[2]["id"];
    // Three sends to one device take consecutive ids, so the last is the first plus 2.
    EXPECT_EQ(last - first, 2);
    // Each names the device that signed the send.
    for (const auto& i : items) EXPECT_EQ(i["from"], alice.id);

    // The first and the last id are acknowledged and the middle one is not: an acknowledgement
    // covers exactly the ids it names, not everything up to the highest.
    auto ack = call(bob, "POST", "/v1/inbox/ack", {{"ids", {first, last}}});
    ASSERT_EQ(ack.status, 200);
    EXPECT_EQ(ack.body, "{}");
    items = inbox(bob);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["payload"], b64_text("two"));
    // Acknowledging another device's ids changes nothing there.
    EXPECT_EQ(call(alice, "POST", "/v1/inbox/ack", {{"ids", {items[0]["id"]}}}).status, 200);
    EXPECT_EQ(inbox(bob).size(), 1u);
}

// A device long away takes its inbox a page at a time, acknowledging each.
TEST_F(Delivery, InboxAnswersInPages) {
    // One send that names the same device 1 001 times queues 1 001 items to it, one more than a
    // page holds.
    const std::vector<std::string> to(1'001, bob.id);
    ASSERT_EQ(call(alice, "POST", "/v1/send", {{"to", to}, {"payload", b64_text("small")}}).status, 200);
    std::vector<std::size_t> pages;
    // Two pages and an empty read need three rounds. The fourth leaves room for an unexpected page
    // to appear in `pages`, and the bound ends the loop even if acknowledging removed nothing.
    for (int round = 0; round < 4; ++round) {
        json items = inbox(bob);
        if (items.empty()) break;
        std::vector<std::int64_t> ids;
        for (const auto& i : items) ids.push_back(i["id"]);
        pages.push_back(items.size());
        // Without this the next read would return the same page again.
        ASSERT_EQ(call(bob, "POST", "/v1/inbox/ack", {{"ids", ids}}).status, 200);
    }
    EXPECT_EQ(pages, (std::vector<std::size_t>{1'000, 1}));
}

// A page holds at most 1 000 items or 8 MiB of base64 payload, and an item larger than that alone.
TEST(InboxPage, BoundsAndAtLeastOne) {
    // Each id equals the item's position, so the check at the end can tell that a page is an
    // unbroken run from the oldest item.
    auto items = [](std::vector<std::size_t> sizes) {
        std::vector<QueuedItem> out;
        for (auto n : sizes) out.push_back({static_cast<std::int64_t>(out.size()), wexa_base::Bytes(n, 1)});
        return out;
    };
    // Base64 turns 3 bytes into 4 characters, so two such items fill 8 MiB exactly and still fit.
    const std::size_t mib3 = 3U << 20;  // 4 MiB in base64
    struct Case {
        std::vector<std::size_t> sizes;
        std::size_t page;
    };
    // 9 MiB become 12 MiB in base64, over the bound, yet that item is returned alone because a
    // page of a non-empty inbox is never empty. In the row {1, mib3, mib3} the single byte takes 4
    // characters, so the second large item would end 4 characters past 8 MiB and is left for the
    // next page.
    const Case cases[] = {
        {{}, 0},
        {{9U << 20}, 1},
        {{9U << 20, 1}, 1},
        {{mib3, mib3, 1}, 2},
        {{1, mib3, mib3}, 2},
        {std::vector<std::size_t>(1'001, 5), 1'000},
    };
    for (const auto& c : cases) {
        auto page = inbox_page(items(c.sizes));
        EXPECT_EQ(page.size(), c.page) << c.sizes.size();
        for (std::size_t i = 0; i < page.size(); ++i) EXPECT_EQ(page[i].id, static_cast<std::int64_t>(i));
    }
}

TEST_F(Delivery, LongPollReturnsEarlyWhileFiftyOthersWait) {
    // Fifty devices, since a device's new poll ends its earlier one.
    constexpr int kWaiting = 50;
    std::vector<TestDevice> idle;
    for (int i = 0; i < kWaiting; ++i) idle.push_back(enrol("bob", fmt::format("tablet-{:06}", 100 + i)));
    std::vector<std::future<Reply>> waiting;
    for (int i = 0; i < kWaiting; ++i)
        waiting.push_back(std::async(std::launch::async, [&, i] {
            // `i` is captured by value because the loop goes on changing it while the threads run.
            return call(idle[static_cast<std::size_t>(i)], "GET", "/v1/inbox?wait=50", nullptr, 60);
        }));
    auto bobs =
        std::async(std::launch::async, [&] { return call(bob, "GET", "/v1/inbox?wait=50", nullptr, 60); });
    // The send has to wait until all 51 polls sleep on the clock; otherwise bob's poll could
    // arrive after the message and find it at once, and no wake-up would be tested.
    ASSERT_TRUE(clock_.wait_for_sleepers(kWaiting + 1));
    EXPECT_EQ(server_->waiting_polls(), std::size_t{kWaiting + 1});

    // An ordinary request still gets a thread.
    EXPECT_EQ(call(alice, "GET", "/v1/accounts/bob@wexa.test/devices").status, 200);

    ASSERT_EQ(call(alice, "POST", "/v1/send", {{"to", {bob.id}}, {"payload", b64_text("ping")}}).status, 200);
    // Bob's poll comes back although the manual clock never moved.
    ASSERT_EQ(bobs.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    Reply r = bobs.get();
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.j()["items"].size(), 1u);
    EXPECT_EQ(r.j()["items"][0]["payload"], b64_text("ping"));
    // The send ended bob's wait only; the other fifty still hold.
    EXPECT_EQ(server_->waiting_polls(), std::size_t{kWaiting});

    // The others end with their wait, empty.
    clock_.advance_ms(50'000);
    // 50 000 ms is the whole of `wait=50`, so this one step of the clock ends every remaining
    // poll.
    for (auto& w : waiting) {
        ASSERT_EQ(w.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        Reply e = w.get();
        EXPECT_EQ(e.status, 200);
        // An expired wait answers with an empty list, not with null or a missing member.
        EXPECT_EQ(e.j()["items"], json::array());
    }
    EXPECT_EQ(server_->waiting_polls(), 0u);
}

TEST_F(Delivery, StoppingWakesWaitingPolls) {
    auto poll =
        std::async(std::launch::async, [&] { return call(bob, "GET", "/v1/inbox?wait=50", nullptr, 60); });
    // Stopping before the poll sleeps would not show that a waiting one is woken.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    server_->stop();
    // The manual clock is not advanced, so the wait cannot have run out and only `stop` can end
    // it. The test asks that the call returns, not what it answers.
    ASSERT_EQ(poll.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

}  // namespace
}  // namespace wexa_home::testing
