// Conversation settings commands, the list and reading commands, and safety numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <string>
#include <vector>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/conversations/meta.hpp"
#include "wexa-client/src/records/devices/safety.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/tests/conv_test_util.hpp"
#include "wexa-client/tests/team_log_fixture.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/wordlist.hpp"

namespace wexa_client {
namespace {

using testing::add_record;
using testing::conv_state;
using testing::ConvDir;
using workspace::ConvKind;

// The local device. Its full address, not just the account, is what a team log record names as its
// author, as the archiving test checks.
constexpr std::string_view kMe = "alice@x.test/laptop";
const std::string kTeam = "0123456789abcdef0123456789abcdef";

// Also the base of the safety number tests, which add a contact to the same state. The directory
// is declared before the state because its path is needed to build it.
class Settings : public ::testing::Test {
  protected:
    testing::FrozenClock clock;
    ConvDir dir;
    std::unique_ptr<Inner> in = conv_state(std::string(kMe), dir.path);
};

// Walks one conversation through several states and checks which refusal wins in each. The group
// has no other device, so a send would succeed and the errors can only come from the checks
// themselves.
TEST_F(Settings, RenameRefusals) {
    const std::string id = testing::local_group(*in, {});
    auto& c = add_record(*in, id, {"alice@x.test"});
    // Leading # signs and blanks are stripped before the length is checked, so all three inputs
    // end up empty and fail in the same way.
    for (auto bad : {"###", "   ", ""})
        EXPECT_EQ(in->rename(id, bad).error().to_string(), "names are 1..80 characters");
    EXPECT_EQ(in->set_topic(id, std::string(251, 'x')).error().to_string(),
              "topics are at most 250 characters");
    EXPECT_EQ(in->rename("ab", "x").error().to_string(), "not found");
    c.archived = true;
    EXPECT_EQ(in->rename(id, "x").error().to_string(),
              "this conversation is archived (read-only); unarchive it to post");
    EXPECT_EQ(in->set_topic(id, "x").error().to_string(),
              "this conversation is archived (read-only); unarchive it to post");
    // The archived flag is still set, so this shows that membership is checked before the archive
    // state.
    c.active = false;
    EXPECT_EQ(in->rename(id, "x").error().to_string(), "you are no longer in this conversation");
    c.active = true;
    // Both earlier reasons are removed, so only the channel's posting rule is left to refuse the
    // rename.
    c.archived = false;
    c.kind = ConvKind::channel;
    c.team = kTeam;
    team_log::LogState log;
    team_log::ChannelRules rules;
    rules.posting = team_log::Allowed::admins;
    // Someone else is the creator and the admin list is empty, so the local account has no right
    // to post here.
    rules.creator = "bob@x.test";
    log.channels[id] = rules;
    testing::store_log(*in, kTeam, log);
    EXPECT_EQ(in->rename(id, "x").error().to_string(),
              "security: only admins post in this announcement channel");
    // None of the refused calls may leave a stamp, or a later valid change from another device
    // could lose against a value that was never set.
    EXPECT_TRUE(in->conversations[id].meta_ts.empty());
}

TEST_F(Settings, RenameStoresTheCleanedTitle) {
    const std::string id = testing::local_group(*in, {});
    add_record(*in, id, {"alice@x.test"});
    // The outer blanks go first, then the # signs and the blank after them, which leaves "Plans".
    // A channel name typed with its # is therefore not stored with it.
    ASSERT_TRUE(in->rename(id, "  ## Plans ").ok());
    EXPECT_EQ(in->conversations[id].title, "Plans");
    ASSERT_TRUE(in->set_topic(id, " today ").ok());
    EXPECT_EQ(in->conversations[id].topic, "today");
}

TEST_F(Settings, UnarchivingAnUngovernedConversation) {
    const std::string id = testing::local_group(*in, {});
    auto& c = add_record(*in, id, {"alice@x.test"});
    c.archived = true;
    ASSERT_TRUE(in->set_archived(id, false).ok());
    EXPECT_FALSE(in->conversations[id].archived);
    // Without a governing log the flag travels as ordinary metadata, and only the changed field is
    // stamped.
    EXPECT_EQ(in->conversations[id].meta_ts.size(), 1u);
    EXPECT_TRUE(in->conversations[id].meta_ts.contains("archived"));
    // The payload of this change carries the archived flag alone.
    auto m = workspace::change_payload(in->conversations[id], workspace::MetaChange{.archived = true}, 1);
    EXPECT_EQ(m.set, std::vector<std::string>{"archived"});
    EXPECT_EQ(in->set_archived("abcd", true).error().to_string(), "not found");
}

TEST_F(Settings, ArchivingAGovernedChannelGoesThroughTheLog) {
    const std::string id = testing::local_group(*in, {});
    auto& c = add_record(*in, id, {"alice@x.test"}, ConvKind::channel);
    c.team = kTeam;
    team_log::LogState log;
    team_log::ChannelRules rules;
    // Bob created the channel, so alice starts without the right to archive it. The first call
    // must be refused before a record is written.
    rules.creator = "bob@x.test";
    log.channels[id] = rules;
    testing::store_log(*in, kTeam, log);
    EXPECT_EQ(in->set_archived(id, true).error().to_string(),
              "security: only channel or workspace admins may archive this channel");
    // The one record is the log's starting entry from store_log; the refused call added nothing.
    EXPECT_EQ(in->teams.log.logs[kTeam].recs.size(), 1u);
    // Being an admin of this channel is enough; no workspace role is given. The right is written
    // straight into the stored state to keep the log at one record.
    in->teams.log.logs[kTeam].state.channels[id].admins.push_back("alice@x.test");
    // This device holds no group of the team: the record is signed and kept, and sending fails.
    EXPECT_FALSE(in->set_archived(id, true).ok());
    const auto& stored = in->teams.log.logs[kTeam];
    ASSERT_EQ(stored.recs.size(), 2u);
    std::optional<team_log::Body> body;
    // Records are looked up by id, not by age. The front of the chain is the starting entry, so
    // the record with any other id is the one just signed.
    for (const auto& [rid, rec] : stored.recs)
        if (rid != stored.chain.front()) body = team_log::body_of(rec);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->by, kMe);
    // The new record must point at the entry it follows, which is what links the log into a chain.
    EXPECT_EQ(body->prev, stored.chain.front());
    // Only the id and the archived flag are filled in, so comparing whole operations also proves
    // that no other channel rule was touched.
    team_log::Op::Channel want;
    want.id = id;
    want.archived = true;
    EXPECT_EQ(body->op, team_log::Op{want});
    EXPECT_TRUE(in->conversations[id].meta_ts.empty());  // no meta payload on this path
}

TEST_F(Settings, PreferencesKeepMutedForeverAndStampEachChange) {
    const std::string id = testing::local_group(*in, {});
    add_record(*in, id, {"alice@x.test"});
    // The number is what 2^64 looks like after passing through a double, just above the largest
    // 64-bit value, 18446744073709551615. It has to be clamped to that maximum, which stands for
    // muted forever.
    auto prefs = wexa_base::json::parse(R"({"mute_until":18446744073709552000,"starred":true,"updated":5})");
    ASSERT_TRUE(prefs.ok());
    ASSERT_TRUE(in->set_conv_prefs(id, *prefs).ok());
    const auto& p = in->conversations[id].prefs;
    EXPECT_EQ(p.mute_until, std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(p.starred);
    // The caller's "updated":5 is ignored; the time of the change is set here.
    EXPECT_EQ(p.updated, clock.now());
    ASSERT_TRUE(in->set_conv_prefs(id, *prefs).ok());
    // The clock is frozen, so a second change in the same millisecond would get the same stamp. It
    // takes the previous one plus 1, and the later change still counts as newer.
    EXPECT_EQ(in->conversations[id].prefs.updated, clock.now() + 1);
    auto small = wexa_base::json::parse(R"({"mute_until":1.5e12})");
    ASSERT_TRUE(in->set_conv_prefs(id, *small).ok());
    // A number written with an exponent is accepted and stored as whole milliseconds.
    EXPECT_EQ(in->conversations[id].prefs.mute_until, 1'500'000'000'000u);
    EXPECT_EQ(in->set_conv_prefs("abcd", *prefs).error().to_string(), "not found");
    EXPECT_FALSE(in->set_conv_prefs(id, wexa_base::json::Value("x")).ok());
}

TEST_F(Settings, ConversationsListEverythingNewestFirst) {
    auto& a = add_record(*in, "aa", {"alice@x.test"});
    a.last_ts = 5;
    a.archived = true;
    auto& b = add_record(*in, "bb", {"alice@x.test"}, ConvKind::team);
    b.last_ts = 9;
    b.active = false;
    auto& c = add_record(*in, "cc", {"alice@x.test"});
    c.last_ts = 9;
    c.prefs.hidden = true;
    auto& d = add_record(*in, "dd", {"alice@x.test"});
    d.last_ts = 1;
    // The state is moved into the client, so `in` must not be used after this line.
    auto client = Client::assemble(std::move(*in), "http://127.0.0.1:1");
    ASSERT_TRUE(client.ok());
    std::vector<std::string> ids;
    for (const auto& x : client->conversations()) ids.push_back(x.id);
    // The last_ts values are 9, 9, 5 and 1. Archived, left and hidden conversations are all
    // listed, so leaving them out is up to the caller.
    EXPECT_EQ(ids, (std::vector<std::string>{"bb", "cc", "aa", "dd"}));
}

TEST_F(Settings, MessagesSweepExpiredAndBlankKeys) {
    auto& list = in->messages["aa"];
    Message m;
    m.id = "1";
    m.att = attachments::Attachment{};
    m.att->key = "c2VjcmV0";
    list.push_back(m);
    m.id = "2";
    m.att.reset();
    // Exactly the current time: a message counts as expired at its deadline, not one millisecond
    // later.
    m.expires_ms = clock.now();
    list.push_back(m);
    auto out = in->list_messages("aa");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, "1");
    // The key is blanked only in the returned copy. The stored message must keep it, since the
    // attachment cannot be decrypted without it.
    EXPECT_EQ(out[0].att->key, "");
    EXPECT_EQ(in->messages["aa"][0].att->key, "c2VjcmV0");  // the stored copy keeps it
    EXPECT_FALSE(dir.saved());
    EXPECT_TRUE(in->list_messages("zz").empty());
}

TEST_F(Settings, MarkReadCapsPendingReceipts) {
    add_record(*in, "aa", {"alice@x.test", "bob@x.test"});
    in->conversations["aa"].unread = 2500;
    in->conversations["aa"].mentions = 3;
    // Read receipts must be on for the whole client, or nothing would be queued and the cap could
    // not be seen.
    in->rich.receipts.settings.read = true;
    for (int i = 0; i < 2500; ++i) {
        Message m;
        m.id = fmt::format("{:04}", i);
        in->messages["aa"].push_back(m);
    }
    Message own;
    own.id = "own";
    own.mine = true;
    in->messages["aa"].push_back(own);
    // A flush just ran, so this one keeps the queue to look at.
    in->rich.receipts.last_flush = now_ms();
    ASSERT_TRUE(in->mark_read("aa").ok());
    EXPECT_EQ(in->rich.receipts.pending_read["aa"].size(), 2000u);
    EXPECT_EQ(in->conversations["aa"].unread, 0u);
    EXPECT_EQ(in->conversations["aa"].mentions, 0u);
    // The cap limits only the queue: all 2500 received messages are marked read, including the 500
    // that get no pending receipt. The last entry is the user's own message and is left out of the
    // range.
    EXPECT_TRUE(std::all_of(in->messages["aa"].begin(), in->messages["aa"].end() - 1,
                            [](const Message& x) { return x.read; }));
    EXPECT_FALSE(in->messages["aa"].back().read);
    EXPECT_TRUE(dir.saved());

    // Only own messages and system lines: counters still drop to 0.
    add_record(*in, "bb", {"alice@x.test"});
    in->conversations["bb"].unread = 4;
    in->messages["bb"].push_back(own);
    in->push_system("bb", "line", 1);
    ASSERT_TRUE(in->mark_read("bb").ok());
    EXPECT_EQ(in->conversations["bb"].unread, 0u);
    EXPECT_FALSE(in->rich.receipts.pending_read.contains("bb"));

    // Receipts off for the conversation: nothing becomes pending.
    in->rich.receipts.settings.conversations["cc"].read = false;
    Message other;
    other.id = "o";
    in->messages["cc"].push_back(other);
    ASSERT_TRUE(in->mark_read("cc").ok());
    EXPECT_FALSE(in->rich.receipts.pending_read.contains("cc"));
    EXPECT_TRUE(in->messages["cc"][0].read);
}

class Safety : public Settings {
  protected:
    // Gives bob one device with a valid 32-byte key and one whose key is not base64, so the tests
    // below also show that an unreadable key does not make the safety number fail. He starts out
    // verified, so clearing the mark can be observed.
    void SetUp() override {
        Contact bob;
        bob.account = "bob@x.test";
        bob.devices["bob@x.test/a"] =
            PinnedDevice{wexa_proto::b64(wexa_base::Bytes(32, 1)), 10, std::nullopt};
        bob.devices["bob@x.test/b"] = PinnedDevice{"not base64!", 10, std::nullopt};
        bob.verified = true;
        in->contacts["bob@x.test"] = bob;
    }
};

TEST_F(Safety, CodeWordsAndDigits) {
    auto code = in->safety_code("bob@x.test");
    ASSERT_TRUE(code.ok());
    ASSERT_EQ(code->words.size(), 18u);
    const auto list = wexa_proto::bip39_english();
    for (const auto& w : code->words) EXPECT_NE(std::find(list.begin(), list.end(), w), list.end()) << w;
    // 71 characters with 11 spaces leave 60 digits in 12 groups.
    EXPECT_EQ(code->digits.size(), 71u);
    EXPECT_EQ(std::count(code->digits.begin(), code->digits.end(), ' '), 11);
    EXPECT_EQ(code->digits, in->safety_number("bob@x.test").value());
    const std::string json = wexa_base::json::write(*code);
    // rfind with position 0 matches only at the very start, so this checks that the words come
    // first in the written JSON.
    EXPECT_EQ(json.rfind(R"({"words":[")", 0), 0u);
    EXPECT_EQ(in->safety_code("carol@x.test").error().to_string(), "not found");
    // Accounts are matched by exact case, so a capital letter makes this an unknown contact.
    EXPECT_EQ(in->safety_number("Bob@x.test").error().to_string(), "not found");
}

TEST_F(Safety, PendingKeysCountOnlyOnceAccepted) {
    const std::string before = in->safety_number("bob@x.test").value();
    // A changed key waits beside the pinned one. The safety number keeps using the pinned key
    // until the change is accepted, so both sides do not compare a key the user has not agreed to.
    in->contacts["bob@x.test"].devices["bob@x.test/a"].changed_to = wexa_proto::b64(wexa_base::Bytes(32, 2));
    EXPECT_EQ(in->safety_number("bob@x.test").value(), before);
    // Verified says every device was compared: not while a change waits.
    EXPECT_EQ(in->set_verified("bob@x.test", true).error().to_string(),
              "accept the waiting key changes before marking this contact verified");
    // Set by hand because the call above refuses it. It makes sure that the cleared mark further
    // down is the work of accept_key_change.
    in->contacts["bob@x.test"].verified = true;
    EXPECT_TRUE(in->contacts["bob@x.test"].blocked());
    ASSERT_TRUE(in->accept_key_change("bob@x.test").ok());
    const auto& bob = in->contacts["bob@x.test"];
    EXPECT_FALSE(bob.blocked());
    EXPECT_FALSE(bob.verified);
    // Accepting moves the waiting key into the pinned place. The device keeps its first_seen of
    // 10, since it is the same device with a new key.
    EXPECT_EQ(bob.devices.at("bob@x.test/a").mls_key, wexa_proto::b64(wexa_base::Bytes(32, 2)));
    EXPECT_EQ(bob.devices.at("bob@x.test/a").first_seen, 10u);
    EXPECT_NE(in->safety_number("bob@x.test").value(), before);
    // Without a pending change the mark is cleared all the same.
    ASSERT_TRUE(in->set_verified("bob@x.test", true).ok());
    ASSERT_TRUE(in->accept_key_change("bob@x.test").ok());
    EXPECT_FALSE(in->contacts["bob@x.test"].verified);
    EXPECT_TRUE(dir.saved());
    EXPECT_EQ(in->accept_key_change("carol@x.test").error().to_string(), "not found");
    EXPECT_EQ(in->set_verified("carol@x.test", true).error().to_string(), "not found");
}

}  // namespace
}  // namespace wexa_client
