/*
 * Checks how a message, its conversation, the preferences, the clock and the minute of the day
 * decide whether a notification is due and for what reason. Small builders make a plain message
 * and a conversation of a given size, and a wrapper fixes the account and the time, so a case
 * changes only the inputs it is about. Keyword matching and the desktop text and sound are checked
 * as plain functions. The last test needs a client state in a temporary directory, because whether
 * a request is blocked depends on stored grants and contacts.
 */
#include "wexa-client/src/records/messaging/notify.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "state_fixture.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

namespace {

using wexa_client::ConversationInfo;
using wexa_client::Message;
using wexa_client::notify::Due;
using wexa_client::notify::keyword_hit;
using wexa_client::notify::notify_decision;
using wexa_client::workspace::ConvKind;
using wexa_client::workspace::NotifyLevel;
using wexa_client::workspace::PersonNotify;
using wexa_client::workspace::WorkspacePrefs;

constexpr std::string_view kMe = "me@h.org";
constexpr std::uint64_t kNow = 1'000'000;

Message text(std::string body = "hello") {
    Message m;
    m.id = "m1";
    m.from = "bob@h.org/phone";
    m.body = std::move(body);
    return m;
}

// The generated members include neither the sender nor kMe; the cases depend on kind and member
// count alone.
ConversationInfo conv(ConvKind kind, std::size_t members) {
    ConversationInfo c;
    c.id = "c";
    c.kind = kind;
    for (std::size_t i = 0; i < members; ++i) c.members.push_back("u" + std::to_string(i) + "@h.org");
    return c;
}

std::optional<Due> decide(const WorkspacePrefs& p, const ConversationInfo& c, const Message& m,
                          std::uint32_t minute = 600) {
    return notify_decision(p, c, m, kMe, kNow, minute);
}

TEST(NotifyDecision, GrantedRequestPassesEverySilencer) {
    WorkspacePrefs p;
    p.systems["bob@h.org"] = {1, "CI", true};
    p.default_direct = NotifyLevel::none;
    p.dnd = wexa_client::workspace::Dnd{0, 1439, {}};
    auto c = conv(ConvKind::direct, 2);
    c.prefs.mute_until = kNow + 1;
    auto m = text();
    m.request = wexa_client::workspace::TaskRequest{"deploy", "Deploy?", {}, std::nullopt, true};
    EXPECT_EQ(decide(p, c, m), (Due{"request", true}));
    // The grant is still in place here, so the blocked mark alone withholds the notification.
    m.request_blocked = "blocked";
    EXPECT_EQ(decide(p, c, m), std::nullopt);
}

TEST(NotifyDecision, DoNotDisturbWindowAcrossMidnight) {
    WorkspacePrefs p;
    // A start after the end wraps past midnight: 1320 to 420 is 22:00 to 07:00. Minute 1410
    // (23:30) and 419 fall inside, while 420 is already outside, because the end is exclusive.
    p.dnd = wexa_client::workspace::Dnd{1320, 420, {"carol@h.org"}};
    auto c = conv(ConvKind::direct, 2);
    EXPECT_EQ(decide(p, c, text(), 1410), std::nullopt);
    EXPECT_EQ(decide(p, c, text(), 419), std::nullopt);
    EXPECT_TRUE(decide(p, c, text(), 420));
    auto carol = text();
    carol.from = "carol@h.org/x";
    EXPECT_TRUE(decide(p, c, carol, 1410));
    // Equal start and end make an empty window, not a whole day, so minute 600 still notifies.
    p.dnd = wexa_client::workspace::Dnd{600, 600, {}};
    EXPECT_TRUE(decide(p, c, text(), 600));
}

TEST(NotifyDecision, MuteAndPersonSettings) {
    WorkspacePrefs p;
    auto c = conv(ConvKind::group, 4);
    // A mute ending exactly now is over; it holds only while mute_until is greater than the
    // current time.
    c.prefs.mute_until = kNow;
    EXPECT_TRUE(decide(p, c, text()));
    c.prefs.mute_until = kNow + 1;
    EXPECT_EQ(decide(p, c, text()), std::nullopt);
    p.people["bob@h.org"] = PersonNotify::always;
    EXPECT_EQ(decide(p, c, text()), (Due{"person", true}));
    // The conversation's own setting for a person wins over the workspace one, which still says
    // always.
    c.prefs.people["bob@h.org"] = PersonNotify::never;
    EXPECT_EQ(decide(p, c, text()), std::nullopt);
}

TEST(NotifyDecision, LevelsByKindAndSize) {
    WorkspacePrefs p;
    p.default_group = NotifyLevel::all;
    p.default_channel = NotifyLevel::none;
    EXPECT_EQ(decide(p, conv(ConvKind::direct, 2), text()), (Due{"message", true}));
    EXPECT_EQ(decide(p, conv(ConvKind::group, 3), text()), (Due{"message", false}));
    EXPECT_EQ(decide(p, conv(ConvKind::channel, 9), text()), std::nullopt);
    // The channel default is none, yet with 8 members the result is that of a group; at 9 the
    // channel default applies.
    EXPECT_EQ(decide(p, conv(ConvKind::channel, 8), text()), (Due{"message", false}));

    auto hidden = conv(ConvKind::group, 3);
    hidden.prefs.hidden = true;
    EXPECT_EQ(decide(p, hidden, text()), std::nullopt);
    auto mention = text();
    mention.mentions = {"*"};
    EXPECT_EQ(decide(p, hidden, mention), (Due{"mention", true}));
    p.keywords = {"hello"};
    EXPECT_EQ(decide(p, hidden, text()), (Due{"keyword", true}));

    auto mine = text();
    mine.mine = true;
    // The keyword hello is still set and matches this body, so own messages must be ruled out
    // before keywords count. The next case leaves mine alone and is recognised by the sender's
    // account, whatever the device.
    EXPECT_EQ(decide(p, conv(ConvKind::direct, 2), mine), std::nullopt);
    auto own_device = text();
    own_device.from = "me@h.org/desk";
    EXPECT_EQ(decide(p, conv(ConvKind::direct, 2), own_device), std::nullopt);
}

TEST(NotifyKeywords, WholeWordsOnly) {
    const std::vector<std::string> deploy{"Deploy"};
    for (auto body : {"deploy now", "the DEPLOY.", "(deploy)", "we deploy"})
        EXPECT_TRUE(keyword_hit(deploy, body)) << body;
    // Letters and the underscore on either side extend a word, so a keyword inside one is refused.
    for (auto body : {"deployment", "redeploy", "deploy_v2"}) EXPECT_FALSE(keyword_hit(deploy, body)) << body;
    EXPECT_FALSE(keyword_hit({"é"}, "café"));
    EXPECT_TRUE(keyword_hit({"é"}, "é!"));
    // Stored keywords are lower-cased by the full mapping; the body is compared the same way.
    EXPECT_TRUE(keyword_hit({"i\u0307stanbul"}, "\u0130stanbul calling"));
    EXPECT_FALSE(keyword_hit({"  "}, "  "));
    EXPECT_TRUE(keyword_hit({"on call"}, "who is on call?"));
    // In "abab ab" the hit at 0 is followed by a letter and the one at 2 is preceded by one; the
    // search must go on to reach 5.
    EXPECT_TRUE(keyword_hit({"ab"}, "abab ab"));  // a later occurrence after a refused one
    EXPECT_FALSE(keyword_hit({}, "anything"));
}

TEST(NotifyDesktop, BodyAndSound) {
    using wexa_client::notify::desktop_body;
    using wexa_client::notify::desktop_sound;
    EXPECT_EQ(desktop_body("request"), "Task request");
    EXPECT_EQ(desktop_body("mention"), "Mention");
    EXPECT_EQ(desktop_body("keyword"), "Mention");
    EXPECT_EQ(desktop_body("person"), "New message");
    EXPECT_EQ(desktop_body("message"), "New message");
    EXPECT_EQ(desktop_sound(true), "message-new-instant");
    EXPECT_EQ(desktop_sound(false), std::nullopt);
}

TEST(NotifyDecorate, FollowsTheCurrentGrant) {
    // Declared before the client state so that it is destroyed after it.
    wexa_client::testing::TempDir dir;
    auto inner = wexa_client::testing::make_inner(dir.path);
    auto m = text();
    m.request = wexa_client::workspace::TaskRequest{"deploy", "Deploy?", {}, std::nullopt, true};
    inner.decorate(m);
    // Neither grant nor contact exists yet, and the reason given is the missing grant, so that is
    // reported ahead of verification.
    EXPECT_EQ(m.request_blocked, "bob@h.org is not an allowed system");
    inner.ws.prefs.systems["bob@h.org"] = {1, "CI", true};
    inner.contacts["bob@h.org"] = wexa_client::Contact{"bob@h.org", {}, true};
    // Decorating the same message again must clear the earlier reason, not just add one; the mark
    // follows the grant and contact as they are now.
    inner.decorate(m);
    EXPECT_EQ(m.request_blocked, std::nullopt);
    inner.contacts["bob@h.org"].verified = false;
    inner.decorate(m);
    EXPECT_EQ(m.request_blocked,
              "bob@h.org is not verified on this device: compare safety numbers to answer");
}

}  // namespace
