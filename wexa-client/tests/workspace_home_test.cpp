// Workspace preferences and a system's tasks between whole clients on the test home: alice on two
// devices, carol as the system she allows.
#include <gtest/gtest.h>

#include "home_clients.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/messaging/send.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"

namespace wexa_client::testing {
namespace {

constexpr std::string_view kCarol = "carol@wexa.test";

// Signs in three clients and opens one conversation between the two accounts. The tests address
// the clients by index: 0 and 1 are alice's devices, 2 is carol's.
class WorkspaceHome : public HomeClients {
  protected:
    void SetUp() override {
        HomeClients::SetUp();
        c_ = sign_in({"alice", "alice", "carol"});
        // Fatal on purpose: the lines below, and the tests themselves, index up to c_[2] without a
        // further check.
        ASSERT_EQ(c_.size(), 3u);
        auto conv = c_[0].start_conversation({std::string(kCarol)}, "");
        ASSERT_TRUE(conv.ok()) << conv.error().to_string();
        conv_ = *conv;
        // Lets the clients take in the new conversation before the tests act on it.
        all();
        // Done on both of alice's devices, because each has to hold carol as verified for the
        // grants and requests tested below.
        for (int i : {0, 1}) ASSERT_TRUE(c_[i].set_verified(std::string(kCarol), true).ok()) << i;
    }
    void TearDown() override {
        // Drops the clients before the base class is torn down, the reverse of SetUp, which
        // creates them after it.
        c_.clear();
        HomeClients::TearDown();
    }

    // Rounds until a round brings nothing; the events of all of them.
    std::vector<UiEvent> drain(const Client& c) {
        std::vector<UiEvent> events;
        // Six rounds are the ceiling, so a client that kept producing events would end the loop
        // and not hang the test.
        for (int i = 0; i < 6; ++i) {
            auto r = c.sync(0);
            EXPECT_TRUE(r.ok()) << c.device_id() << ": " << r.error().to_string();
            // A failed round has been reported by the line above and has no value to read, so it
            // ends the loop too. Events gathered before it are still returned.
            if (!r || r->empty()) break;
            events.insert(events.end(), r->begin(), r->end());
        }
        return events;
    }
    // One pass in index order: what a later client sends while syncing is not picked up by an
    // earlier one until the next call.
    void all() {
        for (const auto& c : c_) drain(c);
    }
    template <class Kind>
    static std::size_t count(const std::vector<UiEvent>& events) {
        return std::count_if(events.begin(), events.end(),
                             [](const UiEvent& e) { return std::holds_alternative<Kind>(e.value); });
    }

    Message request_message(const Client& c, const std::string& id) {
        for (auto& m : c.messages(conv_))
            if (m.id == id) return m;
        // This does not stop the test: the caller goes on with an empty message, so a check on its
        // fields will fail as well.
        ADD_FAILURE() << "no message " << id << " on " << c.device_id();
        return {};
    }

    // Carol's system sends a snapshot of its tree, as it would: a payload through the group.
    void send_tree(std::uint64_t ts, std::vector<tree::TreeTask> tasks) {
        // The handle lives until the function ends, so finding the group and sending to it happen
        // under the same lock.
        auto inner = c_[2].lock();
        auto group = inner->device.conversation(*group_id_of(conv_));
        ASSERT_TRUE(group.ok());
        // The host contains a line break on purpose; the test expects alice to read it as "ci
        // host".
        Payload p{payload::TaskTree{1, ts, "ci\nhost", std::move(tasks)}};
        ASSERT_TRUE(inner->send_app(conv_, *group, write_payload(p)).ok());
    }

    std::vector<Client> c_;
    // Id of the conversation opened by c_[0]; the tests use the same id on all three clients.
    std::string conv_;
};

tree::TreeTask task(std::string id, std::optional<std::string> parent = std::nullopt) {
    tree::TreeTask t;
    t.id = std::move(id);
    t.parent = std::move(parent);
    // Uses t.id because the parameter was moved from above. The blanks and the tab are there to be
    // cleaned: for the id "a" the test expects "step a", and "unknown" for the capitalised status
    // below.
    t.title = "  step\t" + t.id + " ";
    t.status = "Running";
    return t;
}

TEST_F(WorkspaceHome, PreferencesAndSystemsFollowTheAccount) {
    EXPECT_EQ(c_[0].workspace_prefs(), workspace::WorkspacePrefs{});
    workspace::WorkspacePrefs edit;
    edit.enabled = true;
    // Trimming and lower-casing make the first two equal, so three entries are expected to come
    // out as two.
    edit.keywords = {" Deploy ", "deploy", "Release"};
    // A plain edit must not add a system, even one whose account was verified in SetUp; that is
    // left to grant_system.
    edit.systems[std::string(kCarol)] = {1, "CI", true};
    auto refused = c_[0].set_workspace_prefs(edit);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(),
              "carol@wexa.test is not an allowed system; verify it and use grant_system");
    // The rest of the edit is unchanged, so its success now shows that the system entry alone
    // caused the refusal.
    edit.systems.clear();
    ASSERT_TRUE(c_[0].set_workspace_prefs(edit).ok());

    auto got = drain(c_[1]);
    EXPECT_EQ(count<UiEvent::Workspace>(got), 1u);
    EXPECT_EQ(c_[1].workspace_prefs(), c_[0].workspace_prefs());
    EXPECT_EQ(c_[1].workspace_prefs().keywords, (std::vector<std::string>{"deploy", "release"}));

    // Account and label are both cleaned, so the entry is found under the lower-case account with
    // the label "CI".
    ASSERT_TRUE(c_[0].grant_system(" Carol@Wexa.Test ", "  CI  ").ok());
    drain(c_[1]);
    EXPECT_EQ(c_[1].workspace_prefs().systems.at(std::string(kCarol)).label, "CI");
    // Revoked on the other device than the one that granted it, and written in another case:
    // either device may edit the shared list.
    ASSERT_TRUE(c_[1].revoke_system("CAROL@wexa.test").ok());
    drain(c_[0]);
    EXPECT_TRUE(c_[0].workspace_prefs().systems.empty());
    EXPECT_EQ(c_[0].workspace_prefs(), c_[1].workspace_prefs());

    // A change whose send fails is kept here and only logged.
    server().set_fault("POST /v1/send", wexa_home::Fault{.close = true});
    // Both send routes are cut, so the send fails whichever of them the client uses.
    server().set_fault("POST /v1/sealed/send", wexa_home::Fault{.close = true});
    edit = c_[0].workspace_prefs();
    edit.enabled = false;
    ASSERT_TRUE(c_[0].set_workspace_prefs(edit).ok());
    server().clear_faults();
    EXPECT_FALSE(c_[0].workspace_prefs().enabled);
    drain(c_[1]);
    // Sending works again by now, yet the second device still has the old value: the failed change
    // was not delivered by this sync, and the two devices differ.
    EXPECT_TRUE(c_[1].workspace_prefs().enabled);
}

TEST_F(WorkspaceHome, RequestAnsweredOnceAndTreeKept) {
    // The grant has to reach both devices before the request does, otherwise request_blocked would
    // be set in the loop below.
    ASSERT_TRUE(c_[0].grant_system(std::string(kCarol), "CI").ok());
    all();
    workspace::TaskRequest req{
        "deploy", "Deploy build 41?", {{"approve", "Approve", "primary"}}, std::nullopt, true};
    auto sent = c_[2].send_rich(conv_, workspace::Outgoing{"Deploy build 41?", {}, {}, {}, req});
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    drain(c_[0]);
    drain(c_[1]);
    for (int i : {0, 1}) {
        auto m = request_message(c_[i], sent->id);
        ASSERT_TRUE(m.request) << i;
        EXPECT_FALSE(m.request_blocked) << i;
    }

    ASSERT_TRUE(c_[0].answer_request(conv_, sent->id, "approve", std::string(" ok ")).ok());
    // The same option a second time is refused too, and the error names the answer already
    // recorded.
    auto again = c_[0].answer_request(conv_, sent->id, "approve", std::nullopt);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().to_string(), "this request was already answered (approve)");
    const workspace::TaskAnswer first = *request_message(c_[0], sent->id).answer;
    // The answer records the answering device, not just the account.
    EXPECT_EQ(first.by, c_[0].device_id());
    EXPECT_EQ(first.note, "ok");
    // Client 1 is alice's other device and client 2 is carol's. Both get one event and must store
    // the same answer as the device that gave it.
    for (int i : {1, 2}) {
        auto events = drain(c_[i]);
        ASSERT_EQ(count<UiEvent::Answer>(events), 1u) << i;
        for (const auto& e : events)
            if (auto* a = std::get_if<UiEvent::Answer>(&e.value)) {
                EXPECT_TRUE(a->accepted) << i;
                EXPECT_EQ(a->answer, first) << i;
            }
        EXPECT_EQ(request_message(c_[i], sent->id).answer, first) << i;
    }

    // With an option key a blank note is no note; the command itself raises no event.
    auto mid = c_[2].send_rich(conv_, workspace::Outgoing{"And this?", {}, {}, {}, req});
    ASSERT_TRUE(mid.ok());
    drain(c_[0]);
    ASSERT_TRUE(c_[0].answer_request(conv_, mid->id, "approve", std::string("   ")).ok());
    EXPECT_EQ(request_message(c_[0], mid->id).answer->note, std::nullopt);
    // Read before the next sync of this client, which could collect and so hide a pending event.
    EXPECT_TRUE(c_[0].lock()->pending_events.empty());
    // Clears out what the second answer caused, so the next drain of c_[0] holds nothing but the
    // snapshot's event.
    all();

    // The parents form a ring: a under c, c under b, b under a. Following it from a, the link from
    // b back to a closes the ring, so b loses its parent and c stays under b. The repeated id is
    // dropped, which leaves three tasks of four.
    send_tree(now_ms(), {task("a", "c"), task("b", "a"), task("c", "b"), task("b")});
    auto got = drain(c_[0]);
    // Comparing the whole list also rules out a second event or one of another kind.
    EXPECT_EQ(got, std::vector<UiEvent>{UiEvent{UiEvent::TaskTree{conv_}}});
    auto tree = c_[0].task_tree(conv_);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->host, "ci host");
    EXPECT_EQ(tree->from, c_[2].device_id());
    ASSERT_EQ(tree->tasks.size(), 3u);
    EXPECT_EQ(tree->tasks[0].title, "step a");
    EXPECT_EQ(tree->tasks[0].status, "unknown");
    EXPECT_EQ(tree->tasks[1].parent, std::nullopt);  // the cycle is cut where it closes
    EXPECT_EQ(tree->tasks[2].parent, "b");
    EXPECT_EQ(c_[0].conversations().front().tree_ts, tree->ts);
    EXPECT_FALSE(c_[0].task_tree("no such conversation"));

    // A changed key on one device, a revoked grant on the other: neither takes the next snapshot.
    drain(c_[1]);
    // The drain above has to come first: it stores the first snapshot on this device, without
    // which there would be no tree to read a time from.
    const auto stored_ts = c_[1].task_tree(conv_)->ts;
    // Sets the mark straight in the local contact, as no real key change takes place in this test.
    c_[1].lock()->contacts.at(std::string(kCarol)).devices.begin()->second.changed_to = "changed";
    ASSERT_TRUE(c_[0].revoke_system(std::string(kCarol)).ok());
    // One millisecond is added so that this snapshot is later than the first even if both fall in
    // the same one. It can't be turned down for its age.
    send_tree(now_ms() + 1, {task("z")});
    EXPECT_EQ(count<UiEvent::TaskTree>(drain(c_[0])), 0u);
    EXPECT_EQ(count<UiEvent::TaskTree>(drain(c_[1])), 0u);
    // Revoking stops new snapshots but leaves the stored one in place.
    EXPECT_EQ(c_[0].task_tree(conv_)->ts, tree->ts);
    EXPECT_EQ(c_[1].task_tree(conv_)->ts, stored_ts);

    auto second = c_[2].send_rich(conv_, workspace::Outgoing{"Again?", {}, {}, {}, req});
    ASSERT_TRUE(second.ok());
    drain(c_[0]);
    // The message itself still arrives; only its request is marked, with the reason as text.
    EXPECT_EQ(request_message(c_[0], second->id).request_blocked, "carol@wexa.test is not an allowed system");
    // This request was answered above, yet the error speaks of the missing grant: permission is
    // checked before the earlier answer.
    auto blocked = c_[0].answer_request(conv_, sent->id, "approve", std::nullopt);
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().to_string(), "security: carol@wexa.test is not an allowed system");
}

}  // namespace
}  // namespace wexa_client::testing
