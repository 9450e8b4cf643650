/*
 * Checks the bundle that one device hands to another and how the receiver merges it. In the
 * fixture tests the state a is filled and turned into a bundle with at most 50 messages per
 * conversation, and b, which may hold data of its own, imports it. Whether the local or the
 * bundled value wins differs from part to part, and the tests set equal and unequal stamps on both
 * sides to pin that down. The JSON form is tested through json::read and json::write, and the
 * cleaning of preferences also on its own.
 */
#include <gtest/gtest.h>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/devices/bundle.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/tests/state_fixture.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {
namespace {

using testing::make_inner;
using testing::TempDir;

// ts and id decide where a merged message lands, and the sender decides whether it counts as the
// user's own.
Message msg(std::string id, std::uint64_t ts, std::string from = "bob@example.org/phone") {
    Message m;
    m.id = std::move(id);
    m.ts = ts;
    m.from = std::move(from);
    m.body = "b";
    return m;
}

ConversationInfo conv(std::string id, std::string title) {
    ConversationInfo c;
    c.id = std::move(id);
    c.title = std::move(title);
    c.members = {"alice@example.org/laptop", "bob@example.org/phone"};
    return c;
}

// A reminder or a scheduled message, whichever map it is stored in.
struct LaterItem {
    std::string id;
    std::uint64_t updated = 0;
    std::string text;
    // The slot assigned to picks the conversion, so one helper fills both maps. A reminder has no
    // text, and the item's text is dropped here.
    operator later::Reminder() const {
        return later::Reminder{.id = id, .conversation = "c", .message = "m", .at = 1, .updated = updated};
    }
    operator later::Scheduled() const {
        return later::Scheduled{
            .id = id, .conversation = "c", .text = text, .at = 1, .device = "d", .updated = updated};
    }
};

LaterItem later_item(std::string id, std::uint64_t updated, std::string text = "hello") {
    return LaterItem{std::move(id), updated, std::move(text)};
}

class BundleTest : public ::testing::Test {
  protected:
    // The directories are declared before the two states built on them, and so are destroyed after
    // them.
    TempDir da, db;
    Inner a = make_inner(da.path);
    Inner b = make_inner(db.path, "alice@example.org/phone");
};

TEST_F(BundleTest, WriterOrderLastMessagesAndOptionalParts) {
    const std::string id(64, 'c');
    a.conversations[id] = conv(id, "t");
    // The last 50 of 120 are m71 to m120. The three under "short" all go in, although there is no
    // conversation record for them.
    for (std::uint64_t i = 1; i <= 120; ++i) a.messages[id].push_back(msg("m" + std::to_string(i), i));
    a.messages["short"] = {msg("s1", 1), msg("s2", 2), msg("s3", 3)};
    auto bundle = a.bundle(50);
    ASSERT_EQ(bundle.messages[id].size(), 50u);
    EXPECT_EQ(bundle.messages[id].front().id, "m71");
    EXPECT_EQ(bundle.messages[id].back().id, "m120");
    EXPECT_EQ(bundle.messages["short"].size(), 3u);

    std::string text = json::write(bundle);
    // Finds the first place where the key is written. Position 1 for "v" means that it follows the
    // opening brace directly.
    auto pos = [&](std::string_view k) { return text.find("\"" + std::string(k) + "\":"); };
    EXPECT_EQ(pos("v"), 1u);
    EXPECT_LT(pos("v"), pos("contacts"));
    EXPECT_LT(pos("contacts"), pos("conversations"));
    EXPECT_LT(pos("conversations"), pos("messages"));
    EXPECT_LT(pos("messages"), pos("rich"));
    // The two optional parts differ when there is nothing to send: "later" is left out entirely,
    // while "ws" is written as null.
    EXPECT_EQ(pos("later"), std::string::npos);
    EXPECT_NE(text.find(R"("my_avatar":null,"ws":null})"), std::string::npos)
        << text.substr(text.find("\"rich\""));

    // One reminder is enough for "later" to appear, and a nonzero stamp on the preferences for
    // "ws" to be written.
    a.teams.later.reminders["r1"] = later_item("r1", 5);
    a.ws.prefs.updated = 9;
    text = json::write(a.bundle(50));
    EXPECT_NE(text.find(",\"later\":{"), std::string::npos);
    EXPECT_EQ(text.find("\"ws\":null"), std::string::npos);
    EXPECT_EQ(json::read<link::Bundle>(text).value(), a.bundle(50));
}

TEST_F(BundleTest, Reader) {
    // Kept without its braces so that each case can append members of its own.
    const std::string base = R"("v":1,"contacts":{},"conversations":{},"messages":{})";
    // A wrong type in an optional part does not spoil the bundle: rich falls back to its defaults,
    // later stays unset, and the unknown member is skipped.
    auto odd = json::read<link::Bundle>("{" + base + R"(,"rich":7,"later":"x","zz":[1]})");
    ASSERT_TRUE(odd.ok()) << odd.error();
    EXPECT_EQ(odd->rich, rich::BundleRich{});
    EXPECT_FALSE(odd->later.has_value());
    EXPECT_FALSE(json::read<link::Bundle>("{" + base + R"(,"later":[1]})")->later.has_value());
    EXPECT_FALSE(json::read<link::Bundle>("{" + base + R"(,"later":null})")->later.has_value());
    // The reader passes on a version other than 1 and leaves the decision to its caller.
    EXPECT_EQ(json::read<link::Bundle>(R"({"v":2,"contacts":{},"conversations":{},"messages":{}})")->v, 2);
    // Each of v, contacts, conversations and messages is required. An array in place of the object
    // does not read either.
    for (const char* text : {R"({"v":1,"contacts":{},"conversations":{}})",
                             R"({"contacts":{},"conversations":{},"messages":{}})",
                             R"({"v":1,"conversations":{},"messages":{}})",
                             R"({"v":1,"contacts":{},"messages":{}})", "not json", "[1,{},{},{}]"})
        EXPECT_FALSE(json::read<link::Bundle>(text).ok()) << text;
}

TEST_F(BundleTest, MessagesMergeByIdAndTime) {
    const std::string id(64, 'd');
    a.messages[id] = {msg("x1", 10), msg("x2", 20, "alice@example.org/tablet"),
                      msg("x3", 30, "not a device")};
    // The local list is out of order on purpose of the check below: after the import the whole
    // list is sorted, not just the new part.
    b.messages[id] = {msg("y1", 20), msg("x1", 10)};
    a.conversations[id] = conv(id, "t");

    auto [convs, added] = b.import_bundle(a.bundle(50));
    EXPECT_EQ(convs, 1u);
    // x1 is already there by id, so only x2 and x3 count as added.
    EXPECT_EQ(added, 2u);
    std::vector<std::string> ids;
    for (const auto& m : b.messages[id]) ids.push_back(m.id);
    // x2 came in with the same ts as the local y1 and sorts before it.
    EXPECT_EQ(ids, (std::vector<std::string>{"x1", "x2", "y1", "x3"}));
    // Ownership is worked out on import from the sender's account: x2 came from another device of
    // alice. x3 has a sender that is no device address; it is kept, but is not the user's own.
    EXPECT_TRUE(b.messages[id][1].mine);
    EXPECT_FALSE(b.messages[id][3].mine);

    auto again = b.import_bundle(a.bundle(50));
    // The first number counts the conversations in the bundle, known ones included, so it is 1
    // again; no message is new.
    EXPECT_EQ(again, (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
    EXPECT_EQ(b.messages[id].size(), 4u);
}

TEST_F(BundleTest, ContactsAndConversations) {
    Contact local{"bob@example.org", {}, true};
    local.devices["bob@example.org/phone"] = {};
    b.contacts["bob@example.org"] = local;
    Contact other{"bob@example.org", {}, false};
    other.devices["bob@example.org/tablet"] = {};
    a.contacts["bob@example.org"] = other;
    a.contacts["carol@example.org"] = Contact{"carol@example.org", {}, true};

    const std::string shared(64, 'e');
    ConversationInfo mine = conv(shared, "local title");
    // The topic follows its stamp, 200 over 100. The title is expected from the bundle although
    // the local stamp 900 is above 10.
    mine.meta_ts = {{"title", 900}, {"topic", 100}};
    mine.topic = "old";
    mine.recovery = {{"k1", "local"}};
    b.conversations[shared] = mine;
    ConversationInfo theirs = conv(shared, "bundle title");
    theirs.meta_ts = {{"title", 10}, {"topic", 200}};
    theirs.topic = "new";
    theirs.ttl = 60;
    theirs.created = 77;
    theirs.recovery = {{"k1", "bundle"}, {"k2", "bundle"}};
    a.conversations[shared] = theirs;

    const std::string fresh(64, 'f');
    ConversationInfo incoming = conv(fresh, "fresh");
    incoming.unread = 4;
    incoming.mentions = 2;
    incoming.alert = "x";
    incoming.tree_ts = 5;
    incoming.active = true;
    incoming.topic = std::string(300, 't');
    a.conversations[fresh] = incoming;
    // b holds a real group under this id. The check of active below depends on that: it is true
    // for the group held here and false for the fresh one, whatever the bundle says.
    auto group = b.device.create_conversation().value();
    const std::string held = wexa_base::hex(group.id());
    a.conversations[held] = conv(held, "held");
    a.conversations["zz"] = conv("zz", "not hex");

    b.import_bundle(a.bundle(50));
    // A contact known locally is kept whole: the tablet in the bundle is not merged into it.
    // Unknown contacts are taken over.
    EXPECT_EQ(b.contacts["bob@example.org"], local);
    EXPECT_EQ(b.contacts["carol@example.org"], a.contacts["carol@example.org"]);

    const auto& s = b.conversations[shared];
    EXPECT_EQ(s.title, "bundle title");
    EXPECT_EQ(s.ttl, std::optional<std::uint64_t>(60));
    EXPECT_EQ(s.created, 77u);
    EXPECT_EQ(s.topic, "new");
    // Recovery entries are joined by key; the local one wins for k1, and k2 is added.
    EXPECT_EQ(s.recovery, (std::map<std::string, std::string>{{"k1", "local"}, {"k2", "bundle"}}));

    const auto& f = b.conversations[fresh];
    // Counters, the alert and tree_ts describe the sending device's own state, so a new
    // conversation starts without them.
    EXPECT_EQ(f.unread, 0u);
    EXPECT_EQ(f.mentions, 0u);
    EXPECT_FALSE(f.alert.has_value());
    EXPECT_EQ(f.tree_ts, 0u);
    EXPECT_FALSE(f.active);
    EXPECT_EQ(f.topic.size(), 250u);  // sanitized
    EXPECT_TRUE(b.conversations[held].active);
    EXPECT_FALSE(b.conversations["zz"].active);
}

TEST_F(BundleTest, RichAndLaterParts) {
    // Equal stamps are settled differently by part. For avatars, the bundle wins a tie, bob at 5
    // and 5, and loses when older, carol at 8 against 9. Receipt settings and preferences keep the
    // local value on a tie.
    b.rich.profile.others["bob@example.org"] = {"local", 5};
    b.rich.profile.others["carol@example.org"] = {"local", 9};
    a.rich.profile.others["bob@example.org"] = {"bundle", 5};
    a.rich.profile.others["carol@example.org"] = {"bundle", 8};
    b.rich.profile.mine = profile::Avatar{"local", 3};
    a.rich.profile.mine = profile::Avatar{"bundle", 3};
    b.rich.receipts.settings.updated = 7;
    b.rich.receipts.settings.read = false;
    a.rich.receipts.settings.updated = 7;
    a.rich.receipts.settings.read = true;
    b.rich.saved["m1"].title = "local";
    a.rich.saved["m1"].title = "bundle";
    a.rich.saved["m2"].title = "bundle";
    b.ws.prefs.updated = 10;
    a.ws.prefs.updated = 10;
    a.ws.prefs.keywords = {"same stamp"};

    // The reminder is judged by its own id, not by its map key: the one with a blank is dropped,
    // and the other is stored as "r_1" and not as "k2".
    a.teams.later.reminders["k"] = later_item("has blank", 1);
    a.teams.later.reminders["k2"] = later_item("r_1", 1);
    // The text limit is 16384: s1 is one over and is dropped, and s3 fits exactly. s2 is nothing
    // but white space and is dropped too. s4 has the same stamp on both sides, so the local text
    // stays.
    a.teams.later.scheduled["s1"] = later_item("s1", 1, std::string(16385, 'x'));
    a.teams.later.scheduled["s2"] = later_item("s2", 1, " \n\t ");
    a.teams.later.scheduled["s3"] = later_item("s3", 2, std::string(16384, 'x'));
    a.teams.later.scheduled["s4"] = later_item("s4", 2);
    b.teams.later.scheduled["s4"] = later_item("s4", 2, "local");

    b.import_bundle(a.bundle(50));
    EXPECT_EQ(b.rich.profile.others["bob@example.org"].b64, "bundle");
    EXPECT_EQ(b.rich.profile.others["carol@example.org"].b64, "local");
    EXPECT_EQ(b.rich.profile.mine->b64, "bundle");
    EXPECT_FALSE(b.rich.receipts.settings.read);
    // Saved entries are joined by id, and the local one is kept where both sides have it.
    EXPECT_EQ(b.rich.saved["m1"].title, "local");
    EXPECT_EQ(b.rich.saved["m2"].title, "bundle");
    EXPECT_TRUE(b.ws.prefs.keywords.empty());

    EXPECT_EQ(b.teams.later.reminders.size(), 1u);
    EXPECT_TRUE(b.teams.later.reminders.contains("r_1"));
    EXPECT_FALSE(b.teams.later.scheduled.contains("s1"));
    EXPECT_FALSE(b.teams.later.scheduled.contains("s2"));
    EXPECT_TRUE(b.teams.later.scheduled.contains("s3"));
    EXPECT_EQ(b.teams.later.scheduled["s4"].text, "local");

    // Strictly newer preferences replace the local ones, cleaned.
    a.ws.prefs.updated = 11;
    a.ws.prefs.keywords.clear();
    for (int i = 0; i < 60; ++i) a.ws.prefs.keywords.push_back("k" + std::to_string(i));
    // 1440 is one above the highest value accepted in the test below. The dnd entry alone is
    // dropped; the rest of the preferences is still taken over.
    a.ws.prefs.dnd = workspace::Dnd{1440, 10, {}};
    b.import_bundle(a.bundle(50));
    EXPECT_EQ(b.ws.prefs.updated, 11u);
    EXPECT_EQ(b.ws.prefs.keywords.size(), 50u);
    EXPECT_FALSE(b.ws.prefs.dnd.has_value());
}

TEST(WorkspacePrefsLenient, CutsAndDrops) {
    workspace::WorkspacePrefs p;
    // Distinct entries: equal ones would also go as duplicates.
    for (int i = 0; i < 51; ++i) p.keywords.push_back("k" + std::to_string(i));
    // Exactly 50 sections stay as they are, while the 51 keywords above lose one.
    for (int i = 0; i < 50; ++i) p.sections.push_back("s" + std::to_string(i));
    // Both ends of the accepted range, 0 and 1439. The 2000 further down is outside it and takes
    // the whole dnd entry with it.
    p.dnd = workspace::Dnd{0, 1439, {}};
    auto out = workspace::WorkspacePrefs::lenient_sanitized(p);
    EXPECT_EQ(out.keywords.size(), 50u);
    EXPECT_EQ(out.sections.size(), 50u);
    EXPECT_TRUE(out.dnd.has_value());
    p.dnd = workspace::Dnd{2000, 0, {}};
    EXPECT_FALSE(workspace::WorkspacePrefs::lenient_sanitized(p).dnd.has_value());
}

}  // namespace
}  // namespace wexa_client
