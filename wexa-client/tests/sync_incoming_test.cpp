// Incoming application payloads on a client state without a server: dispatch, texts, own-device
// records and disappearing-message settings.
#include <gtest/gtest.h>

#include "state_fixture.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_client::testing {
namespace {

using json::Value;

// Feeds payloads straight into the Inner state of Alice's client and checks the events returned
// and the records left behind. The fixture sets up one active conversation with Bob; `app` passes
// bytes through on_app, while `receive` hands a ready text to on_text and so skips the parsing.
// Records from Alice's own devices and timer changes have their own entry points, wrapped in
// lambdas in their tests. State builds up within a test, so many checks rely on the messages and
// counters left by earlier ones.
constexpr std::string_view kConv = "c0ffee";
constexpr std::string_view kBob = "bob@example.org/phone";
constexpr std::string_view kBobAccount = "bob@example.org";

class Incoming : public ::testing::Test {
  protected:
    // The conversation starts active, which matters to the test of forgetting: the record is only
    // dropped once this flag is off.
    void SetUp() override {
        ConversationInfo c;
        c.id = std::string(kConv);
        c.members = {"alice@example.org", "bob@example.org"};
        c.active = true;
        inner.conversations[c.id] = c;
    }

    Result<std::vector<UiEvent>> app(std::string_view plaintext, std::string_view from = kBob) {
        auto bytes = wexa_base::to_bytes(std::string(plaintext));
        return inner.on_app(kConv, group, from, bytes);
    }
    Result<std::vector<UiEvent>> app(const Payload& p, std::string_view from = kBob) {
        auto bytes = write_payload(p);
        return inner.on_app(kConv, group, from, bytes);
    }
    // Stamped with the current time, so a text counts as fresh unless the test changes `ts`.
    static payload::Text text(std::string id, std::string body = "hi") {
        payload::Text t;
        t.id = std::move(id);
        t.ts = now_ms();
        t.body = std::move(body);
        return t;
    }
    // The account is derived from `from`, so `from` must name a device too; value() fails on a
    // bare account.
    Result<std::vector<UiEvent>> receive(payload::Text t, std::string_view from = kBob) {
        return inner.on_text(kConv, from, wexa_proto::account_of(from).value(), std::move(t));
    }
    // The lookup creates an empty list when there is none, so it can be called before any message
    // arrives, but not to find out whether the entry exists.
    const std::vector<Message>& stored() { return inner.messages[std::string(kConv)]; }
    ConversationInfo& record() { return inner.conversations[std::string(kConv)]; }

    // The order of these three matters: members are built from top to bottom, `inner` needs the
    // directory and `group` needs the device in `inner`.
    TempDir dir;
    Inner inner = make_inner(dir.path);
    wexa_core::Conversation group = inner.device.create_conversation().value();
};

// Tells two cases apart. An object whose `t` is a string is accepted and quietly ignored when the
// type is unknown or a field is missing; anything else is an error.
TEST_F(Incoming, PlaintextThatIsNoPayload) {
    auto unknown = app(R"({"t":"hologram","v":1})");
    ASSERT_TRUE(unknown.ok());
    EXPECT_TRUE(unknown->empty());
    auto missing_field = app(R"({"t":"text","v":1,"body":"no id"})");
    ASSERT_TRUE(missing_field.ok());
    EXPECT_TRUE(missing_field->empty());
    for (auto bad : {R"([1,2])", "not json", R"({"v":1})", R"({"t":5})"}) {
        auto r = app(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().to_string(), "protocol: unknown message format") << bad;
    }
    // The same unknown type was ignored above; here the malformed sender alone makes it fail.
    EXPECT_FALSE(app(R"({"t":"hologram"})", "no device id").ok());
}

TEST_F(Incoming, HiddenSenderKeepsNothing) {
    // The second key "k2" beside "k" marks the changed keys that make the client hide Bob's
    // messages.
    Contact bob{std::string(kBobAccount), {{std::string(kBob), {"k", 1, std::string("k2")}}}, false};
    inner.contacts[bob.account] = bob;
    auto r = app(Payload{text("m1")});
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0],
              (UiEvent{UiEvent::Alert{
                  std::string(kConv), std::string(kBobAccount),
                  "message from bob@example.org hidden: their keys changed; compare safety numbers"}}));
    EXPECT_TRUE(stored().empty());
    // A reaction from the hidden sender is dropped without an alert, unlike the text above.
    auto reaction = app(Payload{payload::Reaction{1, "m1", std::string("+1"), 1}});
    ASSERT_TRUE(reaction.ok());
    EXPECT_TRUE(reaction->empty());
}

// A key of the wrong length is no error for the caller: the payload is accepted and nothing is
// recorded. The good key is filed under Bob's account, not his device.
TEST_F(Incoming, RecoveryKeyMustBe32Bytes) {
    for (std::size_t n : {31u, 33u}) {
        ASSERT_TRUE(app(Payload{payload::Recovery{1, wexa_proto::b64(wexa_base::Bytes(n, 7))}}).ok());
        EXPECT_TRUE(record().recovery.empty()) << n;
    }
    auto pk = wexa_proto::b64(wexa_base::Bytes(32, 7));
    ASSERT_TRUE(app(Payload{payload::Recovery{1, pk}}).ok());
    EXPECT_EQ(record().recovery.at(std::string(kBobAccount)), pk);
}

TEST_F(Incoming, TextLimits) {
    // One byte over the limit of 16,384; the text right at the limit is taken.
    auto big = receive(text("big", std::string(16'385, 'x')));
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().to_string(), "protocol: oversized message");
    ASSERT_TRUE(receive(text("max", std::string(16'384, 'x'))).ok());

    auto old = text("old");
    old.ttl = 60;
    // Sent 120 seconds ago with 60 seconds to live, so it ran out a minute before it arrived and
    // gives no events.
    old.ts = now_ms() - 120'000;
    EXPECT_TRUE(receive(old)->empty());

    auto future = text("future");
    future.ttl = 60;
    // The sender's clock is an hour ahead. Counted from `ts` the text would last 61 minutes; the
    // bounds below demand 60 seconds from its arrival, with `before` and the later now_ms()
    // closing in on that moment.
    future.ts = now_ms() + 3'600'000;
    const std::uint64_t before = now_ms();
    ASSERT_EQ(receive(future)->size(), 2u);  // the message and its notification
    const auto& f = stored().back();
    ASSERT_TRUE(f.expires_ms);
    EXPECT_GE(*f.expires_ms, before + 60'000);
    EXPECT_LE(*f.expires_ms, now_ms() + 60'000);

    // Reuses the id of a stored text with another sender and body. No event comes, and the count
    // stays at two: "max" and "future".
    auto again = text("max", "other body");
    EXPECT_TRUE(receive(again, "carol@example.org/x")->empty());
    EXPECT_EQ(stored().size(), 2u);
}

TEST_F(Incoming, ReplyThreadAndMentions) {
    auto quoted = text("q1");
    quoted.reply = rich::ReplyRef{"nowhere", "mallory@example.org", std::string(300, 'p')};
    ASSERT_TRUE(receive(quoted).ok());
    ASSERT_TRUE(stored().back().reply);
    EXPECT_EQ(stored().back().reply->from, "");  // nothing here vouches for the claimed sender
    // The preview of 300 characters is cut to 141.
    EXPECT_EQ(stored().back().reply->preview, std::string(141, 'p'));

    // One thread id is too long and two hold a character that is not allowed. The text is kept in
    // each case and only its thread is dropped.
    for (auto bad : {std::string(65, 'a'), std::string("a.b"), std::string("a b")}) {
        // Gives the ids "t-65a", "t-3." and "t-3 ". The length alone would repeat for the last
        // two, and a repeated id is not stored again.
        auto t = text("t-" + std::to_string(bad.size()) + bad.substr(1, 1));
        t.thread = bad;
        ASSERT_TRUE(receive(t).ok());
        EXPECT_EQ(stored().back().thread, std::nullopt) << bad;
    }
    auto reply = text("r1");
    reply.thread = "q1";
    ASSERT_TRUE(receive(reply).ok());
    // r2 names r1, which is itself a reply in the thread of q1, so r2 is filed under q1 as well.
    // That makes two replies for q1, and threads stay one level deep.
    auto nested = text("r2");
    nested.thread = "r1";
    ASSERT_TRUE(receive(nested).ok());
    EXPECT_EQ(stored().back().thread, "q1");
    EXPECT_EQ(inner.find_message(kConv, "q1")->replies, 2u);

    auto m = text("m");
    m.mentions = {"ALICE@example.org", "alice@example.org", "@ops", "bad mention!"};
    auto events = receive(m);
    ASSERT_TRUE(events.ok());
    EXPECT_EQ(stored().back().mentions, (std::vector<std::string>{"@ops", "alice@example.org"}));
    EXPECT_TRUE(stored().back().mentions_me);
    EXPECT_EQ(record().mentions, 1u);
}

TEST_F(Incoming, TaskRequestsAndReceipts) {
    auto req = text("req");
    // Bob is not yet listed as a system, so the request is taken off the message and the reason is
    // kept in its place; the text itself is still stored.
    req.request = workspace::TaskRequest{"deploy", "Deploy?", {{"yes", "Yes", "odd"}}, std::nullopt, false};
    ASSERT_TRUE(receive(req).ok());
    EXPECT_EQ(stored().back().request, std::nullopt);
    EXPECT_EQ(stored().back().request_blocked, "bob@example.org is not an allowed system");

    auto bad = text("bad");
    // Bob is still not allowed, yet the reason given is the bad shape, so the shape decides before
    // the permission does.
    bad.request = workspace::TaskRequest{"Deploy!", "Deploy?", {}, std::nullopt, true};
    ASSERT_TRUE(receive(bad).ok());
    EXPECT_EQ(stored().back().request_blocked, "a malformed task request was shown as text");

    // From here on Bob may send requests. The same request now stays on the message, and its
    // unknown style "odd" becomes "default".
    inner.ws.prefs.systems[std::string(kBobAccount)] = {1, "CI", true};
    auto granted = text("granted");
    granted.request = req.request;
    ASSERT_TRUE(receive(granted).ok());
    ASSERT_TRUE(stored().back().request);
    EXPECT_EQ(stored().back().request->options[0].style, "default");

    auto& pending = inner.rich.receipts.pending_delivered[std::string(kConv)];
    EXPECT_TRUE(pending.contains("req"));
    pending.clear();
    // Fills the set to exactly 2000 after the clear. The next text is still stored and announced,
    // but its receipt is not added.
    for (int i = 0; i < 2000; ++i) pending.insert("p" + std::to_string(i));
    auto full = receive(text("full"));
    ASSERT_EQ(full->size(), 2u);  // the message and its notification
    EXPECT_FALSE(pending.contains("full"));

    const auto unread = record().unread;
    // A text from another device of Alice gives one event instead of two, is marked as hers and
    // leaves the unread counter alone.
    auto own = receive(text("own"), "alice@example.org/desk");
    ASSERT_EQ(own->size(), 1u);
    EXPECT_TRUE(stored().back().mine);
    EXPECT_EQ(record().unread, unread);
}

TEST_F(Incoming, OwnDeviceRecords) {
    auto sync = [&](std::string_view from, std::string_view what, Value data) {
        return inner.on_own_sync(kConv, from, what, std::move(data), 0);
    };
    // Records from another account are ignored, whatever they ask for.
    EXPECT_TRUE(sync("bob@example.org", "read", Value()).empty());
    EXPECT_TRUE(sync("bob@example.org", "conv_forget", Value()).empty());

    ASSERT_TRUE(receive(text("u1")).ok());
    ASSERT_TRUE(receive(text("u2")).ok());
    // Two stored texts are unread, but the counter is forced down to 1. The record without a
    // usable list must leave it there and not raise it to 2.
    record().unread = 1;  // counters are only lowered
    auto read = sync("alice@example.org", "read", Value("not a list"));
    EXPECT_EQ(read, (std::vector<UiEvent>{UiEvent{UiEvent::Conversation{std::string(kConv)}}}));
    EXPECT_EQ(record().unread, 1u);
    Value ids = Value::array();
    ids.as_array().push_back(Value("u1"));
    // Marks u1 as read, which leaves u2 as the one unread text, so the counter of 1 now fits.
    sync("alice@example.org", "read", ids);
    EXPECT_EQ(record().unread, 1u);
    EXPECT_TRUE(inner.find_message(kConv, "u1")->read);

    receipts::ReceiptSettings s;
    s.read = true;
    s.updated = 0;
    EXPECT_EQ(sync("alice@example.org", "receipts", json::to_value(s)).size(), 1u);
    EXPECT_TRUE(inner.rich.receipts.settings.read);

    workspace::WorkspacePrefs p;
    p.keywords = {"deploy"};
    // A stamp one day ahead, 86,400,000 ms; the prefs are taken, but the stored stamp is held to
    // the present.
    p.updated = now_ms() + 86'400'000;
    EXPECT_EQ(sync("alice@example.org", "ws_prefs", json::to_value(p)).size(), 1u);
    EXPECT_LE(inner.ws.prefs.updated, now_ms());
    // With the stamp already stored, the same prefs are not new and give no event.
    p.updated = inner.ws.prefs.updated;
    EXPECT_TRUE(sync("alice@example.org", "ws_prefs", json::to_value(p)).empty());

    Value forget = Value::object();
    forget.set("conversation", std::string(kConv));
    // Refused while the conversation is active. Once it is inactive the same record removes both
    // the conversation and its messages.
    EXPECT_TRUE(sync("alice@example.org", "conv_forget", forget).empty());
    record().active = false;
    EXPECT_EQ(sync("alice@example.org", "conv_forget", forget),
              (std::vector<UiEvent>{UiEvent{UiEvent::Removed{std::string(kConv)}}}));
    EXPECT_FALSE(inner.conversations.contains(std::string(kConv)));
    // Asks with contains() because stored() would create the very entry that must be gone.
    EXPECT_FALSE(inner.messages.contains(std::string(kConv)));
}

TEST_F(Incoming, DisappearingTimer) {
    // `ttl` is in seconds, and `ts` orders the changes: a change older than the last one is
    // refused.
    auto set = [&](std::string_view from, std::optional<std::uint64_t> ttl, std::uint64_t ts) {
        return inner.on_settings(kConv, from, wexa_proto::account_of(from).value(), ttl, ts);
    };
    auto lines = [&] {
        std::vector<std::string> out;
        for (const auto& m : stored())
            if (m.system) out.push_back(*m.system);
        return out;
    };
    EXPECT_TRUE(set("carol@example.org/x", std::nullopt, 10).empty());  // off stays off: no line
    EXPECT_EQ(set("carol@example.org/x", 3600, 20).size(), 1u);
    EXPECT_TRUE(set("carol@example.org/x", 3600, 30).empty());
    // The repeated value at 30 wrote no line but still moved the time forward from 20, which is
    // why the change stamped 25 below counts as older.
    EXPECT_EQ(record().ttl_set_at, 30u);
    EXPECT_TRUE(set("carol@example.org/x", 300, 25).empty());  // older
    // A ttl of 0 means off and is stored as no ttl. For Alice's own account the line says "You"
    // and names the device.
    EXPECT_EQ(set("alice@example.org/laptop", 0, 40).size(), 1u);
    EXPECT_EQ(record().ttl, std::nullopt);
    // All five carry the stamp 50, so an equal stamp does not block a different value. The label
    // here only names a failing case; the wording is checked in the list at the end.
    for (auto [ttl, label] : std::vector<std::pair<std::uint64_t, std::string>>{{300, "5 minutes"},
                                                                                {86400, "1 day"},
                                                                                {604800, "1 week"},
                                                                                {2419200, "4 weeks"},
                                                                                {90, "90 seconds"}})
        EXPECT_EQ(set("carol@example.org/x", ttl, 50).size(), 1u) << label;
    // One second more than 365 days (31,536,000 seconds) is treated as off, not cut down to the
    // limit.
    EXPECT_EQ(set("carol@example.org/x", 31'536'001, 60).size(), 1u);
    // Eight lines for the eight changes that gave an event; the refused and repeated ones left
    // none. A ttl is shown in a larger unit when it divides evenly: 300 is 5 minutes and 2,419,200
    // is 4 weeks, while 90 stays in seconds.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "carol@example.org set disappearing messages to 1 hour",
                           "You (on laptop) set disappearing messages to off",
                           "carol@example.org set disappearing messages to 5 minutes",
                           "carol@example.org set disappearing messages to 1 day",
                           "carol@example.org set disappearing messages to 1 week",
                           "carol@example.org set disappearing messages to 4 weeks",
                           "carol@example.org set disappearing messages to 90 seconds",
                           "carol@example.org set disappearing messages to off",
                       }));
}

}  // namespace
}  // namespace wexa_client::testing
