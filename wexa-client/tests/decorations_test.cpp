// Message decorations on small in-memory states: reactions, replies, edits, deletions, pins, receipts,
// saved messages, timers, pictures and the per-round step.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include <string>
#include <vector>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/decorations/edits.hpp"
#include "wexa-client/src/decorations/reactions.hpp"
#include "wexa-client/src/records/attachments/attachments.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/decorations/bundle_rich.hpp"
#include "wexa-client/src/records/decorations/timers.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/rich.hpp"
#include "wexa-client/src/state/saved.hpp"
#include "wexa-client/tests/conv_test_util.hpp"
#include "wexa-client/tests/raw_server.hpp"
#include "wexa-client/tests/team_log_fixture.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_client {
namespace {

using testing::add_record;
using testing::ConvDir;
using workspace::ConvKind;

// A device id is the account, a slash and the device name. Functions that take a sender's account
// get the short form, those that take a device the long one.
constexpr std::string_view kMe = "alice@x.test/laptop";
constexpr std::string_view kMine = "alice@x.test";
constexpr std::string_view kBobDev = "bob@x.test/phone";
constexpr std::string_view kBob = "bob@x.test";
const std::string kTeam = "0123456789abcdef0123456789abcdef";

Message msg(std::string id, std::string_view from, std::string body, std::uint64_t ts) {
    Message m;
    m.id = std::move(id);
    m.from = std::string(from);
    m.body = std::move(body);
    m.ts = ts;
    // Decided by account, so messages from any of alice's devices count as her own.
    m.mine = from.starts_with(kMine);
    return m;
}

attachments::Attachment att(char fill, bool owner) {
    attachments::Attachment a;
    // The fill letter stands for the blob: two attachments with the same letter share one, and the
    // deletion queues below can be compared with 64 copies of it.
    a.id = std::string(64, fill);
    a.key = "k";
    a.mime = "image/jpeg";
    a.name = "p.jpg";
    a.owner = owner;
    return a;
}

class Deco : public ::testing::Test {
  protected:
    // Member order matters. The clock is installed before the state is built, so whatever reads
    // the time meanwhile sees the frozen value; the group needs the state, and the record needs
    // the group's id.
    testing::FrozenClock clock;
    ConvDir dir;
    std::unique_ptr<Inner> in = testing::conv_state(std::string(kMe), dir.path);
    // A group of this device alone: sends succeed with nobody to deliver to.
    std::string id = testing::local_group(*in, {});
    // A reference into the state's own map. The record lists bob although the MLS group holds this
    // device alone. Tests that move the state into a Client must not use this reference, list() or
    // at() afterwards.
    ConversationInfo& rec = add_record(*in, id, {std::string(kMine), std::string(kBob)});
    std::uint64_t now = clock.now();

    std::vector<Message>& list() { return in->messages[id]; }
    Message& at(std::size_t i) { return list()[i]; }
    void add(Message m) { list().push_back(std::move(m)); }
    // A governed channel whose log makes bob a plain member.
    void govern(bool bob_posts) {
        // Ties the record to the team and stores a log that knows this channel. Without bob_posts,
        // posting is left to admins, which bob is not. A test may call this again to switch the
        // rule.
        rec.kind = ConvKind::channel;
        rec.team = kTeam;
        team_log::LogState log;
        team_log::ChannelRules rules;
        rules.creator = "carol@x.test";
        if (!bob_posts) rules.posting = team_log::Allowed::admins;
        log.channels[id] = rules;
        testing::store_log(*in, kTeam, log);
    }
};

// ---- Records

TEST(DecoRecords, RichStateKeysAndLenientReading) {
    // Pins the key order and the defaults of the stored form: delivered receipts on, read receipts
    // off.
    std::string written = json::write(rich::RichState{});
    EXPECT_TRUE(written.starts_with(
        R"({"saved":{},"receipts":{"settings":{"delivered":true,"read":false,"conversations":{},"updated":0},)"
        R"("pending_delivered":{},"pending_read":{}},"profile":{"mine":null,"from_home":null,"others":{},)"
        R"("announced":{},"removed_at":0},"blob_expiries":[],"blob_deletes":[],"ttl_announced":{},"gaps":{},)"
        R"("outbox":[])"))
        << written;
    EXPECT_EQ(written.find("last_flush"), std::string::npos);

    // A value that does not read empties its whole field but not the neighbours: b's -1 takes a's
    // 3 with it, and the incomplete message empties saved, while the two blob queues are kept. The
    // unknown key is ignored.
    auto r = rich::lenient<rich::RichState>(
        R"({"gaps":{"a":3,"b":-1},"blob_expiries":[["id",10]],"blob_deletes":["x"],"zz":1,)"
        R"("saved":{"m":{"conversation":"c","saved_at":1,"message":{}}}})");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->gaps.empty());
    EXPECT_EQ(r->blob_deletes, std::vector<std::string>{"x"});
    EXPECT_EQ(r->blob_expiries.size(), 1u);
    EXPECT_TRUE(r->saved.empty());
    EXPECT_TRUE(rich::lenient<rich::RichState>(R"({"blob_expiries":[["id"]]})")->blob_expiries.empty());
    EXPECT_EQ(rich::lenient<rich::RichState>(R"({"gaps":{"a":3}})")->gaps.at("a"), 3u);
    // Even text that is no object at all gives a default state instead of an error.
    EXPECT_EQ(*rich::lenient<rich::RichState>("5"), rich::RichState{});

    // Every queue survives a save and a load; the time of the last flush does not.
    rich::RichState full;
    full.receipts.pending_read["c"] = {"a", "b"};
    full.receipts.pending_delivered["c"] = {"d"};
    full.receipts.last_flush = 5;
    full.blob_deletes = {"x"};
    full.blob_expiries = {{"y", 10}};
    full.ttl_announced["c"] = "digest";
    auto back = rich::lenient<rich::RichState>(json::write(full));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->receipts.last_flush, 0u);
    // Cleared on the original, since the loaded copy comes back with 0; the rest must be equal.
    full.receipts.last_flush = 0;
    EXPECT_EQ(*back, full);
}

TEST(DecoRecords, ReceiptSettingsAndProfile) {
    auto empty = json::read<receipts::ReceiptSettings>("{}", json::default_max_depth);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->delivered);
    EXPECT_FALSE(empty->read);
    auto read = json::read<receipts::ReceiptSettings>(R"({"read":true})", json::default_max_depth);
    EXPECT_TRUE(read->delivered && read->read);
    EXPECT_FALSE(json::read<receipts::ReceiptSettings>(R"({"read":"yes"})", json::default_max_depth).ok());
    // The strict reader above refuses "yes", while the lenient one puts default settings in its
    // place and still keeps the queue beside them.
    auto state =
        rich::lenient<receipts::ReceiptsState>(R"({"settings":{"read":"yes"},"pending_read":{"c":["a"]}})");
    EXPECT_EQ(state->settings, receipts::ReceiptSettings{});
    EXPECT_EQ(state->pending_read.at("c").size(), 1u);
    EXPECT_EQ(json::write(receipts::ConversationReceipts{}), R"({"delivered":null,"read":null})");
    receipts::ReceiptSettings s;
    // An unset half of the override defers to the general setting, here delivered at its default
    // of true. The half that is set decides for this conversation.
    s.conversations["c"] = {std::nullopt, false};
    EXPECT_TRUE(s.sends_delivered("c"));
    EXPECT_FALSE(s.sends_read("c"));

    // The entry for x has no stamp, so the map of others comes back empty, while our own picture
    // and the announcements survive.
    auto p = rich::lenient<profile::ProfileState>(
        R"({"mine":{"b64":"AA==","ts":4},"others":{"x":{"b64":"AA=="}},"announced":{"c":"d"},"removed_at":0})");
    EXPECT_TRUE(p->mine);
    EXPECT_TRUE(p->others.empty());
    EXPECT_EQ(p->announced.size(), 1u);
}

// ---- Reactions

TEST(DecoEmoji, Limits) {
    // U+00A0 is accepted and U+009F, one below it, refused. The keycap is refused although it
    // holds non-ASCII characters, because it begins with an ASCII digit.
    for (const char* ok : {"👍", "❤️", "é", "\u00a0"}) EXPECT_TRUE(rich::valid_emoji(ok)) << ok;
    // Thirteen two-byte letters are 26 bytes, far fewer than the 52 of the thumbs below, so it is
    // the number of characters that gets this one refused.
    std::string thirteen;
    for (int i = 0; i < 13; ++i) thirteen += "é";
    std::string long_one;
    for (int i = 0; i < 13; ++i) long_one += "👍";  // 12 characters would be 48 bytes
    for (const std::string& bad :
         std::vector<std::string>{"+1", ":)", "1️⃣", "", "\u009f", thirteen, long_one})
        EXPECT_FALSE(rich::valid_emoji(bad)) << bad;
}

TEST_F(Deco, ReceivedReactionsFollowTheirStamps) {
    add(msg("m1", kMe, "hi", now - 10));
    // A stamp an hour ahead is stored as the local time. Otherwise a sender with a fast clock
    // could block later changes until that hour had passed.
    auto ev = in->on_reaction(id, kBob, "m1", "👍", now + 3'600'000);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(at(0).reactions.at(std::string(kBob)).ts, now);
    // A stamp older than the stored one changes nothing, while an equal one, two lines on, wins
    // and removes the reaction.
    EXPECT_TRUE(in->on_reaction(id, kBob, "m1", std::nullopt, now - 1).empty());
    EXPECT_EQ(at(0).reactions.size(), 1u);
    EXPECT_EQ(in->on_reaction(id, kBob, "m1", std::nullopt, now).size(), 1u);
    EXPECT_TRUE(at(0).reactions.empty());
    // Carol has no reaction to remove, yet her removal still yields an event. The last case has a
    // good stamp and fails on its text.
    EXPECT_EQ(in->on_reaction(id, "carol@x.test", "m1", std::nullopt, now).size(), 1u);
    EXPECT_TRUE(in->on_reaction(id, kBob, "m1", "ok", now).empty());
}

TEST_F(Deco, ReactCommand) {
    add(msg("m1", kBobDev, "hi", now - 10));
    Message line = msg("s1", kMe, "", now);
    line.system = "x";
    add(line);
    Message gone = msg("d1", kBobDev, "", now);
    gone.deleted = true;
    add(gone);
    EXPECT_EQ(in->set_reaction(id, "m1", std::string("ok")).error().to_string(), "not an emoji");
    EXPECT_EQ(in->set_reaction(id, "s1", std::string("👍")).error().to_string(), "not found");
    // Reacting to a deleted message reports success, unlike a system line, which counts as not
    // found.
    EXPECT_TRUE(in->set_reaction(id, "d1", std::string("👍")).ok());
    // Our own stamp from a device whose clock runs ahead: the new reaction still lands here.
    at(0).reactions[std::string(kMine)] = rich::Reaction{"👍", now + 60'000};
    ASSERT_TRUE(in->set_reaction(id, "m1", std::string("❤️")).ok());
    EXPECT_EQ(at(0).reactions.at(std::string(kMine)).emoji, "❤️");
    EXPECT_TRUE(dir.saved());
    // The emoji and the message are both good here, so the refusal comes from the archive flag
    // alone.
    rec.archived = true;
    EXPECT_EQ(in->set_reaction(id, "m1", std::string("👍")).error().to_string(),
              "this conversation is archived (read-only); unarchive it to post");
}

TEST_F(Deco, GovernedChannelDropsChangesOfThoseWhoMayNotPost) {
    add(msg("m1", kBobDev, "hi", now - 10));
    // Bob wrote m1, but with posting left to admins even his edit of his own message is dropped,
    // without an event. Switching the rule at the end shows that the same reaction is accepted
    // once he may post.
    govern(false);
    EXPECT_TRUE(in->on_reaction(id, kBob, "m1", "👍", now).empty());
    EXPECT_TRUE(in->on_edit(id, kBob, "m1", "changed", now).empty());
    EXPECT_TRUE(in->on_pin(id, kBobDev, kBob, "m1", true, now).empty());
    EXPECT_TRUE(at(0).reactions.empty());
    EXPECT_EQ(at(0).body, "hi");
    EXPECT_TRUE(rec.pins.empty());
    govern(true);
    EXPECT_EQ(in->on_reaction(id, kBob, "m1", "👍", now).size(), 1u);
}

// ---- Replies, edits, deletions

TEST_F(Deco, PreviewsOfReplies) {
    // One letter over the limit and one exactly at it: 141 letters become 140 and an ellipsis,
    // while 140 stay whole with no ellipsis.
    add(msg("long", kBobDev, std::string(141, 'x'), now));
    add(msg("exact", kBobDev, std::string(140, 'y'), now));
    Message photo = msg("photo", kBobDev, "", now);
    // With neither body nor caption to quote, the preview falls back to the text made for the
    // attachment itself.
    photo.att = att('a', false);
    photo.att->caption = "";
    add(photo);
    EXPECT_EQ(in->reply_ref(id, "long")->preview, std::string(140, 'x') + "\u2026");
    EXPECT_EQ(in->reply_ref(id, "exact")->preview, std::string(140, 'y'));
    EXPECT_EQ(in->reply_ref(id, "photo")->preview, attachments::fallback_body(*photo.att));
    // The reference names the author's account, not the device that sent the message.
    EXPECT_EQ(in->reply_ref(id, "long")->from, kBob);

    payload::Text t;
    t.id = "r1";
    t.ts = now;
    t.body = "re";
    // The quoted message is not stored here, so the sender's own preview is used. Its 500 letters
    // are cut to 141, the same length in characters as the longest preview made above, 140 and the
    // ellipsis.
    t.reply = rich::ReplyRef{"elsewhere", "x", std::string(500, 'z')};
    ASSERT_TRUE(in->on_text(id, kBobDev, kBob, t).ok());
    EXPECT_EQ(in->find_message(id, "r1")->reply->preview.size(), 141u);
}

TEST_F(Deco, EditCommand) {
    add(msg("m1", kMe, "first", now));
    add(msg("b1", kBobDev, "bob's", now));
    Message gone = msg("d1", kMe, "", now);
    gone.deleted = true;
    add(gone);
    // Two spaces count as empty, and 16385 is one byte over the limit, so both ends of the range
    // give the same error.
    for (const std::string& bad : {std::string("  "), std::string(16385, 'x')})
        EXPECT_EQ(in->edit_message(id, "m1", bad).error().to_string(), "messages are 1..16384 bytes");
    EXPECT_EQ(in->edit_message(id, "b1", "x").error().to_string(),
              "security: only the author can edit a message");
    EXPECT_EQ(in->edit_message(id, "d1", "x").error().to_string(), "that message was deleted");
    EXPECT_EQ(in->edit_message(id, "nope", "x").error().to_string(), "not found");
    ASSERT_TRUE(in->edit_message(id, "m1", "second").ok());
    EXPECT_EQ(at(0).edited, now);
    // The clock has not moved, so a plain timestamp would equal that of the first edit. The
    // command takes the stored stamp plus one, because receivers ignore an edit that is not newer.
    auto again = in->edit_message(id, "m1", "third");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->edited, now + 1);
    EXPECT_EQ(again->body, "third");
    // A stored stamp ahead of the clock: the edit still shows here.
    at(0).edited = now + 50'000;
    ASSERT_TRUE(in->edit_message(id, "m1", "fourth").ok());
    EXPECT_EQ(at(0).body, "fourth");
    // Same rule with a stored stamp in the future: the new stamp is one more than the stored one,
    // not the local time.
    EXPECT_EQ(at(0).edited, now + 50'001);
}

TEST_F(Deco, ReceivedEdits) {
    add(msg("m1", kBobDev, "hello", now - 100));
    Message quote = msg("q1", kMe, "re", now);
    quote.reply = rich::ReplyRef{"m1", std::string(kBob), "hello"};
    add(quote);
    // An edit stamped before the message itself, which was sent at now - 100, is dropped.
    EXPECT_TRUE(in->on_edit(id, kBob, "m1", "early", now - 101).empty());
    EXPECT_TRUE(in->on_edit(id, "carol@x.test", "m1", "other", now).empty());
    govern(true);
    // Added after govern(), which stores the log this line changes. The admin right that lets
    // carol delete bob's messages further down does not let her edit them.
    in->teams.log.logs[std::string(kTeam)].state.channels[id].admins.push_back("carol@x.test");
    EXPECT_TRUE(in->on_edit(id, "carol@x.test", "m1", "admin", now).empty());
    const std::string body(70, 'n');
    ASSERT_EQ(in->on_edit(id, kBob, "m1", body, now - 50).size(), 1u);
    // An equal stamp loses here, whereas for reactions it wins: a repeated edit must not replace
    // the body or raise a second event.
    EXPECT_TRUE(in->on_edit(id, kBob, "m1", "same", now - 50).empty());
    EXPECT_EQ(at(0).body, body);
    // Quotes of the edited message are rewritten too, and cut at 60 characters, not at the 140 of
    // a new reply: 70 letters become 60 and an ellipsis.
    EXPECT_EQ(at(1).reply->preview, std::string(60, 'n') + "\u2026");
}

TEST_F(Deco, DeleteCommandAndItsEffect) {
    Message line = msg("s1", kMe, "", now);
    line.system = "x";
    add(line);
    add(msg("b1", kBobDev, "bob's", now));
    // Filled with everything a message can gather, so the checks below show what a deletion wipes
    // (body, attachment, reactions, mentions) and what it keeps (time, reply and delivery marks).
    Message own = msg("m1", kMe, "mine", now - 5);
    own.att = att('a', true);
    own.reactions[std::string(kBob)] = {"👍", now};
    own.mentions = {"*"};
    own.delivered[std::string(kBob)] = now;
    own.reply = rich::ReplyRef{"b1", std::string(kBob), "bob's"};
    add(own);
    Message quote = msg("q1", kBobDev, "re", now);
    quote.reply = rich::ReplyRef{"m1", std::string(kMine), "mine"};
    add(quote);
    EXPECT_EQ(in->delete_message(id, "s1").error().to_string(),
              "system lines cannot be deleted for everyone (delete_local hides them here)");
    EXPECT_EQ(in->delete_message(id, "b1").error().to_string(),
              "security: only the author (or a channel or workspace admin, in a workspace channel) can "
              "delete this message");
    ASSERT_TRUE(in->delete_message(id, "m1").ok());
    const Message& d = at(2);
    EXPECT_TRUE(d.deleted);
    EXPECT_EQ(d.body, "");
    EXPECT_FALSE(d.att);
    EXPECT_TRUE(d.reactions.empty() && d.mentions.empty());
    // Set when someone other than the author deletes, as the governed case below shows; an
    // author's own deletion leaves it unset.
    EXPECT_FALSE(d.deleted_by);
    EXPECT_EQ(d.ts, now - 5);
    EXPECT_TRUE(d.reply);
    EXPECT_EQ(d.delivered.size(), 1u);
    // The quote in another message loses its text as well, or the deleted words would still be
    // readable there.
    EXPECT_EQ(at(3).reply->preview, "");
    EXPECT_EQ(in->rich.blob_deletes, std::vector<std::string>{std::string(64, 'a')});
    EXPECT_TRUE(in->delete_message(id, "m1").ok());  // already deleted: nothing more
    EXPECT_EQ(in->rich.blob_deletes.size(), 1u);
}

TEST_F(Deco, DeletedUploadKeepsItsBlobWhileAForwardedCopyUsesIt) {
    Message own = msg("m1", kMe, "", now);
    own.att = att('b', true);
    add(own);
    // The forwarded copy names the same blob. Queueing the blob's deletion with m1 would leave f1
    // with an attachment that can no longer be fetched.
    Message fwd = own;
    fwd.id = "f1";
    fwd.forwarded = true;
    add(fwd);
    Message theirs = msg("t1", kBobDev, "", now);
    theirs.att = att('c', false);
    add(theirs);
    ASSERT_EQ(in->on_delete(id, kMine, "m1", now).size(), 1u);
    EXPECT_TRUE(in->rich.blob_deletes.empty());
    ASSERT_EQ(in->on_delete(id, kBob, "t1", now).size(), 1u);
    // Bob's upload is not ours, so its blob is not queued even though no message uses it any more.
    EXPECT_TRUE(in->rich.blob_deletes.empty());
    ASSERT_EQ(in->on_delete(id, kMine, "f1", now).size(), 1u);
    // The last message that used the blob is gone, and now it is queued, once.
    EXPECT_EQ(in->rich.blob_deletes, std::vector<std::string>{std::string(64, 'b')});
}

TEST_F(Deco, GovernedDeletions) {
    add(msg("m1", kBobDev, "bob's", now));
    add(msg("m2", kBobDev, "bob's too", now));
    // With no governing log nobody but the author may delete, and the attempt is dropped without
    // an alert. In a governed channel a refused attempt is reported instead.
    EXPECT_TRUE(in->on_delete(id, "carol@x.test", "m1", now).empty());  // ungoverned
    govern(true);
    in->teams.log.logs[std::string(kTeam)].state.channels[id].admins.push_back("carol@x.test");
    ASSERT_EQ(in->on_delete(id, "carol@x.test", "m1", now).size(), 1u);
    // An admin's deletion leaves two traces: the name on the message and a row in the team's audit
    // log that names the author.
    EXPECT_EQ(at(0).deleted_by, "carol@x.test");
    const auto& rows = in->teams.log.audit.at(kTeam);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().action, "message_deleted");
    EXPECT_EQ(rows.back().detail, "deleted a message by bob@x.test");
    auto refused = in->on_delete(id, "dave@x.test", "m2", now);
    // The refusal gives an alert and a settings event and appends a system line to the
    // conversation; the message itself stays.
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<UiEvent::Alert>(refused[0].value));
    EXPECT_TRUE(std::holds_alternative<UiEvent::Settings>(refused[1].value));
    EXPECT_FALSE(at(1).deleted);
    EXPECT_EQ(list().back().system,
              "dave@x.test tried an unauthorised change: deleting someone else's message");
}

TEST_F(Deco, DeleteLocal) {
    add(msg("m1", kBobDev, "a", now));
    // A system line that shares the message's id. Removal goes by id, so both entries leave and m2
    // alone remains. An unknown id is no error.
    Message line = msg("m1", kMe, "", now);
    line.system = "x";
    add(line);
    add(msg("m2", kBobDev, "b", now));
    ASSERT_TRUE(in->delete_local(id, "m1").ok());
    ASSERT_EQ(list().size(), 1u);
    EXPECT_TRUE(dir.saved());
    EXPECT_TRUE(in->delete_local(id, "nothing").ok());
}

// ---- Pins

TEST_F(Deco, PinLimitsOrderAndPruning) {
    add(msg("m1", kBobDev, std::string(70, 'p'), now));
    // Exactly 100 pins, the limit. The command still succeeds, but neither the list, the stamp nor
    // a system line changes.
    for (int i = 0; i < 100; ++i) rec.pins.push_back(fmt::format("p{}", i));
    EXPECT_TRUE(in->set_pin(id, "m1", true).ok());  // sent, nothing changes here
    EXPECT_EQ(rec.pins.size(), 100u);
    EXPECT_FALSE(rec.meta_ts.contains("pin:m1"));
    EXPECT_EQ(list().size(), 1u);
    rec.pins.assign({"m1", "x"});
    // Both changes carry the same stamp, and the second still applies. Pinning again appends at
    // the end, so m1 loses its former first place.
    ASSERT_TRUE(in->apply_pin(id, "m1", false, now));
    ASSERT_TRUE(in->apply_pin(id, "m1", true, now));
    EXPECT_EQ(rec.pins, (std::vector<std::string>{"x", "m1"}));

    rec.pins.assign({"keep"});
    rec.meta_ts.clear();
    // Together with the stamp of keep this makes 501 pin stamps, and the unpin prunes them to 401.
    // The 100 that go include u000, the oldest of this run. The unpin has just renewed the stamp
    // of keep, which therefore stays, though it was the lowest before.
    for (int i = 0; i < 500; ++i) rec.meta_ts[fmt::format("pin:u{:03}", i)] = 1000 + i;
    rec.meta_ts["pin:keep"] = 1;
    ASSERT_TRUE(in->apply_pin(id, "keep", false, now));
    std::size_t left = 0;
    for (const auto& [k, v] : rec.meta_ts) left += k.starts_with("pin:");
    EXPECT_EQ(left, 401u);
    EXPECT_TRUE(rec.meta_ts.contains("pin:keep"));
    EXPECT_FALSE(rec.meta_ts.contains("pin:u000"));
}

TEST_F(Deco, PinLinesAndEvents) {
    add(msg("m1", kBobDev, std::string(61, 'p'), now));
    ASSERT_TRUE(in->set_pin(id, "m1", true).ok());
    // A pin line quotes at most 60 characters, so the 61st letter is replaced by the ellipsis.
    EXPECT_EQ(list().back().system, "You pinned a message: \u201c" + std::string(60, 'p') + "\u2026\u201d");
    // The change comes from alice's other device, so the line still says You but adds the device
    // name.
    auto ev = in->on_pin(id, "alice@x.test/desk", kMine, "m1", false, now + 5);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<UiEvent::Pins>(ev[0].value));
    EXPECT_TRUE(std::holds_alternative<UiEvent::Settings>(ev[1].value));
    EXPECT_TRUE(list().back().system->starts_with("You (on desk) unpinned a message: \u201c"));
    // A message not stored here can be pinned too; with no text at hand the line leaves the quote
    // out.
    ASSERT_EQ(in->on_pin(id, kBobDev, kBob, "elsewhere", true, now + 5).size(), 2u);
    EXPECT_EQ(list().back().system, "bob@x.test pinned a message");
    EXPECT_TRUE(in->on_pin(id, kBobDev, kBob, "m1", true, now - 1).empty());  // older than the unpin

    add(msg("a", kBobDev, "a", now));
    add(msg("c", kBobDev, "c", now));
    // b is pinned but not stored. The listing skips it and keeps the pin order of the rest.
    rec.pins.assign({"a", "b", "c"});
    auto pinned = in->pinned(id);
    ASSERT_EQ(pinned.size(), 2u);
    EXPECT_EQ(pinned[0].id, "a");
    EXPECT_EQ(pinned[1].id, "c");
}

// ---- Receipts

TEST_F(Deco, FlushSpacingAndUnsendableEntries) {
    // Only own messages stored: the entry goes without a send.
    add(msg("m1", kMe, "x", now));
    in->rich.receipts.pending_read[id] = {"m1"};
    in->receipts_flush(false);
    EXPECT_TRUE(in->rich.receipts.pending_read.empty());
    in->rich.receipts.pending_read[id] = {"m1"};
    // Flushes are at least 2000 ms apart. After 1999 ms the queue is left as it is, and one more
    // millisecond lets the next flush through. A flush that sent nothing starts the interval as
    // well.
    clock.clock.advance_ms(1999);
    in->receipts_flush(false);
    EXPECT_EQ(in->rich.receipts.pending_read.size(), 1u);
    clock.clock.advance_ms(1);
    in->receipts_flush(false);
    EXPECT_TRUE(in->rich.receipts.pending_read.empty());
    // Both entries can never be sent. They are dropped so that they do not stay in the queue
    // through all later flushes.
    in->rich.receipts.pending_delivered["ab"] = {"x"};  // no stored messages
    in->rich.receipts.pending_delivered["zz"] = {"x"};  // no group id
    clock.clock.advance_ms(2000);
    in->receipts_flush(false);
    EXPECT_TRUE(in->rich.receipts.pending_delivered.empty());
}

TEST_F(Deco, ReceivedReceipts) {
    add(msg("m1", kMe, "x", now - 10));
    add(msg("m2", kBobDev, "y", now - 10));
    // A list of 401 ids is refused whole, even though each id is a valid message of ours.
    std::vector<std::string> many(401, "m1");
    EXPECT_TRUE(in->on_receipt(id, kBob, "d", many, now).empty());
    // The kind is one exact letter: neither x nor the full word read is taken for r. Receipts from
    // our own account are ignored too.
    EXPECT_TRUE(in->on_receipt(id, kBob, "x", {"m1"}, now).empty());
    EXPECT_TRUE(in->on_receipt(id, kBob, "read", {"m1"}, now).empty());
    EXPECT_TRUE(in->on_receipt(id, kMine, "r", {"m1"}, now).empty());
    EXPECT_TRUE(at(0).delivered.empty());
    // m2 is bob's own message, so it is left out of the event. A read receipt also proves
    // delivery, and its stamp from the future is stored as the local time.
    auto ev = in->on_receipt(id, kBob, "r", {"m1", "m2"}, now + 99'999);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(std::get<UiEvent::Receipt>(ev[0].value).ids, std::vector<std::string>{"m1"});
    EXPECT_EQ(at(0).delivered.at(std::string(kBob)), now);
    EXPECT_TRUE(at(0).read_by.empty());  // this device sends no read receipts
    in->rich.receipts.settings.read = true;
    (void)in->on_receipt(id, kBob, "r", {"m1"}, now - 5);
    // The first delivery time stands; a later receipt with an earlier stamp does not move it. The
    // read time is new and takes the receipt's own stamp.
    EXPECT_EQ(at(0).delivered.at(std::string(kBob)), now);
    EXPECT_EQ(at(0).read_by.at(std::string(kBob)), now - 5);
    // Turning read receipts off also wipes the read marks already gathered, so a device that sends
    // none shows none.
    ASSERT_TRUE(in->set_receipt_settings(true, false).ok());
    EXPECT_TRUE(at(0).read_by.empty());
}

TEST_F(Deco, ReceiptQueuesAndSettings) {
    for (int i = 0; i < 2001; ++i) {
        payload::Text t;
        t.id = fmt::format("i{:04}", i);
        t.ts = now;
        t.body = "x";
        ASSERT_TRUE(in->on_text(id, kBobDev, kBob, t).ok());
    }
    // The queue stops at 2000 ids. The newcomer is left out, not the oldest, while the message
    // itself is still stored.
    EXPECT_EQ(in->rich.receipts.pending_delivered.at(id).size(), 2000u);
    EXPECT_FALSE(in->rich.receipts.pending_delivered.at(id).contains("i2000"));
    EXPECT_EQ(in->set_conversation_receipts("nope", true, std::nullopt).error().to_string(), "not found");
    ASSERT_TRUE(in->set_conversation_receipts(id, std::nullopt, false).ok());
    EXPECT_EQ(in->rich.receipts.settings.conversations.size(), 1u);
    // An override with both halves unset says nothing, so the entry is erased and the map does not
    // grow with empty ones.
    ASSERT_TRUE(in->set_conversation_receipts(id, std::nullopt, std::nullopt).ok());
    EXPECT_TRUE(in->rich.receipts.settings.conversations.empty());

    receipts::ReceiptSettings other;
    other.read = true;
    // Settings from another of our devices win with an equal stamp and lose with an older one,
    // here by a single millisecond.
    other.updated = in->rich.receipts.settings.updated;
    EXPECT_EQ(in->on_own_sync(id, kMine, "receipts", json::to_value(other), now).size(), 1u);
    EXPECT_TRUE(in->rich.receipts.settings.read);
    other.read = false;
    other.updated -= 1;
    EXPECT_TRUE(in->on_own_sync(id, kMine, "receipts", json::to_value(other), now).empty());
    EXPECT_TRUE(in->rich.receipts.settings.read);
}

// ---- Saved messages

TEST_F(Deco, SavingAndListing) {
    Message line = msg("s1", kMe, "", now);
    line.system = "x";
    add(line);
    Message timed = msg("t1", kBobDev, "soon gone", now);
    // Due in one millisecond, so that the sweep further down takes the original while the saved
    // copy has to outlive it.
    timed.ttl = 300;
    timed.expires_ms = now + 1;
    add(timed);
    add(msg("a1", kBobDev, "a", now));
    // The state moves into the client. From here on the test goes through c; the fixture's rec,
    // list() and at() refer to a state that has been moved from.
    Client c = Client::assemble(std::move(*in), "http://127.0.0.1:1").value();
    EXPECT_EQ(c.save_message(id, "s1").error().to_string(), "system lines cannot be saved");
    EXPECT_EQ(c.save_message(id, "zz").error().to_string(), "not found");
    ASSERT_TRUE(c.save_message(id, "t1").ok());
    ASSERT_TRUE(c.save_message(id, "a1").ok());
    clock.clock.advance_ms(1);
    {
        // Makes the two saving times equal to test the order of ties. The block ends the lock
        // before the next call on the client.
        auto inner = c.lock();
        inner->rich.saved.at("t1").saved_at = inner->rich.saved.at("a1").saved_at;
    }
    auto listed = c.saved_messages();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].message.id, "a1");  // equal stamps: ascending id
    // The saved copy drops its timer and its expiry, or it would vanish together with the
    // original.
    EXPECT_FALSE(listed[1].message.ttl || listed[1].message.expires_ms);
    (void)c.lock()->sweep_expired();
    EXPECT_EQ(c.lock()->find_message(id, "t1"), nullptr);
    ASSERT_TRUE(c.save_message(id, "a1").ok());
    EXPECT_EQ(c.saved_messages()[0].message.id, "a1");
    EXPECT_EQ(c.read_saved_attachment("t1", 0, 10).error().to_string(), "not found");
    ASSERT_TRUE(c.unsave_message("a1").ok());
    EXPECT_EQ(c.saved_messages().size(), 1u);

    // The value should be a message id; a number removes nothing, though the caller still gets an
    // event.
    auto e = c.lock()->on_own_sync(id, kMine, "saved_del", json::Value(std::uint64_t{5}), now);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(c.saved_messages().size(), 1u);
    rich::SavedItem future{id, "T", now + 99'999, msg("n1", kBobDev, "n", now)};
    ASSERT_EQ(c.lock()->on_own_sync(id, kMine, "saved_add", json::to_value(future), now).size(), 1u);
    // A saving time from another device's fast clock is cut to the local time, or the item would
    // stay at the head of the list.
    EXPECT_EQ(c.lock()->rich.saved.at("n1").saved_at, clock.now());
}

TEST_F(Deco, SavedAttachmentFiles) {
    Message shown = msg("p1", kBobDev, "", now);
    shown.att = att('f', false);
    // A cached file serves a record only with the record's digest: the file below holds "x".
    shown.att->digest = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";
    add(shown);
    // Worked out before the state moves into the client.
    const auto file = in->att_dir() / shown.att->id;
    // Replaces the wait in transfers by nothing, so the failing download below does not slow the
    // test.
    in->transfer_sleep = [](std::uint64_t) {};
    Client c = Client::assemble(std::move(*in), "http://127.0.0.1:1").value();
    // Saving downloads first: with no home to fetch from nothing is saved.
    auto unreachable = c.save_message(id, "p1");
    ASSERT_FALSE(unreachable.ok());
    EXPECT_TRUE(c.saved_messages().empty());
    std::filesystem::create_directories(file.parent_path());
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("x", f);
    std::fclose(f);
    // The file is now in the cache and matches the digest, so saving succeeds although the home is
    // still out of reach.
    ASSERT_TRUE(c.save_message(id, "p1").ok());
    // The listing blanks the attachment's key, while the stored record keeps it, since reading the
    // file later needs it.
    EXPECT_EQ(c.saved_messages()[0].message.att->key, "");
    EXPECT_EQ(c.lock()->rich.saved.at("p1").message.att->key, "k");
    ASSERT_TRUE(c.unsave_message("p1").ok());  // the stored message still names the file
    EXPECT_TRUE(std::filesystem::exists(file));
    ASSERT_TRUE(c.save_message(id, "p1").ok());
    ASSERT_TRUE(c.delete_local(id, "p1").ok());  // the saved copy still names it
    EXPECT_TRUE(std::filesystem::exists(file));
    // Nothing names the file any more, neither a stored message nor a saved copy, and only now is
    // it removed from disk.
    ASSERT_TRUE(c.unsave_message("p1").ok());
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(DecoRecords, BundleRich) {
    EXPECT_EQ(json::write(rich::BundleRich{}),
              R"({"saved":{},"settings":{"delivered":true,"read":false,"conversations":{},"updated":0},)"
              R"("profiles":{},"my_avatar":null,"ws":null})");
    rich::BundleRich b;
    b.saved["m"] = rich::SavedItem{"c", "T", 5, msg("m", kBobDev, "x", 1)};
    std::string text = json::write(b);
    // Swaps the nine characters of "ws":null for a string, which is not a valid ws. The field must
    // come back unset without costing the saved messages beside it.
    text.replace(text.find(R"("ws":null)"), 9, R"("ws":"text")");
    auto back = rich::lenient<rich::BundleRich>(text);
    ASSERT_TRUE(back.ok());
    EXPECT_FALSE(back->ws);
    EXPECT_EQ(back->saved, b.saved);
}

// ---- Timers and expiry

TEST(DecoTimers, Labels) {
    // The first rows are the known durations, such as 2419200 = 4 * 604800 for four weeks. A
    // length without a name of its own, like 301, is given in seconds.
    const std::vector<std::pair<std::optional<std::uint64_t>, std::string>> table{
        {std::nullopt, "off"}, {300, "5 minutes"},   {3600, "1 hour"},    {86400, "1 day"},
        {604800, "1 week"},    {2419200, "4 weeks"}, {301, "301 seconds"}};
    for (const auto& [ttl, label] : table) EXPECT_EQ(rich::ttl_label(ttl), label);
}

TEST_F(Deco, SettingTheTimer) {
    rec.ttl = 3600;
    EXPECT_EQ(in->set_timer(id, 301).error().to_string(), "disappearing timer must be a preset");
    // The refused value must not have touched the timer that was already running.
    EXPECT_EQ(rec.ttl, 3600u);
    in->rich.ttl_announced[id] = "old";
    // Zero means off and is stored as no timer, not as a timer of zero seconds. The change also
    // forgets the announcement recorded for the old timer.
    ASSERT_TRUE(in->set_timer(id, 0).ok());
    EXPECT_FALSE(rec.ttl);
    EXPECT_EQ(rec.ttl_set_at, now);
    EXPECT_FALSE(in->rich.ttl_announced.contains(id));
    EXPECT_EQ(list().back().system, "You set disappearing messages to off");
    ASSERT_TRUE(in->set_timer(id, 300).ok());
    EXPECT_EQ(list().back().system, "You set disappearing messages to 5 minutes");
}

TEST_F(Deco, SweepRemovesWhatExpired) {
    Message due = msg("e1", kMe, "", now - 1);
    // An expiry equal to the present counts as due, while one millisecond later, on l1, does not.
    due.expires_ms = now;
    due.att = att('a', true);
    add(due);
    Message later = msg("l1", kBobDev, "", now);
    later.expires_ms = now + 1;
    add(later);
    // No expiry is stored here, so it follows from the sending time and the timer: now - 300000
    // plus 300 * 1000 is exactly now.
    Message ttl_only = msg("e2", kMe, "", now - 300'000);
    ttl_only.ttl = 300;
    ttl_only.att = att('a', true);
    add(ttl_only);
    Message reply = msg("r1", kBobDev, "re", now);
    reply.reply = rich::ReplyRef{"e2", std::string(kMine), "x"};
    add(reply);
    auto ev = in->sweep_expired();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(std::get<UiEvent::Expired>(ev[0].value).ids, (std::vector<std::string>{"e1", "e2"}));
    ASSERT_EQ(list().size(), 2u);
    // The quote of an expired message loses its text but keeps the id it refers to.
    EXPECT_EQ(at(1).reply->preview, "");
    EXPECT_EQ(at(1).reply->id, "e2");
    // Both expired messages used the same blob, and it is queued once.
    EXPECT_EQ(in->rich.blob_deletes, std::vector<std::string>{std::string(64, 'a')});
}

TEST_F(Deco, ASweepWithNothingDueStillSeesAMessageThatTookAnotherOnesPlace) {
    Message later = msg("l1", kBobDev, "", now);
    later.expires_ms = now + 60'000;
    add(later);
    add(msg("p1", kBobDev, "", now));
    EXPECT_TRUE(in->sweep_expired().empty());
    // One message leaves and another arrives, so the list is as long as at the first sweep. A
    // sweep that went by the length alone would skip the list until l1 falls due and miss the
    // message that expires after a second.
    ASSERT_TRUE(in->delete_local(id, "p1").ok());
    payload::Text t;
    t.id = "soon";
    t.ts = now;
    t.body = "x";
    t.ttl = 1;
    ASSERT_TRUE(in->on_text(id, kBobDev, kBob, t).ok());
    clock.clock.advance_ms(1000);
    auto ev = in->sweep_expired();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(std::get<UiEvent::Expired>(ev[0].value).ids, std::vector<std::string>{"soon"});
}

TEST_F(Deco, TimerReannouncement) {
    // A timer without a setting time has no stamp to announce, so the step passes it over.
    rec.ttl = 300;
    in->ttl_announce_step();
    EXPECT_TRUE(in->rich.ttl_announced.empty());  // never set: never announced
    rec.ttl_set_at = now;
    in->ttl_announce_step();
    // What is recorded is a digest of the group's devices, so a changed membership no longer
    // matches and calls for a new announcement.
    const std::string digest = workspace::devices_digest(std::vector<std::string>{std::string(kMe)});
    EXPECT_EQ(in->rich.ttl_announced.at(id), digest);

    // Another member device sorts first: it only records; a failed send logs and records nothing.
    auto other = testing::conv_state("zed@x.test/a", dir.path);
    const std::string shared = testing::local_group(*other, {"aaron@x.test/b"});
    auto& r = add_record(*other, shared, {"zed@x.test"});
    r.ttl = 300;
    r.ttl_set_at = now;
    other->ttl_announce_step();
    EXPECT_TRUE(other->rich.ttl_announced.contains(shared));
    // Here aa sorts before zz, so this device has to send. No server answers, and with nothing
    // recorded the next round can try again.
    auto leader = testing::conv_state("aa@x.test/a", dir.path);
    const std::string led = testing::local_group(*leader, {"zz@x.test/b"});
    auto& lr = add_record(*leader, led, {"aa@x.test"});
    lr.ttl = 300;
    lr.ttl_set_at = now;
    // Has to exist before the step runs, since it collects the warnings logged from then on.
    testing::LogLines lines("wexa_client::sync");
    leader->ttl_announce_step();
    EXPECT_FALSE(leader->rich.ttl_announced.contains(led));
    EXPECT_EQ(lines.count("timer announce: "), 1u);
}

// ---- Profile pictures

std::string jpeg(std::size_t n) {
    // Needs at least three bytes for the JPEG marker. The size counts the raw bytes, before base64
    // makes the text longer.
    std::string b(n, '\0');
    b[0] = '\xFF';
    b[1] = '\xD8';
    b[2] = '\xFF';
    return wexa_proto::b64(wexa_base::as_bytes(b));
}

TEST_F(Deco, ReceivedPictures) {
    // 49152 bytes are 48 KiB, the largest picture accepted; the next line is one byte over.
    EXPECT_EQ(in->on_profile(kBob, jpeg(49152), now).size(), 1u);
    EXPECT_TRUE(in->on_profile(kBob, jpeg(49153), now).empty());
    EXPECT_TRUE(in->on_profile(kBob, std::string("!!"), now).empty());
    // This removal is older than bob's stored picture and loses. Carol has no picture, yet her
    // removal is taken and reported.
    EXPECT_TRUE(in->on_profile(kBob, std::nullopt, now - 1).empty());
    EXPECT_EQ(in->on_profile("carol@x.test", std::nullopt, now).size(), 1u);
    // Remembers that our own picture was removed, so an older one arriving late cannot bring it
    // back. A picture with an equal stamp wins and clears the mark.
    in->rich.profile.removed_at = now;
    EXPECT_TRUE(in->on_profile(kMine, jpeg(10), now - 1).empty());
    EXPECT_FALSE(in->rich.profile.mine);
    ASSERT_EQ(in->on_profile(kMine, jpeg(10), now).size(), 1u);
    EXPECT_EQ(in->rich.profile.removed_at, 0u);

    auto group = in->device.conversation(wexa_base::unhex(id).value()).value();
    // The digest is the SHA-256 of this joined text in base64. It holds the picture's stamp, so a
    // new picture gives a new digest.
    const std::string text = fmt::format("{}|0|{}", now, kMe);
    EXPECT_EQ(in->avatar_digest(group), wexa_proto::b64(wexa_crypto::sha256(wexa_base::as_bytes(text))));
}

TEST_F(Deco, PicturesGoOutThreeConversationsARound) {
    // With the fixture's own group this makes seven conversations, so three a round need three
    // rounds and the fourth finds nothing to do.
    for (int i = 0; i < 6; ++i) add_record(*in, testing::local_group(*in, {}), {std::string(kMine)});
    in->rich.profile.mine = profile::Avatar{jpeg(10), now};
    in->rich.profile.announced["gone"] = "x";
    std::vector<std::size_t> counts;
    for (int round = 0; round < 4; ++round) {
        in->profile_step();
        counts.push_back(in->rich.profile.announced.size());
    }
    // The entry for the conversation that no longer exists is dropped in the first round; had it
    // stayed, the counts would begin with 4.
    EXPECT_EQ(counts, (std::vector<std::size_t>{3, 6, 7, 7}));
    EXPECT_TRUE(dir.saved());
}

TEST_F(Deco, PictureCommands) {
    in->rich.profile.from_home = jpeg(10);
    in->rich.profile.others["bob@x.test"] = {jpeg(5), now};
    Client c = Client::assemble(std::move(*in), "http://127.0.0.1:1").value();
    EXPECT_EQ(c.avatar_home(), jpeg(10));
    // The picture taken from the home is handed out once; the second call finds nothing.
    EXPECT_EQ(c.avatar_home(), std::nullopt);
    const auto big = wexa_proto::unb64(jpeg(49152)).value();
    ASSERT_TRUE(c.set_avatar(big).ok());
    auto too_big = big;
    too_big.push_back(0);
    // One byte over the limit, a GIF signature and no bytes at all get the same error. None of
    // them replaces the picture set before, as the last check shows.
    for (const auto& bad : {too_big, wexa_base::Bytes{'G', 'I', 'F', '8', '9', 'a'}, wexa_base::Bytes{}})
        EXPECT_EQ(c.set_avatar(bad).error().to_string(), "picture must be a JPEG, PNG or WebP under 48 KiB");
    auto all = c.avatars();
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(all.at(std::string(kMine)), jpeg(49152));
}

// ---- The per-round step

class DecoRound : public Deco {
  protected:
    std::vector<int> answers;  // statuses for DELETE, in order; 204 once they run out
    // The handler uses a counter declared after the server. That works because no request arrives
    // before SetUp points the state at this address, when the members are all built.
    testing::RawServer server{[this](const testing::RawRequest& r) {
        int status = 204;
        // Prepared answers are used up by DELETE requests alone, so a POST in between does not
        // shift them.
        if (r.method == "DELETE" && deletes_seen < answers.size()) status = answers[deletes_seen];
        if (r.method == "DELETE") ++deletes_seen;
        if (r.method == "POST") return testing::reply(200, R"({"expires":5})");
        return testing::reply(status, status == 500 ? R"({"error":"boom"})" : "");
    }};
    std::size_t deletes_seen = 0;

    void SetUp() override {
        // Replaces the address that nobody answers with the local server, before a test runs its
        // first step.
        in->api = net::Api(server.base(), std::string(kMe), net::http(), wexa_proto::DeviceKey::generate());
    }
    std::vector<testing::RawRequest> requests(std::string_view method) const {
        std::vector<testing::RawRequest> out;
        for (auto& r : server.requests())
            if (r.method == method) out.push_back(r);
        return out;
    }
};

TEST_F(DecoRound, NothingDueSendsNothingAndSavesNothing) {
    // Covers the idle round: without work the step must cost neither a request nor a write to
    // disk.
    EXPECT_TRUE(in->rich_step().empty());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(dir.saved());
}

TEST_F(DecoRound, DeletionsGoTenARound) {
    for (int i = 0; i < 25; ++i) in->rich.blob_deletes.push_back(fmt::format("{:064x}", i));
    std::vector<std::size_t> left;
    for (int round = 0; round < 3; ++round) {
        (void)in->rich_step();
        left.push_back(in->rich.blob_deletes.size());
    }
    // Ten deletions a round take 25 down to 15, 5 and 0. The queue is worked from the front, so
    // the first request names blob 0.
    EXPECT_EQ(left, (std::vector<std::size_t>{15, 5, 0}));
    auto sent = requests("DELETE");
    ASSERT_EQ(sent.size(), 25u);
    EXPECT_EQ(sent[0].target, "/v1/blobs/" + fmt::format("{:064x}", 0));
    EXPECT_TRUE(sent[0].body.empty());
    // The deletion has no body but is still signed in a header.
    EXPECT_NE(sent[0].header("x-wexa-sig"), nullptr);
    EXPECT_TRUE(dir.saved());
}

TEST_F(DecoRound, FailuresStopTheBatch) {
    // A 404 counts as done, since the blob is already gone. The first answer settles both entries
    // of a, b gets the 204, and the 500 stops the batch with c still at the front and d untried.
    answers = {404, 204, 500};
    in->rich.blob_deletes = {"a", "b", "a", "c", "d"};
    (void)in->rich_step();
    EXPECT_EQ(in->rich.blob_deletes, (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(requests("DELETE").size(), 3u);  // "a" once, "b", then "c" failed

    // Expiry updates go out as POST, which the server here answers with 200, so the failure left
    // in the deletion queue does not hold them up.
    in->rich.blob_expiries = {{"x", 10}, {"x", 20}, {"y", 30}};
    (void)in->rich_step();
    EXPECT_TRUE(in->rich.blob_expiries.empty());
}

TEST_F(DecoRound, AnExpiringUploadIsDeletedInTheSameRound) {
    Message due = msg("e1", kMe, "", now - 1);
    due.expires_ms = now;
    due.att = att('e', true);
    add(due);
    // The step sweeps before it sends deletions: the expired message queues its blob, and the same
    // call then deletes it. In the other order the blob would wait for the next round.
    auto ev = in->rich_step();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(requests("DELETE").size(), 1u);
    EXPECT_TRUE(in->rich.blob_deletes.empty());
    EXPECT_TRUE(dir.saved());
}

}  // namespace
}  // namespace wexa_client
