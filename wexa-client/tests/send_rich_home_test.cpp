// The rich send: mentions, user groups, threads, replies and task requests.
#include <gtest/gtest.h>

#include "wexa-client/src/records/messaging/send.hpp"
#include "wexa-client/tests/send_fixture.hpp"
#include "wexa-client/tests/team_log_fixture.hpp"

namespace wexa_client::testing {
namespace {

// Sends rich messages from alice to a group with bob through a test home server, then looks at the
// returned message or at the item left in the outbox. The fixture builds the group with bare peers
// and moves alice's state into a Client, so a test sends through the public call and takes
// client_->lock() to read or change state. Faults set on the server decide whether a send is
// delivered, refused or queued. User groups exist only after govern() has tied the conversation to
// a team log.
constexpr std::string_view kTeam = "0123456789abcdef0123456789abcdef";

class Rich : public SendHome {
  protected:
    // The group is made while alice's inner state is still in the peer, because assemble() moves
    // it away. The request log is cleared last, so a test sees only its own traffic.
    void SetUp() override {
        SendHome::SetUp();
        Peer a = peer("alice", "laptop");
        b_ = peer("bob", "phone");
        id_ = group(a, {&b_});
        a_id_ = a.id;
        ops_ = std::move(a.ops);
        client_ = std::make_unique<Client>(Client::assemble(std::move(*a.inner), base_).value());
        server_->clear_requests();
    }
    // The client goes first, while the home it talks to is still up.
    void TearDown() override {
        client_.reset();
        SendHome::TearDown();
    }

    // The conversation becomes a channel of a team whose log has these user groups.
    void govern(std::map<std::string, std::vector<std::string>> groups) {
        auto inner = client_->lock();
        inner->conversations.at(id_).team = std::string(kTeam);
        team_log::LogState s;
        // The conversation has to be listed as a channel in the log too: a team's channel that the
        // log does not list is not governed.
        s.channels[id_] = team_log::ChannelRules{.creator = "alice@wexa.test"};
        s.groups = std::move(groups);
        testing::store_log(*inner, std::string(kTeam), s);
    }

    // accounts(3, 200) gives u200 to u202. The ranges a test combines must not overlap, or
    // duplicates would upset its counts.
    static std::vector<std::string> accounts(int n, int from = 0) {
        std::vector<std::string> v;
        for (int i = from; i < from + n; ++i) v.push_back("u" + std::to_string(i) + "@x.org");
        return v;
    }

    Result<Message> send(std::string text, std::vector<std::string> mentions = {},
                         std::optional<std::string> thread = std::nullopt,
                         std::optional<std::string> reply = std::nullopt,
                         std::optional<workspace::TaskRequest> request = std::nullopt) {
        // Outgoing takes the reply before the thread, the reverse of this helper's parameters.
        // Both are optional strings, so a swap would still compile.
        return client_->send_rich(id_,
                                  workspace::Outgoing{std::move(text), std::move(mentions), std::move(reply),
                                                      std::move(thread), std::move(request)});
    }
    static std::string err(const Result<Message>& r) {
        return r ? std::string("sent") : r.error().to_string();
    }

    std::unique_ptr<Client> client_;
    std::shared_ptr<WatchedOps> ops_;
    Peer b_;
    std::string id_;
    std::string a_id_;
};

TEST_F(Rich, MentionCountAndCleaning) {
    // The limit counts entries as given, before duplicates are dropped: 51 copies of one address
    // are refused though they would clean down to one.
    EXPECT_EQ(err(send("hi", std::vector<std::string>(51, "bob@wexa.test"))), "at most 50 mentions");
    EXPECT_EQ(err(send("hi", std::vector<std::string>(50, "bob@wexa.test"))), "sent");

    // Trimming and lower-casing make the first two entries equal, so one stays, in first-seen
    // order. The star is kept as it is.
    auto m = send("hi", {"  Bob@Example.org ", "bob@example.org", "*"});
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->mentions, (std::vector<std::string>{"bob@example.org", "*"}));

    // The error quotes the entry as typed, with its spaces and capitals, not the cleaned form.
    for (std::string bad :
         {std::string("bob"), std::string("@"), "@" + std::string(33, 'a'), std::string(" Bob ")})
        EXPECT_EQ(err(send("hi", {bad})), bad + " is not user@home or *") << bad;
}

TEST_F(Rich, UserGroups) {
    // A well-formed group name gets past the syntax check and fails on the lookup, hence a
    // different error from the malformed names above.
    EXPECT_EQ(err(send("hi", {"@ops"})), "there is no user group @ops here");
    govern({{"big", accounts(10, 100)}, {"small", accounts(3, 200)}, {"dup", {"u0@x.org", "u300@x.org"}}});
    EXPECT_EQ(err(send("hi", {"@nope"})), "there is no user group @nope here");

    // 43 accounts and 2 group names make 45 entries. The 10 members of big would make 55, over the
    // limit of 50, so only its name stays; the 3 of small make 48 and are appended. A group is
    // expanded whole or not at all.
    std::vector<std::string> m = accounts(43);
    m.push_back("@big");
    m.push_back("@small");
    auto sent = send("hi", m);
    ASSERT_TRUE(sent.ok()) << fmt::format("{}", sent.error());
    std::vector<std::string> expect = accounts(43);
    expect.push_back("@big");
    expect.push_back("@small");
    for (const auto& a : accounts(3, 200)) expect.push_back(a);
    EXPECT_EQ(sent->mentions, expect);
    EXPECT_EQ(sent->mentions.size(), 48u);

    // The group name is matched in lower case, and u0, already mentioned by hand, is not added
    // again.
    auto dup = send("hi", {"u0@x.org", "@DUP"});
    ASSERT_TRUE(dup.ok());
    EXPECT_EQ(dup->mentions, (std::vector<std::string>{"u0@x.org", "@dup", "u300@x.org"}));
}

TEST_F(Rich, TaskRequestFallbackAndLength) {
    // The style "loud" is not a known one, and the final true lets the user type an answer, which
    // adds the last entry to the options line.
    workspace::TaskRequest req{
        "deploy", "Ship it?", {{"yes", "Yes", "loud"}, {"no", "No", "danger"}}, std::nullopt, true};
    // Trailing blanks are cut before the fallback lines are appended, so no empty line comes
    // between the text and the options.
    auto m = send("Deploy build 41?  \n", {}, std::nullopt, std::nullopt, req);
    ASSERT_TRUE(m.ok()) << fmt::format("{}", m.error());
    EXPECT_EQ(m->body,
              "Deploy build 41?\nOptions: Yes [yes] \u00b7 No [no] \u00b7 a typed answer\n"
              "(answer in WEXA 0.11 or later)");
    ASSERT_TRUE(m->request);
    EXPECT_EQ(m->request->options[0].style, "default");
    EXPECT_EQ(m->request->options[1].style, "danger");
    // A blank text is accepted when there is a request, as the title takes its place in the body.
    auto blank = send("   ", {}, std::nullopt, std::nullopt, req);
    ASSERT_TRUE(blank.ok());
    EXPECT_TRUE(blank->body.starts_with("Ship it?\nOptions: "));

    // The limit applies to the body with its fallback. The appended lines take 79 bytes here, each
    // middle dot counting as two, so 16310 + 79 = 16389 is 5 too many.
    EXPECT_EQ(err(send(std::string(16310, 'x'), {}, std::nullopt, std::nullopt, req)),
              "messages are 1..16384 bytes");
    EXPECT_EQ(err(send(std::string(16384, 'x'))), "sent");
    EXPECT_EQ(err(send(std::string(16385, 'x'))), "messages are 1..16384 bytes");
    EXPECT_EQ(err(send(" \n ")), "messages are 1..16384 bytes");
    req.title = "";
    EXPECT_EQ(err(send("x", {}, std::nullopt, std::nullopt, req)), "request title must be 1..120 characters");
}

TEST_F(Rich, Threads) {
    // A thread must name a message that is present, unlike a reply, whose unknown target is merely
    // dropped further down.
    EXPECT_EQ(err(send("x", {}, std::string("0000000000000000"))), "not found");
    auto root = send("root");
    ASSERT_TRUE(root.ok());
    std::string line_id;
    {
        auto inner = client_->lock();
        line_id = inner->push_system(id_, "a line", 1).id;
    }
    EXPECT_EQ(err(send("x", {}, line_id)), "system lines have no thread");

    auto first = send("first reply", {}, root->id);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->thread, root->id);
    ASSERT_TRUE(first->reply);
    EXPECT_EQ(first->reply->id, root->id);  // no replyTo: quotes the root

    // The thread argument names a reply, so it is resolved to that reply's root, while the quote
    // stays on the message that was asked for.
    auto nested = send("nested", {}, first->id, first->id);
    ASSERT_TRUE(nested.ok());
    EXPECT_EQ(nested->thread, root->id);  // a reply inside the thread goes to its root
    EXPECT_EQ(nested->reply->id, first->id);

    auto unknown_reply = send("y", {}, std::nullopt, std::string("ffffffffffffffff"));
    ASSERT_TRUE(unknown_reply.ok());
    EXPECT_FALSE(unknown_reply->reply);
}

TEST_F(Rich, APassingFailureQueuesTheResolvedExtras) {
    auto root = send("root");
    ASSERT_TRUE(root.ok());
    workspace::TaskRequest req{"t", "Title", {{"ok", "OK", "weird"}}, std::nullopt, false};
    // Both the sealed and the plain route lose their connection once, which leaves the message no
    // way out.
    server_->set_fault(std::string(kSealed), {.close = true, .times = 1});
    server_->set_fault(std::string(kSend), {.close = true, .times = 1});
    auto r = send("text", {"Bob@Wexa.Test"}, root->id, std::string("ffffffffffffffff"), req);
    ASSERT_FALSE(r.ok());
    // The call still returns an error when the text is queued; the prefix is what tells the two
    // cases apart.
    EXPECT_TRUE(r.error().to_string().starts_with("queued: network: ")) << r.error().to_string();
    auto inner = client_->lock();
    ASSERT_EQ(inner->rich.outbox.size(), 1u);
    const auto& item = inner->rich.outbox[0];
    EXPECT_EQ(item.text, "text\nOptions: OK [ok]\n(answer in WEXA 0.11 or later)");
    // The reply id is queued as given, even though no such message is known.
    EXPECT_EQ(item.reply_to, "ffffffffffffffff");
    ASSERT_TRUE(item.rich);
    // Thread, mentions and request are queued in their resolved form: the address in lower case
    // and the unknown style already turned into the default.
    EXPECT_EQ(item.rich->thread, root->id);
    EXPECT_EQ(item.rich->mentions, std::vector<std::string>{"bob@wexa.test"});
    ASSERT_TRUE(item.rich->request);
    EXPECT_EQ(item.rich->request->options[0].style, "default");
}

TEST_F(Rich, OtherFailuresAreReturnedAndNothingIsQueued) {
    // A 403 is an answer from the home and not a passing failure, so trying again later is not an
    // option.
    server_->set_fault(std::string(kSend), {.status = 403, .body = R"({"error":"no"})", .times = 1});
    EXPECT_EQ(err(send("x")), "server error 403: no");
    EXPECT_TRUE(client_->lock()->rich.outbox.empty());
}

TEST_F(Rich, AFullOutboxRefusesTheQueuedCopy) {
    {
        auto inner = client_->lock();
        // 200 entries fill the outbox. The next one is refused with its own error, and no older
        // entry is pushed out to make room.
        for (int i = 0; i < 200; ++i) inner->rich.outbox.push_back({std::to_string(i), id_, 1});
    }
    server_->set_fault(std::string(kSealed), {.close = true, .times = 1});
    server_->set_fault(std::string(kSend), {.close = true, .times = 1});
    EXPECT_EQ(err(send("x")), "too many unsent messages");
    EXPECT_EQ(client_->lock()->rich.outbox.size(), 200u);
}

}  // namespace
}  // namespace wexa_client::testing
