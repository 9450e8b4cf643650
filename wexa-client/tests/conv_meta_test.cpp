// Conversation metadata: last writer wins per field, cleaning of received values, history lines,
// policing by a governing team log, payloads of local changes and announcements, and the periodic
// re-announcement.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "wexa-client/src/records/conversations/meta.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/tests/conv_test_util.hpp"
#include "wexa-client/tests/team_log_fixture.hpp"
#include "wexa-proto/src/identity.hpp"

namespace wexa_client {
namespace {

using testing::add_record;
using testing::conv_state;
using testing::ConvDir;
using workspace::ConvKind;
using workspace::MetaChange;

constexpr std::string_view kMe = "alice@x.test/laptop";
const std::string kConv = "c0ffee";
// Has the shape the receiver accepts as a team id, where "XYZ" is dropped. It also serves as the
// id of the team's own conversation, so that record and the stored log share one key.
const std::string kTeam = "0123456789abcdef0123456789abcdef";

// The title is filled even when `set` does not name it, and only the names in `set` decide which
// fields count as changed. An empty `set` has a meaning of its own, tested in the field table
// below.
payload::Meta meta(std::string title, std::uint64_t ts, std::vector<std::string> set) {
    payload::Meta m;
    m.title = std::move(title);
    m.ts = ts;
    m.set = std::move(set);
    return m;
}

// Returns the history lines in stored order and skips ordinary messages, so the one from
// add_real_message never shows up in an expected list. It uses find rather than operator[] so that
// asking about an unknown id does not create an empty message list.
std::vector<std::string> system_lines(const Inner& in, const std::string& id) {
    std::vector<std::string> out;
    if (auto it = in.messages.find(id); it != in.messages.end())
        for (const auto& m : it->second)
            if (m.system) out.push_back(*m.system);
    return out;
}

// Tests that expect a line for the very first change call this before it, because metadata
// arriving in a conversation with no real message and no stamped field is applied silently.
void add_real_message(Inner& in, const std::string& id) {
    Message m;
    m.id = "m1";
    m.body = "hi";
    in.messages[id].push_back(m);
}

// The members depend on their order: the clock is frozen before the state is built, and the
// directory exists before its path is handed over. Tests that loop over cases build a fresh state
// for each case instead of sharing `in`.
class Meta : public ::testing::Test {
  protected:
    testing::FrozenClock clock;
    ConvDir dir;
    std::unique_ptr<Inner> in = conv_state(std::string(kMe), dir.path);
};

// Two receivers may see the same pair of changes in opposite order and must still agree. With
// equal stamps the greater value decides: "Beta" replaces "Alpha" when it comes second and holds
// against it when it comes first.
TEST_F(Meta, EqualStampsConvergeOnTheGreaterValueWhateverTheOrder) {
    const std::uint64_t t = clock.now() - 1000;
    for (bool alpha_first : {true, false}) {
        auto st = conv_state(std::string(kMe), dir.path);
        add_record(*st, kConv, {"alice@x.test", "bob@x.test", "carol@x.test"});
        auto a = meta("Alpha", t, {"title"});
        auto b = meta("Beta", t, {"title"});
        st->on_meta(kConv, "bob@x.test/pc", "bob@x.test", alpha_first ? a : b);
        st->on_meta(kConv, "carol@x.test/pc", "carol@x.test", alpha_first ? b : a);
        EXPECT_EQ(st->conversations[kConv].title, "Beta") << alpha_first;
        // Settling a tie must leave the stamp at t. If it moved, the outcome of later comparisons
        // would depend on the order in which the changes arrived.
        EXPECT_EQ(st->conversations[kConv].meta_ts["title"], t);
    }
}

TEST_F(Meta, OlderFieldChangesNothingWhileNewerFieldsApply) {
    auto& c = add_record(*in, kConv, {"alice@x.test", "bob@x.test"});
    add_real_message(*in, kConv);
    const std::uint64_t t = clock.now() - 1000;
    // One millisecond later than the change that arrives, so its title loses. The topic has no
    // stamp yet and therefore takes the value from the same payload.
    c.meta_ts["title"] = t;
    auto m = meta("Stale", t - 1, {"title", "topic"});
    m.topic = "news";
    in->on_meta(kConv, "bob@x.test/pc", "bob@x.test", m);
    EXPECT_EQ(in->conversations[kConv].title, "Old");
    EXPECT_EQ(in->conversations[kConv].meta_ts["title"], t);
    EXPECT_EQ(in->conversations[kConv].topic, "news");
    // Only the field that was applied gets a line; the stale title leaves no trace in the history.
    EXPECT_EQ(system_lines(*in, kConv), std::vector<std::string>{"bob@x.test set the topic: news"});
}

// Each row checks the stored value, and several also check the stamp. An ignored value must not be
// stamped, because the stamp would then beat a valid change with an earlier time.
TEST_F(Meta, ReceivedValuesAreCheckedFieldByField) {
    const std::uint64_t now = clock.now();
    struct Row {
        std::string name;
        payload::Meta m;
        std::vector<std::string> members;
        std::function<void(const ConversationInfo&)> check;
    };
    // Takes the payload by value, edits that copy and returns it, so a row can be written as one
    // expression inside the const table.
    auto with = [](payload::Meta m, auto f) {
        f(m);
        return m;
    };
    // In the tab row the bytes c2 85 are the UTF-8 form of the control character U+0085, which is
    // dropped along with the tab. The literal is split before the "c" because a hex escape would
    // otherwise take it in as another digit.
    const std::vector<Row> rows = {
        {"a stamp in the future takes the receiver's now",
         meta("New", now + 60'000, {"title"}),
         {},
         [&](const ConversationInfo& c) {
             EXPECT_EQ(c.title, "New");
             // The sender's stamp lies 60'000 ms ahead. Stored as it came, it would beat every
             // ordinary change made during the next minute.
             EXPECT_EQ(c.meta_ts.at("title"), now);
         }},
        {"no ts is now",
         with(meta("New", 0, {"title"}), [](auto& m) { m.ts.reset(); }),
         {},
         [&](const ConversationInfo& c) { EXPECT_EQ(c.meta_ts.at("title"), now); }},
        {"85 characters keep 80",
         meta(std::string(85, 'x'), now, {"title"}),
         {},
         [](const ConversationInfo& c) { EXPECT_EQ(c.title, std::string(80, 'x')); }},
        {"a tab is dropped, the rest kept",
         meta("a\tb\xc2\x85"
              "c",
              now, {"title"}),
         {},
         [](const ConversationInfo& c) { EXPECT_EQ(c.title, "abc"); }},
        {"a title of blanks is ignored",
         meta("   ", now, {"title"}),
         {},
         [](const ConversationInfo& c) {
             // A title that is too long is cut, but one with nothing left after cleaning is
             // refused, and the field stays open for any later change.
             EXPECT_EQ(c.title, "Old");
             EXPECT_FALSE(c.meta_ts.contains("title"));
         }},
        {"a topic of 251 characters is ignored",
         with(meta("Old", now, {"topic"}), [](auto& m) { m.topic = std::string(251, 't'); }),
         {},
         [](const ConversationInfo& c) {
             // Unlike a long title, a long topic is not shortened: one character over the limit of
             // 250 drops the whole value.
             EXPECT_EQ(c.topic, "");
             EXPECT_FALSE(c.meta_ts.contains("topic"));
         }},
        {"a topic with a newline is ignored, the archived flag still applies",
         with(meta("Old", now, {"topic", "archived"}),
              [](auto& m) {
                  m.topic = "a\nb";
                  m.archived = true;
              }),
         {},
         [](const ConversationInfo& c) {
             EXPECT_EQ(c.topic, "");
             EXPECT_TRUE(c.archived);
         }},
        {"an empty set takes title, kind, topic and archived, never team or public",
         with(meta("T", now, {}),
              [&](auto& m) {
                  // All six fields are filled, the title by meta(), so the check can tell the four
                  // that an empty `set` stands for from those that were merely sent along.
                  m.kind = ConvKind::channel;
                  m.topic = "tp";
                  m.archived = true;
                  m.team = kTeam;
                  m.public_ = true;
              }),
         {},
         [](const ConversationInfo& c) {
             EXPECT_EQ(c.title, "T");
             EXPECT_EQ(c.kind, ConvKind::channel);
             EXPECT_EQ(c.topic, "tp");
             EXPECT_TRUE(c.archived);
             EXPECT_FALSE(c.team);
             EXPECT_FALSE(c.public_);
             EXPECT_FALSE(c.meta_ts.contains("team"));
         }},
        {"a named team and public apply",
         with(meta("Old", now, {"team", "public"}),
              [&](auto& m) {
                  m.team = kTeam;
                  m.public_ = true;
              }),
         {},
         [](const ConversationInfo& c) {
             EXPECT_EQ(c.team, kTeam);
             EXPECT_TRUE(c.public_);
         }},
        {"a team id that is not one is ignored",
         with(meta("Old", now, {"team"}), [](auto& m) { m.team = "XYZ"; }),
         {},
         [](const ConversationInfo& c) { EXPECT_FALSE(c.team); }},
        {"direct is ignored for more than two members",
         with(meta("Old", now, {"kind"}), [](auto& m) { m.kind = ConvKind::direct; }),
         {"a@x.test", "b@x.test", "c@x.test"},
         [](const ConversationInfo& c) {
             // The record starts as a group, the default kind of add_record, and keeps it because
             // three members cannot form a direct conversation.
             EXPECT_EQ(c.kind, ConvKind::group);
             EXPECT_FALSE(c.meta_ts.contains("kind"));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto st = conv_state(std::string(kMe), dir.path);
        // An empty member list in a row stands for the usual pair. Only the row about direct
        // conversations needs three members to trigger its refusal.
        add_record(
            *st, kConv,
            row.members.empty() ? std::vector<std::string>{"alice@x.test", "bob@x.test"} : row.members);
        st->on_meta(kConv, "bob@x.test/pc", "bob@x.test", row.m);
        row.check(st->conversations[kConv]);
    }
}

// Every row starts from a payload that sets the title to "Old", the title the record already has.
// Rows about the title only replace the text, while rows about other fields must also replace
// `set`. Each state is new, so a row sees exactly the lines its own change wrote.
TEST_F(Meta, HistoryLines) {
    const std::uint64_t now = clock.now();
    struct Row {
        std::string name;
        ConvKind kind;
        bool archived_before;
        std::string from;
        std::function<void(payload::Meta&)> edit;
        std::vector<std::string> lines;
    };
    const std::vector<Row> rows = {
        {"channel rename",
         ConvKind::channel,
         false,
         "bob@x.test/pc",
         [](auto& m) { m.title = "news"; },
         {"bob@x.test renamed the channel to #news"}},
        {"workspace rename",
         ConvKind::team,
         false,
         "bob@x.test/pc",
         [](auto& m) { m.title = "Acme"; },
         {"bob@x.test renamed the workspace to Acme"}},
        {"rename and kind change choose the target by the kind before",
         ConvKind::group,
         false,
         "bob@x.test/pc",
         [](auto& m) {
             // The record is still a group when the line is worded, so it says "conversation" and
             // has no # before the name, although the same payload turns it into a channel. The
             // change of kind adds no line of its own.
             m.title = "news";
             m.kind = ConvKind::channel;
             m.set = {"title", "kind"};
         },
         {"bob@x.test renamed the conversation to news"}},
        {"another own device",
         ConvKind::group,
         false,
         "alice@x.test/laptop2",
         [](auto& m) { m.title = "New"; },
         {"You (on laptop2) renamed the conversation to New"}},
        {"topic set",
         ConvKind::group,
         false,
         "bob@x.test/pc",
         [](auto& m) {
             m.topic = "hello";
             m.set = {"topic"};
         },
         {"bob@x.test set the topic: hello"}},
        {"channel archived",
         ConvKind::channel,
         false,
         "bob@x.test/pc",
         [](auto& m) {
             m.archived = true;
             m.set = {"archived"};
         },
         {"bob@x.test archived the channel"}},
        {"team group unarchived",
         ConvKind::team,
         true,
         "bob@x.test/pc",
         [](auto& m) {
             // The wording differs by action: renaming a record of this kind speaks of the
             // workspace, archiving or unarchiving it of the conversation.
             m.archived = false;
             m.set = {"archived"};
         },
         {"bob@x.test unarchived the conversation"}},
        {"repeating the current value writes nothing",
         ConvKind::group,
         false,
         "bob@x.test/pc",
         [](auto& m) { m.title = "Old"; },
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto st = conv_state(std::string(kMe), dir.path);
        auto& c = add_record(*st, kConv, {"alice@x.test", "bob@x.test"}, row.kind);
        // A line is written only when the value really changes, so the unarchive row has to start
        // from an archived record.
        c.archived = row.archived_before;
        add_real_message(*st, kConv);
        auto m = meta("Old", now, {"title"});
        row.edit(m);
        // on_meta takes the sending device and its account separately. The result of account_of is
        // dereferenced unchecked, so every row's sender must be a full account/device address.
        st->on_meta(kConv, row.from, *wexa_proto::account_of(row.from), m);
        EXPECT_EQ(system_lines(*st, kConv), row.lines);
    }
    // Clearing a topic that was set.
    auto st = conv_state(std::string(kMe), dir.path);
    auto& c = add_record(*st, kConv, {"alice@x.test", "bob@x.test"});
    c.topic = "x";
    // Five milliseconds before the incoming stamp, so the clearing counts as the newer change.
    c.meta_ts["topic"] = now - 5;
    auto m = meta("Old", now, {"topic"});
    // An empty topic that is named in `set` is a real value and clears the old one; it is not the
    // same as a topic left out.
    m.topic = "";
    st->on_meta(kConv, "bob@x.test/pc", "bob@x.test", m);
    EXPECT_EQ(system_lines(*st, kConv), std::vector<std::string>{"bob@x.test cleared the topic"});
}

TEST_F(Meta, FirstMetadataWithoutRealMessagesWritesNoLine) {
    add_record(*in, kConv, {"alice@x.test", "bob@x.test"});
    auto m = meta("Plans", clock.now(), {"title"});
    auto events = in->on_meta(kConv, "bob@x.test/pc", "bob@x.test", m);
    EXPECT_EQ(in->conversations[kConv].title, "Plans");
    EXPECT_TRUE(system_lines(*in, kConv).empty());
    // The settings event is missing here because no line was written; it comes with the line in
    // the second change.
    EXPECT_EQ(events, std::vector<UiEvent>{UiEvent{UiEvent::Conversation{kConv}}});
    // Once a field is stamped, the next change has a line, and one settings event follows.
    m = meta("Later", clock.now() + 0, {"title"});
    clock.clock.advance_ms(1);
    // The payload was built before the clock moved, so its stamp has to be read again. With the
    // first stamp the tie would go to the greater value, and "Plans" would win over "Later".
    m.ts = clock.now();
    events = in->on_meta(kConv, "bob@x.test/pc", "bob@x.test", m);
    EXPECT_EQ(events, (std::vector<UiEvent>{UiEvent{UiEvent::Conversation{kConv}},
                                            UiEvent{UiEvent::Settings{kConv}}}));
    EXPECT_EQ(system_lines(*in, kConv).size(), 1u);
    // Receiving metadata changes the state in memory and writes nothing to disk, unlike a local
    // change through change_meta.
    EXPECT_FALSE(dir.saved());
    // A conversation this device does not know: only the conversation event.
    events = in->on_meta("abcd", "bob@x.test/pc", "bob@x.test", m);
    EXPECT_EQ(events, std::vector<UiEvent>{UiEvent{UiEvent::Conversation{"abcd"}}});
}

// The log gives bob no role, so he is a plain member. His rename is first applied and recorded
// like any other, then the check against the log puts the old title back, which is why the history
// holds both the rename and the complaint.
TEST_F(Meta, GovernedTeamGroupRenameByMemberIsRefusedAndRestored) {
    auto& c = add_record(*in, kTeam, {"alice@x.test", "bob@x.test"}, ConvKind::team);
    c.title = "Acme";
    add_real_message(*in, kTeam);
    team_log::LogState log;
    // The log is the authority for the workspace name: this is the title the conversation must
    // show after either rename.
    log.name = "Acme";
    testing::store_log(*in, kTeam, log);
    auto m = meta("Hacked", clock.now(), {"title"});
    auto events = in->on_meta(kTeam, "bob@x.test/pc", "bob@x.test", m);
    EXPECT_EQ(in->conversations[kTeam].title, "Acme");
    EXPECT_EQ(system_lines(*in, kTeam),
              (std::vector<std::string>{
                  "bob@x.test renamed the workspace to Hacked",
                  "bob@x.test tried an unauthorised change: renaming the workspace (admins only)"}));
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], UiEvent{UiEvent::Conversation{kTeam}});
    EXPECT_EQ(events[1], UiEvent{UiEvent::Settings{kTeam}});
    // The alert comes after the two events of the change itself, since the change is judged only
    // once it has been applied.
    EXPECT_TRUE(std::holds_alternative<UiEvent::Alert>(events[2].value));

    // The same rename from another device of this account is not reported.
    clock.clock.advance_ms(5);
    m = meta("Mine", clock.now(), {"title"});
    events = in->on_meta(kTeam, "alice@x.test/phone", "alice@x.test", m);
    EXPECT_EQ(events.size(), 2u);
    // Two lines from bob's attempt plus one for this rename. The title is still restored, but
    // there is no complaint line and no alert when the change comes from the user's own account.
    EXPECT_EQ(system_lines(*in, kTeam).size(), 3u);
    EXPECT_EQ(in->conversations[kTeam].title, "Acme");
}

TEST_F(Meta, GovernedChannelFlagsNeedAChannelAdmin) {
    auto& c = add_record(*in, kConv, {"alice@x.test", "bob@x.test"}, ConvKind::channel);
    // This ties the channel to the team's log, where its rules are stored under the conversation
    // id. Bob is neither the creator nor an admin in those rules, so both flags are closed to him.
    c.team = kTeam;
    team_log::LogState log;
    team_log::ChannelRules rules;
    rules.public_ = false;
    rules.creator = "alice@x.test";
    log.channels[kConv] = rules;
    testing::store_log(*in, kTeam, log);
    for (auto field : {"public", "archived"}) {
        SCOPED_TRACE(field);
        clock.clock.advance_ms(5);
        auto m = meta("Old", clock.now(), {field});
        if (std::string_view(field) == "public")
            m.public_ = true;
        else
            m.archived = true;
        auto events = in->on_meta(kConv, "bob@x.test/pc", "bob@x.test", m);
        // Both flags are checked in each round, so a flag that was not restored in the first round
        // would also show up in the second.
        EXPECT_FALSE(in->conversations[kConv].public_);
        EXPECT_FALSE(in->conversations[kConv].archived);
        ASSERT_FALSE(events.empty());
        // Counted from the back, so the number of events ahead of the alert does not matter. The
        // lookup by type yields null for another kind of event, which the next assertion reports.
        auto* alert = std::get_if<UiEvent::Alert>(&events[events.size() - 2].value);
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->detail,
                  "bob@x.test tried an unauthorised change: archiving or converting a channel (channel or "
                  "workspace admins only)");
    }
    // A workspace admin passes.
    in->teams.log.logs[kTeam].state.roles["bob@x.test"] = team_log::TeamRole::admin;
    clock.clock.advance_ms(5);
    auto m = meta("Old", clock.now(), {"public"});
    m.public_ = true;
    auto events = in->on_meta(kConv, "bob@x.test/pc", "bob@x.test", m);
    // A refused change would add an alert, so a single event means that the log let this one
    // through.
    EXPECT_EQ(events.size(), 1u);
}

// One stamp covers the whole payload, so it must beat the stored stamp of each field it carries:
// the later of the current time and the largest of those stamps plus one. Otherwise receivers
// would take some of the fields and refuse others.
TEST(MetaPayload, LocalChangeIsStampedPastEveryCarriedField) {
    ConversationInfo c;
    c.title = "Now";
    c.meta_ts = {{"title", 5'000}, {"topic", 9'000}, {"public", 1'000'000}};
    MetaChange ch;
    ch.public_ = true;
    ch.archived = true;
    ch.kind = ConvKind::channel;
    ch.title = "T";
    auto m = workspace::change_payload(c, ch, 4'000);
    // The names come in a fixed order, not in the order in which the change was filled in above.
    EXPECT_EQ(m.set, (std::vector<std::string>{"title", "kind", "archived", "public"}));
    // Of the carried fields, title has 5'000 and public 1'000'000, while kind and archived have
    // none. The largest plus one is 1'000'001, well past the given time of 4'000.
    EXPECT_EQ(m.ts, 1'000'001u);
    EXPECT_EQ(m.title, "T");
    EXPECT_FALSE(m.topic);

    m = workspace::change_payload(c, MetaChange{.topic = "x"}, 4'000);
    EXPECT_EQ(m.set, std::vector<std::string>{"topic"});
    // Only the topic's stamp counts, so 9'000 plus one wins over 4'000. The much larger stamp of
    // public is ignored because that field is not carried.
    EXPECT_EQ(m.ts, 9'001u);
    EXPECT_EQ(m.title, "Now");  // always carried
    // Archived was never stamped, so there is nothing to get past and the given time is used
    // unchanged.
    EXPECT_EQ(workspace::change_payload(c, MetaChange{.archived = false}, 20'000).ts, 20'000u);
}

// An announcement repeats existing values under a single stamp. Taking the smallest keeps it from
// passing off an old value as newer than it is and overwriting a later change that another device
// already holds.
TEST(MetaPayload, AnnouncementUsesTheSmallestStamp) {
    ConversationInfo c;
    c.title = "T";
    // A title alone is not enough: without any stamped field there is nothing to announce.
    EXPECT_FALSE(workspace::announce_payload(c));
    c.meta_ts = {{"topic", 50}, {"title", 0}, {"team", 70}, {"pin:m1", 1}};
    c.topic = "tp";
    auto m = workspace::announce_payload(c);
    ASSERT_TRUE(m);
    // Only stamped settings are named. Kind has no stamp and is left out, and the pin entry shares
    // the stamp map but is not a setting.
    EXPECT_EQ(m->set, (std::vector<std::string>{"title", "topic", "team"}));
    // The smallest stamp among title, topic and team is 0, yet the payload carries 1.
    EXPECT_EQ(m->ts, 1u);
    EXPECT_EQ(m->topic, "tp");
    // The team is stamped but has no value, so it goes out as an empty string. A receiver can thus
    // tell "no team" from a field that was not sent.
    EXPECT_EQ(m->team, "");
    EXPECT_FALSE(m->kind);
}

TEST_F(Meta, LocalChangeWhoseSendFailsChangesNothing) {
    // Bob's device is in the group, so there is a recipient and the send can fail. The record
    // added next must use the id returned here, since group and record belong together.
    const std::string id = testing::local_group(*in, {"bob@x.test/pc"});
    add_record(*in, id, {"alice@x.test", "bob@x.test"});
    auto r = in->change_meta(id, MetaChange{.title = "New"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(in->conversations[id].title, "Old");
    // The change is applied only after a successful send. A stamp left behind by a failed one
    // would let this device refuse other changes in favour of a value nobody else received.
    EXPECT_TRUE(in->conversations[id].meta_ts.empty());
    EXPECT_EQ(in->change_meta("abc", MetaChange{.title = "x"}).error().to_string(), "not found");
    // Membership is checked before sending, so the error names the real reason instead of a failed
    // send.
    in->conversations[id].active = false;
    EXPECT_EQ(in->change_meta(id, MetaChange{.title = "x"}).error().to_string(),
              "you are no longer in this conversation");
}

TEST_F(Meta, LocalChangeAppliesWithTheActorYou) {
    // With no other device in the group the send has nobody to reach and succeeds, which lets the
    // test see the change applied.
    const std::string id = testing::local_group(*in, {});
    add_record(*in, id, {"alice@x.test"});
    add_real_message(*in, id);
    ASSERT_TRUE(in->change_meta(id, MetaChange{.title = "New"}).ok());
    EXPECT_EQ(in->conversations[id].title, "New");
    EXPECT_EQ(in->conversations[id].meta_ts["title"], clock.now());
    // The device that made the change is plain "You"; a device name is added only for the
    // account's other devices.
    EXPECT_EQ(system_lines(*in, id), std::vector<std::string>{"You renamed the conversation to New"});
    EXPECT_TRUE(dir.saved());
}

// Among a group's devices the one that sorts first makes the announcement. The addresses are
// chosen for that order: aaron before alice before bob. An entry in meta_announced marks a
// conversation as done until its settings change.
TEST_F(Meta, PeriodicStepOnlyTheFirstDeviceSpeaks) {
    testing::LogLines logs("wexa_client::workspace");
    // Alone in the group: this device is first, the announcement goes to nobody and succeeds.
    const std::string alone = testing::local_group(*in, {});
    add_record(*in, alone, {"alice@x.test"}).meta_ts["title"] = 10;
    // Another device sorts first: the digest is stored without sending.
    const std::string second = testing::local_group(*in, {"aaron@x.test/pad"});
    add_record(*in, second, {"aaron@x.test", "alice@x.test"}).meta_ts["kind"] = 10;
    // This device sorts first, but nobody answers: warned and retried.
    const std::string first = testing::local_group(*in, {"bob@x.test/pc"});
    add_record(*in, first, {"alice@x.test", "bob@x.test"}).meta_ts["public"] = 10;
    // Without any of the six stamps a conversation is never a candidate.
    const std::string unstamped = testing::local_group(*in, {});
    // The six are title, kind, topic, archived, team and public. A pin is stamped in the same map
    // but does not count.
    add_record(*in, unstamped, {"alice@x.test"}).meta_ts["pin:m1"] = 10;

    EXPECT_TRUE(in->ws_step().empty());
    EXPECT_TRUE(in->ws.meta_announced.contains(alone));
    EXPECT_TRUE(in->ws.meta_announced.contains(second));
    // No digest is kept after a failed send, and this gap is what makes the next step try again.
    EXPECT_FALSE(in->ws.meta_announced.contains(first));
    EXPECT_FALSE(in->ws.meta_announced.contains(unstamped));
    EXPECT_EQ(logs.count("settings announce: "), 1u);
    EXPECT_TRUE(dir.saved());
    in->ws_step();
    // The second step retries only the failed conversation, so the count rises by exactly one.
    EXPECT_EQ(logs.count("settings announce: "), 2u);
    EXPECT_EQ(logs.count("workspace: save: "), 0u);
}

TEST(MetaStep, SaveFailureIsLogged) {
    testing::LogLines logs("wexa_client::workspace");
    // The directory does not exist, so any attempt to save fails and leaves a log line. Aaron's
    // device sorts first in the group, so the step reaches the save without having to send.
    auto in = conv_state(std::string(kMe), "/nonexistent/wexa");
    const std::string id = testing::local_group(*in, {"aaron@x.test/pad"});
    add_record(*in, id, {"aaron@x.test", "alice@x.test"}).meta_ts["title"] = 10;
    in->ws_step();
    EXPECT_TRUE(in->ws.meta_announced.contains(id));
    EXPECT_EQ(logs.count("workspace: save: "), 1u);
    // Nothing changed: no save, no line.
    in->ws_step();
    // A second attempt would fail and be logged as well, so the unchanged count shows that the
    // step saves only when a digest changed. The entry stays in memory although it never reached
    // the disk.
    EXPECT_EQ(logs.count("workspace: save: "), 1u);
}

}  // namespace
}  // namespace wexa_client
