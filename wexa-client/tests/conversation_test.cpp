/*
 * Checks how a conversation record is read from and written to JSON: which keys must be there,
 * which wrong values fall back to a default and which fail the whole read. The reading cases
 * splice extra keys into one minimal valid text, so a result can be put down to the key just
 * added. The writing cases look at the raw text as well as the parsed object, then read the text
 * back and compare whole records, which catches a lost field without a check of its own.
 */
#include "wexa-client/src/records/conversation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "wexa-base/src/json.hpp"

using wexa_client::ConversationInfo;
using wexa_client::read_conversation;
using wexa_client::write_conversation;
using wexa_client::workspace::ConvKind;
namespace json = wexa_base::json;

namespace {

// The tests cut this text by position and by exact spelling: it must end in the closing brace, and
// the keys that get erased must each be followed by a comma.
const std::string kRequired =
    R"({"id":"c1","title":"T","members":["a@h","b@h"],"created":1,"last_ts":2,"unread":3})";

// Drops the closing brace, appends the extra keys and closes again, so "ttl":null yields
// {...,"unread":3,"ttl":null}. The extra text is not checked, which lets a case pass in duplicate
// keys or broken JSON.
std::string with(const std::string& extra) {
    return kRequired.substr(0, kRequired.size() - 1) + "," + extra + "}";
}

// A record with nearly all fields moved off their defaults, so that one skipped by the writer or
// the reader breaks equality. The two large numbers are the 32-bit and 64-bit unsigned maxima; the
// 64-bit one would not survive a detour through a double.
ConversationInfo full() {
    ConversationInfo c{
        .id = "c1", .title = "T", .members = {"a@h"}, .created = 1, .last_ts = 2, .unread = 4294967295u};
    c.ttl = 300;
    c.ttl_set_at = 5;
    c.alert = "you were removed from this conversation";
    c.active = true;
    c.last_refresh = 6;
    c.recovery = {{"a@h", "pk"}};
    c.kind = ConvKind::channel;
    c.topic = "topic";
    c.archived = true;
    c.prefs.starred = true;
    c.prefs.notify = wexa_client::workspace::NotifyLevel::none;
    c.prefs.mute_until = 18446744073709551615u;
    c.prefs.people = {{"b@h", wexa_client::workspace::PersonNotify::always}};
    c.pins = {"m1"};
    c.mentions = 2;
    c.meta_ts = {{"title", 1}, {"kind", 2}, {"archived", 3}};
    // An empty team is a present value and differs from no team; the round trip has to keep the
    // two apart.
    c.team = "";
    c.public_ = true;
    c.team_dir = {{"ch", {.id = "ch", .name = "general", .public_ = true, .members = 3, .ts = 9}}};
    c.tree_ts = 7;
    return c;
}

}  // namespace

TEST(Conversation, RequiredKeysOnlyReadWithDefaults) {
    auto c = read_conversation(kRequired);
    ASSERT_TRUE(c) << c.error();
    ConversationInfo want{
        .id = "c1", .title = "T", .members = {"a@h", "b@h"}, .created = 1, .last_ts = 2, .unread = 3};
    EXPECT_EQ(*c, want);
    EXPECT_EQ(c->kind, ConvKind::direct);
    EXPECT_EQ(c->prefs, wexa_client::workspace::ConvPrefs{});
    EXPECT_FALSE(c->ttl);
    EXPECT_FALSE(c->team);
    EXPECT_EQ(c->tree_ts, 0u);

    // The comma goes with the key, so the remaining text is still valid JSON and the read can fail
    // for the missing key alone.
    for (const char* key : {"\"id\":\"c1\",", "\"title\":\"T\",", "\"created\":1,", "\"last_ts\":2,"}) {
        std::string text = kRequired;
        text.erase(text.find(key), std::string(key).size());
        EXPECT_FALSE(read_conversation(text)) << text;
    }
    EXPECT_FALSE(read_conversation(R"({"id":"c1","title":"T","created":1,"last_ts":2,"unread":3})"));
    EXPECT_FALSE(read_conversation(R"({"id":"c1","title":"T","members":[],"created":1,"last_ts":2})"));
}

TEST(Conversation, ReadingTable) {
    struct Case {
        std::string extra;
        bool ok;
        // Runs after a successful read; null means that the case is about success or failure
        // alone.
        std::function<bool(const ConversationInfo&)> check;
    };
    const Case cases[] = {
        {R"("active":null)", false, nullptr},
        {R"("archived":null)", true, [](const ConversationInfo& c) { return !c.archived; }},
        {R"("ttl":null)", true, [](const ConversationInfo& c) { return !c.ttl; }},
        {R"("ttl":"300")", false, nullptr},
        {R"("recovery":{"a@h":5})", false, nullptr},
        {R"("kind":"Channel")", true, [](const ConversationInfo& c) { return c.kind == ConvKind::direct; }},
        {R"("kind":"channel")", true, [](const ConversationInfo& c) { return c.kind == ConvKind::channel; }},
        {R"("team":5)", true, [](const ConversationInfo& c) { return !c.team; }},
        {R"("team":"")", true, [](const ConversationInfo& c) { return c.team == ""; }},
        {R"("topic":5)", true, [](const ConversationInfo& c) { return c.topic.empty(); }},
        // An entry that does not read goes alone.
        {R"("team_dir":{"x":{"id":"x","name":"n","ts":1},"y":{"id":"y"}})", true,
         [](const ConversationInfo& c) { return c.team_dir.size() == 1 && c.team_dir.contains("x"); }},
        {R"("team_dir":[])", true, [](const ConversationInfo& c) { return c.team_dir.empty(); }},
        {R"("team_dir":{"x":{"id":"x","name":"n","ts":1}})", true,
         [](const ConversationInfo& c) { return c.team_dir.size() == 1; }},
        {R"("pins":["a",1])", true, [](const ConversationInfo& c) { return c.pins.empty(); }},
        {R"("meta_ts":{"title":-1})", true, [](const ConversationInfo& c) { return c.meta_ts.empty(); }},
        {R"("mentions":2.5)", true, [](const ConversationInfo& c) { return c.mentions == 0; }},
        {R"("prefs":"x","topic":"t")", true,
         [](const ConversationInfo& c) {
             return c.prefs == wexa_client::workspace::ConvPrefs{} && c.topic == "t";
         }},
        {R"("topic":"a","topic":"b")", false, nullptr},
        {R"("zz":[1,{"a":2}])", true, nullptr},
        {R"("prefs":{"hidden":"x)", false, nullptr},
    };
    for (const auto& c : cases) {
        auto r = read_conversation(with(c.extra));
        ASSERT_EQ(r.ok(), c.ok) << c.extra << (r.ok() ? "" : ": " + r.error());
        if (r && c.check) {
            EXPECT_TRUE(c.check(*r)) << c.extra;
        }
    }
    // 4294967296 is one more than an unsigned 32-bit counter holds. The read must fail here, not
    // wrap the count to 0.
    EXPECT_FALSE(read_conversation(
        R"({"id":"c","title":"","members":[],"created":1,"last_ts":2,"unread":4294967296})"));
}

TEST(Conversation, WritesTwentyOneKeysWithNullsAndSortedMaps) {
    // The stamps are given out of alphabetical order, so the sorted text expected below cannot
    // come from copying this order.
    ConversationInfo c{.id = "c", .meta_ts = {{"title", 1}, {"kind", 2}, {"archived", 3}}};
    const std::string text = write_conversation(c);
    auto v = json::parse(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->as_object().size(), 21u);
    EXPECT_NE(text.find(R"("ttl":null,)"), std::string::npos);
    EXPECT_NE(text.find(R"("alert":null,)"), std::string::npos);
    EXPECT_NE(text.find(R"("team":null,)"), std::string::npos);
    EXPECT_NE(text.find(R"("meta_ts":{"archived":3,"kind":2,"title":1})"), std::string::npos) << text;
    EXPECT_NE(
        text.find(R"("prefs":{"hidden":false,"starred":false,"section":null,"notify":null,"mute_until":null,)"
                  R"("people":{},"updated":0})"),
        std::string::npos)
        << text;
    auto back = read_conversation(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c);
}

TEST(Conversation, RoundTripOfEveryField) {
    const ConversationInfo c = full();
    const std::string text = write_conversation(c);
    // Two keys more than the 21 of a default record: those two are written when they hold
    // something and left out otherwise.
    EXPECT_EQ(json::parse(text)->as_object().size(), 23u);
    auto back = read_conversation(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c);
    // A record may also be an array whose elements are taken by position. The tenth element is the
    // active flag, and fields past the end of the array keep their defaults.
    auto positional = read_conversation(R"(["c","t",[],1,2,3,null,0,null,true])");
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_TRUE(positional->active);
}
