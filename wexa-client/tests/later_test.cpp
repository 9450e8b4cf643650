/*
 * Checks how reminders and scheduled messages are written and read, merged between a user's own
 * devices, limited, cancelled, acted on when due, and pruned. The records live in two maps by id
 * in inner.teams.later; tests either go through the calls a user makes or put records there
 * directly. Copies from another device come in as a later::Item through on_later_sync(), and
 * later_step() does whatever the manual clock says is due and returns the events for the screen.
 * The conversations here are bare entries with no encryption group behind them, so a send that
 * gets that far fails, which the outcome tests rely on.
 */
#include <gtest/gtest.h>

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-client/src/records/later/records.hpp"
#include "wexa-client/src/records/team/state.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/state/journal.hpp"
#include "wexa-client/tests/conv_test_util.hpp"
#include "wexa-client/tests/save_watch.hpp"
#include "wexa-client/tests/state_fixture.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {
namespace {

namespace json = wexa_base::json;
using later::Reminder;
using later::Scheduled;
using testing::make_inner;
using testing::TempDir;

// Milliseconds. The clock starts here and stands still until a test moves it, so expected times
// can be written as exact sums.
constexpr std::uint64_t kNow = 1'790'000'000'000ULL;
// The device that inner runs as: what it schedules or cancels is marked with this id.
constexpr std::string_view kMe = "alice@example.org/laptop";
// A second device of the same account. As text it sorts after kMe, laptop before phone, and that
// order settles changes made at the same time.
constexpr std::string_view kOther = "alice@example.org/phone";

// The default updated of 1 makes the record older than nearly any other copy, so a test that needs
// a newer one has to say so.
Reminder reminder(std::string id, std::uint64_t at, std::uint64_t updated = 1) {
    return Reminder{.id = std::move(id), .conversation = "c1", .message = "m1", .at = at, .updated = updated};
}

// The text has outer spaces on purpose: they must survive writing, reading and sync. The device is
// the one meant to send the message, this one unless a test names another.
Scheduled scheduled(std::string id, std::uint64_t at, std::string device = std::string(kMe),
                    std::uint64_t updated = 1) {
    return Scheduled{.id = std::move(id),
                     .conversation = "c1",
                     .text = " hi ",
                     .at = at,
                     .device = std::move(device),
                     .updated = updated};
}

// Wraps the record the way it travels between own devices, which adds the kind that tells a
// reminder from a scheduled message.
json::Value item(const Reminder& r) {
    return later::Item{r}.to_value();
}
json::Value item(const Scheduled& s) {
    return later::Item{s}.to_value();
}

class LaterTest : public ::testing::Test {
  protected:
    // The body runs after the members are built, so inner is made before the runtime changes to
    // this clock. The destructor body runs before the members go, so the runtime drops its pointer
    // while the clock still exists.
    LaterTest() { wexa_base::rt::set_clock(&clock); }
    ~LaterTest() override { wexa_base::rt::set_clock(nullptr); }

    // Adds the conversation's entry and one stored message, m1, but no encryption group. That is
    // enough for the checks made before a send, while a real send from here ends in "no such
    // conversation".
    void add_conversation(std::string id, bool active = true) {
        ConversationInfo c;
        c.id = id;
        c.active = active;
        c.members = {std::string(kMe), "bob@example.org/phone"};
        inner.conversations[id] = c;
        // The id that reminder() points at and that the thread and reminder checks look up.
        Message m;
        m.id = "m1";
        m.from = "bob@example.org/phone";
        m.body = "hello";
        m.ts = 5;
        inner.messages[id].push_back(m);
    }
    // Reduces events to their kinds in order, so a test can compare a whole step's outcome at
    // once.
    std::vector<std::string> kinds(const std::vector<UiEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) {
            auto v = json::to_value(e);
            out.push_back(v.find("kind")->as_string());
        }
        return out;
    }

    wexa_base::rt::ManualClock clock{kNow};
    // Must stay above inner, which is built from its path and has to be destroyed before the
    // directory.
    TempDir dir;
    Inner inner = make_inner(dir.path);
};

TEST(LaterRecords, WrittenKeysAndDefaults) {
    // Stored records keep a fixed key order and write their defaults too, with null for an absent
    // thread or error. The maker is the exception: unknown here, it has no key at all.
    EXPECT_EQ(
        json::write(reminder("r1", 5, 7)),
        R"({"id":"r1","conversation":"c1","message":"m1","at":5,"note":"","done":false,"cancelled":false,"updated":7})");
    EXPECT_EQ(
        json::write(scheduled("s1", 5)),
        R"({"id":"s1","conversation":"c1","text":" hi ","thread":null,"at":5,"device":"alice@example.org/laptop","sent":false,"cancelled":false,"error":null,"updated":1})");

    // The unknown key zz is skipped, and the absent note, done and cancelled take their defaults,
    // so records with fewer or more keys still read.
    auto r = json::read<Reminder>(R"({"id":"r","conversation":"c","message":"m","at":1,"updated":2,"zz":1})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->note, "");
    EXPECT_FALSE(r->done);
    EXPECT_FALSE(r->cancelled);
    auto s =
        json::read<Scheduled>(R"({"id":"s","conversation":"c","text":"t","at":1,"device":"d","updated":2})");
    ASSERT_TRUE(s.ok());
    EXPECT_FALSE(s->thread || s->error || s->sent || s->cancelled);

    // updated has no default, since merging depends on it, and a time written as text is refused
    // rather than converted.
    for (const char* bad : {R"({"id":"r","conversation":"c","message":"m","at":1})",
                            R"({"id":"r","conversation":"c","message":"m","at":"1","updated":2})"})
        EXPECT_FALSE(json::read<Reminder>(bad).ok()) << bad;
    // Without a device nobody would know who has to send the message, so that key is required as
    // well.
    EXPECT_FALSE(
        json::read<Scheduled>(R"({"id":"s","conversation":"c","text":"t","at":1,"updated":2})").ok());

    // The maker of the last change is written last, and only when known; a reader that does not
    // know the key skips it.
    auto made = scheduled("s1", 5);
    made.by = kOther;
    const std::string written = json::write(made);
    EXPECT_TRUE(written.ends_with(R"("updated":1,"by":"alice@example.org/phone"})")) << written;
    EXPECT_EQ(json::read<Scheduled>(written).value(), made);
}

// One stored entry that does not read is left out with one warning; the rest of its map stays, so the
// next save loses only that entry. The state, its journal records and the bookmarks read alike.
TEST(LaterRecords, AnUnreadableStoredEntryIsLeftOutWithOneWarning) {
    const std::string good_r = R"({"id":"a","conversation":"c","message":"m","at":1,"updated":1})";
    const std::string good_s = R"({"id":"s","conversation":"c","text":"t","at":1,"device":"d","updated":2})";
    // Each map holds one good entry and one bad one: b lacks its other keys, and t has a time that
    // is no number.
    const std::string later = R"({"reminders":{"a":)" + good_r + R"(,"b":{"id":"b"}},"scheduled":{"s":)" +
                              good_s + R"(,"t":{"id":"t","at":"soon"}}})";
    // Collects the lines of one log target. It must exist before the first read, or the warnings
    // counted below would be missed.
    testing::LogLines later_log("wexa_client::later");
    testing::LogLines find_log("wexa_client::findings");
    auto check = [&](const later::LaterState& st) {
        EXPECT_EQ(st.reminders.size(), 1u);
        EXPECT_TRUE(st.reminders.contains("a"));
        EXPECT_EQ(st.scheduled.size(), 1u);
        EXPECT_TRUE(st.scheduled.contains("s"));
    };

    auto state = json::read<later::LaterState>(later);
    ASSERT_TRUE(state.ok());
    check(*state);
    // Inside the whole teams section, as the saved state holds it.
    auto teams = json::read<team::TeamState>(R"({"later":)" + later + "}");
    ASSERT_TRUE(teams.ok());
    check(teams->later);
    // A journal record's changes.
    auto ops =
        json::read<journal::LaterOps>(R"({"reminders":{"a":)" + good_r + R"(,"b":5},"scheduled":{"s":)" +
                                      good_s + R"(,"t":[]},"reminders_gone":[],"scheduled_gone":[]})");
    ASSERT_TRUE(ops.ok()) << ops.error();
    EXPECT_EQ(ops->reminders.size(), 1u);
    EXPECT_EQ(ops->scheduled.size(), 1u);
    // Three reads have met a bad b and a bad t by now: the state alone, the teams section and the
    // journal record. One warning each makes 3.
    EXPECT_EQ(later_log.count("reminder \"b\" left out: "), 3u);
    EXPECT_EQ(later_log.count("scheduled message \"t\" left out: "), 3u);

    // k2 lacks its title and time. Its neighbour k1 and the other conversation's k3 must both
    // stay.
    auto find = json::read<findings::FindState>(
        R"({"bookmarks":{"c1":{"k1":{"id":"k1","title":"T","url":"https://x.test","ts":3},"k2":{"id":"k2"}},)"
        R"("c2":{"k3":{"id":"k3","title":"U","message":"m","ts":4}}}})");
    ASSERT_TRUE(find.ok());
    ASSERT_EQ(find->bookmarks.size(), 2u);
    EXPECT_EQ(find->bookmarks["c1"].size(), 1u);
    EXPECT_TRUE(find->bookmarks["c1"].contains("k1"));
    EXPECT_EQ(find->bookmarks["c2"].size(), 1u);
    EXPECT_EQ(find_log.count("bookmark \"k2\" left out: "), 1u);

    // A map that is no object still falls back whole, as before.
    auto whole = json::read<later::LaterState>(R"({"reminders":[1],"scheduled":{"s":)" + good_s + "}}");
    ASSERT_TRUE(whole.ok());
    // A fallback of one map does not touch the other: the reminders are empty, while the scheduled
    // message is still there.
    EXPECT_TRUE(whole->reminders.empty());
    EXPECT_EQ(whole->scheduled.size(), 1u);
}

TEST(LaterRecords, ItemTravelsSortedAndNeedsItsKind) {
    // On the way to other devices the keys are in alphabetical order with kind among them, unlike
    // the stored form, which starts with id.
    EXPECT_EQ(
        json::write(item(reminder("r1", 5))),
        R"({"at":5,"cancelled":false,"conversation":"c1","done":false,"id":"r1","kind":"reminder","message":"m1","note":"","updated":1})");
    auto back = later::Item::from_value(item(scheduled("s1", 9)));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(std::get<Scheduled>(back->record), scheduled("s1", 9));

    // The kind must match exactly, so a capital letter is refused, as are a record without a kind
    // and a value that is no object.
    json::Value capital = item(reminder("r1", 5));
    capital.set("kind", "Reminder");
    json::Value none = json::to_value(reminder("r1", 5));
    for (const auto& v : {capital, none, json::Value()}) EXPECT_FALSE(later::Item::from_value(v).ok());
}

TEST_F(LaterTest, ValidTextAndCheckAt) {
    // 16384 characters is the longest text that passes. Text of nothing but white space is
    // refused, but outer spaces around a word are fine.
    EXPECT_TRUE(later::valid_text(std::string(16384, 'x')));
    EXPECT_FALSE(later::valid_text(std::string(16385, 'x')));
    for (const char* bad : {"", "   ", "\n"}) EXPECT_FALSE(later::valid_text(bad));
    EXPECT_TRUE(later::valid_text(" a "));

    const std::string refusal = "pick a time in the future, at most a year ahead";
    // The present moment is not the future, so the earliest time accepted is one millisecond on.
    EXPECT_EQ(later::check_at(kNow).error().to_string(), refusal);
    EXPECT_TRUE(later::check_at(kNow + 1).ok());
    // 366 days of 86'400'000 ms make 31'622'400'000, so a year ahead still fits when it has a leap
    // day. One millisecond more is refused.
    EXPECT_TRUE(later::check_at(kNow + 31'622'400'000).ok());
    EXPECT_EQ(later::check_at(kNow + 31'622'400'001).error().to_string(), refusal);
}

TEST_F(LaterTest, ReceivedCopiesMergeByUpdated) {
    // From the future: stored as now.
    auto ev = inner.on_later_sync(item(reminder("r1", 5, kNow + 3'600'000)), kOther);
    EXPECT_EQ(kinds(ev), std::vector<std::string>{"later"});
    // The copy claimed a time one hour ahead. Kept as it was, it would beat every change made here
    // during that hour.
    EXPECT_EQ(inner.teams.later.reminders["r1"].updated, kNow);

    auto done = reminder("r1", 5, kNow);
    done.done = true;
    EXPECT_TRUE(inner.on_later_sync(item(done), kOther).empty());  // equal time: the stored copy stays
    EXPECT_FALSE(inner.teams.later.reminders["r1"].done);
    done.updated = kNow + 1;
    // Needed for the next copy to win: with the clock still at kNow its updated of kNow + 1 would
    // be cut back to kNow and tie with the stored one.
    clock.advance_ms(10);
    EXPECT_EQ(inner.on_later_sync(item(done), kOther).size(), 1u);
    EXPECT_TRUE(inner.teams.later.reminders["r1"].done);
    auto undone = reminder("r1", 5, kNow + 2);  // a newer not-done copy wins over done
    EXPECT_EQ(inner.on_later_sync(item(undone), kOther).size(), 1u);
    EXPECT_FALSE(inner.teams.later.reminders["r1"].done);

    // Sent is final against an unsent copy, even a newer one: 11 loses to 10 here. Otherwise the
    // message would be pending again and could go out twice.
    auto sent = scheduled("s1", 5, std::string(kMe), 10);
    sent.sent = true;
    inner.teams.later.scheduled["s1"] = sent;
    EXPECT_TRUE(inner.on_later_sync(item(scheduled("s1", 5, std::string(kMe), 11)), kOther).empty());
    EXPECT_TRUE(inner.teams.later.scheduled["s1"].sent);
    // Between two sent copies the newer one wins as usual, 12 over 10.
    sent.updated = 12;
    sent.text = "newer";
    EXPECT_EQ(inner.on_later_sync(item(sent), kOther).size(), 1u);
    EXPECT_EQ(inner.teams.later.scheduled["s1"].text, "newer");
}

TEST_F(LaterTest, ReceivedRecordsAreChecked) {
    // An id may not hold a dot, a space or a letter outside ASCII, and may not be empty or 65
    // long.
    for (const std::string& id : std::vector<std::string>{"a.b", "a b", "\xc3\xa9", "", std::string(65, 'a')})
        EXPECT_TRUE(inner.on_later_sync(item(reminder(id, 5)), kOther).empty()) << id;
    // 31 + 2 + 31 = 64 characters, the longest id allowed, with both permitted signs in it.
    const std::string longest = std::string(31, 'a') + "-_" + std::string(31, '9');
    EXPECT_EQ(inner.on_later_sync(item(reminder(longest, 5)), kOther).size(), 1u);

    auto r = reminder("n1", 5);
    r.note = std::string(201, 'x');
    EXPECT_TRUE(inner.on_later_sync(item(r), kOther).empty());
    // 100 + 1 + 99 = 200, the longest note that passes; the line break counts as one character and
    // is allowed.
    r.note = std::string(100, 'x') + "\n" + std::string(99, 'x');
    EXPECT_EQ(inner.on_later_sync(item(r), kOther).size(), 1u);

    // Text from another device meets the same rule as text typed here: not too long and not blank.
    auto s = scheduled("t1", 5);
    s.text = std::string(16385, 'x');
    EXPECT_TRUE(inner.on_later_sync(item(s), kOther).empty());
    s.text = "   ";
    EXPECT_TRUE(inner.on_later_sync(item(s), kOther).empty());

    // Cleared first, because the checks above stored two reminders and the map must hold exactly
    // 500.
    inner.teams.later.reminders.clear();
    for (int i = 0; i < 500; ++i)
        inner.teams.later.reminders["r" + std::to_string(i)] = reminder("r" + std::to_string(i), 5);
    EXPECT_TRUE(inner.on_later_sync(item(reminder("new", 5)), kOther).empty());
    // The limit stops new ids only. r7 is already in the full map, so its newer copy replaces the
    // old one without making it grow.
    EXPECT_EQ(inner.on_later_sync(item(reminder("r7", 5, 2)), kOther).size(), 1u);
}

TEST_F(LaterTest, ScheduleChecks) {
    add_conversation("c1");
    add_conversation("gone", false);
    const std::uint64_t at = kNow + 60'000;
    // Unlike a reminder, a scheduled message needs a conversation this user is still in, and the
    // refusal comes at once rather than at the due time.
    EXPECT_EQ(inner.schedule_message("gone", "x", std::nullopt, at).error().to_string(),
              "you are no longer in this conversation");
    // A thread has to name a message stored in that conversation.
    EXPECT_EQ(inner.schedule_message("c1", "x", std::string("nope"), at).error().to_string(), "not found");

    auto s = inner.schedule_message("c1", "  keep spaces  ", std::string("m1"), at);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_EQ(s->text, "  keep spaces  ");
    EXPECT_EQ(s->device, kMe);
    EXPECT_EQ(s->id.size(), 16u);
    EXPECT_EQ(s->thread, std::optional<std::string>("m1"));
    EXPECT_EQ(s->updated, kNow);
    EXPECT_EQ(inner.teams.later.scheduled.at(s->id), *s);

    auto sent = scheduled("zz", at);
    sent.sent = true;
    // The one real message is already in the map, so 499 sent ones bring it to 500. Sent messages
    // count towards the limit too.
    for (int i = 0; inner.teams.later.scheduled.size() < 500; ++i)
        inner.teams.later.scheduled["x" + std::to_string(i)] = sent;
    EXPECT_EQ(inner.schedule_message("c1", "x", std::nullopt, at).error().to_string(),
              "at most 500 scheduled messages");
}

TEST_F(LaterTest, RemindChecks) {
    add_conversation("gone", false);
    // Having left does not excuse a wrong message id: the message itself must still be stored.
    EXPECT_EQ(inner.remind_me("gone", "nope", kNow + 5, "").error().to_string(), "not found");
    auto r = inner.remind_me("gone", "m1", kNow + 5, "note");  // a left conversation's message passes
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->note, "note");
    for (int i = 0; inner.teams.later.reminders.size() < 500; ++i)
        inner.teams.later.reminders["x" + std::to_string(i)] = reminder("x", 1);
    EXPECT_EQ(inner.remind_me("gone", "m1", kNow + 5, "").error().to_string(), "at most 500 reminders");
}

TEST_F(LaterTest, Cancels) {
    auto sent = scheduled("s1", kNow + 5);
    sent.sent = true;
    // Once sent, a cancel comes too late: it is refused, and the record stays exactly as it was.
    inner.teams.later.scheduled["s1"] = sent;
    EXPECT_EQ(inner.cancel_scheduled("s1").error().to_string(), "it was already sent");
    EXPECT_EQ(inner.teams.later.scheduled["s1"], sent);
    EXPECT_EQ(inner.cancel_scheduled("nope").error().to_string(), "not found");
    EXPECT_EQ(inner.cancel_reminder("nope").error().to_string(), "not found");

    // A failed message can still be cancelled. Its updated already equals the clock, so the cancel
    // must step past it to kNow + 1; with the same time, other devices would see a tie and not a
    // newer change.
    auto failed = scheduled("s2", kNow + 5, std::string(kMe), kNow);
    failed.error = "x";
    inner.teams.later.scheduled["s2"] = failed;
    ASSERT_TRUE(inner.cancel_scheduled("s2").ok());
    EXPECT_TRUE(inner.teams.later.scheduled["s2"].cancelled);
    EXPECT_EQ(inner.teams.later.scheduled["s2"].updated, kNow + 1);
    EXPECT_EQ(inner.teams.later.scheduled["s2"].by, kMe);
    ASSERT_TRUE(inner.cancel_scheduled("s2").ok());  // again, within the same millisecond
    EXPECT_EQ(inner.teams.later.scheduled["s2"].updated, kNow + 2);

    // A reminder that has fired can be cancelled as well. Its updated of 3 is far behind the
    // clock, so this time the clock's own value is taken.
    auto done = reminder("r1", 1, 3);
    done.done = true;
    inner.teams.later.reminders["r1"] = done;
    ASSERT_TRUE(inner.cancel_reminder("r1").ok());
    EXPECT_TRUE(inner.teams.later.reminders["r1"].cancelled);
    EXPECT_EQ(inner.teams.later.reminders["r1"].updated, kNow);
}

// The change has gone to the other own devices when the save fails: the save error is the answer, the
// record stays in memory, and the next good save writes each record once.
TEST_F(LaterTest, AFailedSaveIsTheAnswerAndTheNextSaveWritesTheRecord) {
    struct Failing : testing::SaveWatch {
        bool failing = true;
        // While failing is set this answers false, and the save that asked fails with a storage
        // error.
        bool finishing() override { return !failing; }
    } ops;
    add_conversation("c1");
    // Same directory and key as before, so the client opened at the end reads what this vault
    // wrote.
    inner.vault = vault::Vault(dir.path, testing::kVaultKey, &ops);
    auto storage = [](const Status& s) { return !s && s.error().to_string().starts_with("storage: "); };

    auto r = inner.remind_me("c1", "m1", kNow + 5, "");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().to_string().starts_with("storage: ")) << r.error().to_string();
    auto s = inner.schedule_message("c1", "hi", std::nullopt, kNow + 5);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().to_string().starts_with("storage: ")) << s.error().to_string();
    ASSERT_EQ(inner.teams.later.reminders.size(), 1u);
    ASSERT_EQ(inner.teams.later.scheduled.size(), 1u);
    // The failed calls returned no record, so the ids have to be taken from memory.
    const std::string reminder_id = inner.teams.later.reminders.begin()->first;
    const std::string scheduled_id = inner.teams.later.scheduled.begin()->first;
    // Cancelling hits the same failed save, and the change again stays in memory although the
    // answer is an error.
    EXPECT_TRUE(storage(inner.cancel_reminder(reminder_id)));
    EXPECT_TRUE(storage(inner.cancel_scheduled(scheduled_id)));
    EXPECT_TRUE(inner.teams.later.reminders.at(reminder_id).cancelled);

    ops.failing = false;
    ASSERT_TRUE(inner.save());
    // A fresh client built from the directory shows what reached the disk: one record of each
    // kind, already cancelled.
    auto opened = Client::open(dir.path, testing::kVaultKey);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    auto held = opened->lock();
    const auto& later = held->teams.later;
    ASSERT_EQ(later.reminders.size(), 1u);
    ASSERT_EQ(later.scheduled.size(), 1u);
    EXPECT_TRUE(later.reminders.at(reminder_id).cancelled);
    EXPECT_TRUE(later.scheduled.at(scheduled_id).cancelled);
}

TEST_F(LaterTest, RemindersFallDueInIdOrder) {
    // Put in out of order on purpose. b is due at this very moment, a is 5 ms overdue, and c is 1
    // ms away and must wait.
    inner.teams.later.reminders["b"] = reminder("b", kNow);
    inner.teams.later.reminders["a"] = reminder("a", kNow - 5);
    inner.teams.later.reminders["c"] = reminder("c", kNow + 1);
    auto done = reminder("d", 1);
    done.done = true;
    // Finished records are pruned by their updated time, and the default of 1 would make this one
    // old enough to go.
    done.updated = kNow;
    inner.teams.later.reminders["d"] = done;

    auto events = inner.later_step();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(json::write(events[0]), R"({"kind":"reminder","conversation":"c1","message":"m1","id":"a"})");
    EXPECT_EQ(json::to_value(events[1]).find("id")->as_string(), "b");
    EXPECT_TRUE(inner.teams.later.reminders["b"].done);
    // Firing counts as a change with its own time, so an older copy from another device cannot
    // make the reminder pending again.
    EXPECT_EQ(inner.teams.later.reminders["b"].updated, kNow);
    EXPECT_FALSE(inner.teams.later.reminders["c"].done);
    EXPECT_TRUE(inner.later_step().empty());  // nothing due: no event
}

TEST_F(LaterTest, ScheduledOutcomes) {
    add_conversation("c1");
    add_conversation("gone", false);
    // Already stored under its id: marked sent, no send.
    inner.teams.later.scheduled["m1"] = scheduled("m1", kNow);
    // Into a left conversation: failed for good with the refusal.
    auto left = scheduled("s2", kNow);
    left.conversation = "gone";
    inner.teams.later.scheduled["s2"] = left;
    // Another device's, inside the hand-over wait.
    inner.teams.later.scheduled["s3"] = scheduled("s3", kNow - 119'999, std::string(kOther));

    auto events = inner.later_step();
    // In id order: m1 gives one later event, s2 an alert and a later event, and s3 nothing.
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"later", "alert", "later"}));
    EXPECT_EQ(json::write(events[1]),
              R"({"kind":"alert","conversation":"gone","account":null,)"
              R"("detail":"A scheduled message was not sent: you are no longer in this conversation"})");
    EXPECT_TRUE(inner.teams.later.scheduled["m1"].sent);
    EXPECT_EQ(inner.teams.later.scheduled["m1"].by, kMe);
    EXPECT_EQ(inner.teams.later.scheduled["s2"].error,
              std::optional<std::string>("you are no longer in this conversation"));
    EXPECT_EQ(inner.teams.later.scheduled["s3"], scheduled("s3", kNow - 119'999, std::string(kOther)));

    // Past the wait, this device lacks the group the other device may still have: kept pending.
    clock.advance_ms(1);
    EXPECT_TRUE(inner.later_step().empty());
    EXPECT_TRUE(inner.teams.later.scheduled["s3"].pending());
    // The failed try leaves no trace in the record, so no newer copy from here can get in the way
    // of the other device's own.
    EXPECT_EQ(inner.teams.later.scheduled["s3"].updated, 1u);
    // The same fault on the scheduling device itself is final.
    inner.teams.later.scheduled["s4"] = scheduled("s4", kNow);
    EXPECT_EQ(kinds(inner.later_step()), (std::vector<std::string>{"alert", "later"}));
    EXPECT_EQ(inner.teams.later.scheduled["s4"].error,
              std::optional<std::string>("crypto: no such conversation"));
    // An hour past the wait this device gives up on the other's message, with a note, and tells the
    // other devices nothing: the scheduling device, if still enrolled, still sends it.
    clock.advance_ms(3'600'000 - 1);
    EXPECT_TRUE(inner.later_step().empty());
    EXPECT_TRUE(inner.teams.later.scheduled["s3"].pending());
    clock.advance_ms(1);
    events = inner.later_step();
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"alert", "later"}));
    EXPECT_NE(json::write(events[0]).find("could not be sent from this one: crypto: no such conversation"),
              std::string::npos);
    // An error alone ends pending, so later steps leave the message alone and the alert is not
    // repeated.
    EXPECT_FALSE(inner.teams.later.scheduled["s3"].pending());
    EXPECT_TRUE(inner.later_step().empty());
    // Its sent copy from the scheduling device still replaces the failed one, older `updated` or not.
    auto sent = scheduled("s3", kNow - 119'999, std::string(kOther), 2);
    sent.sent = true;
    EXPECT_EQ(inner.on_later_sync(item(sent), kOther).size(), 1u);
    EXPECT_TRUE(inner.teams.later.scheduled["s3"].sent);
}

// A cancel made on the device whose clock runs 3 s behind carries the older `updated`: it still wins,
// and the message never goes out; nor does an uncancelled copy bring it back.
TEST_F(LaterTest, ACancelUnderClockSkewIsFinal) {
    add_conversation("c1");
    auto s = inner.schedule_message("c1", "hi", std::nullopt, kNow + 60'000);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    auto cancelled = *s;
    // Older than the stored copy, whose updated is kNow, so by time alone the cancel would lose.
    cancelled.updated = kNow - 2'000;  // the other device's clock, 1 s after it got the copy
    cancelled.cancelled = true;
    EXPECT_EQ(inner.on_later_sync(item(cancelled), kOther).size(), 1u);
    auto revived = *s;
    // Newer than both the schedule and the cancel, so by time alone it would win.
    revived.updated = kNow + 5;
    EXPECT_TRUE(inner.on_later_sync(item(revived), kOther).empty());
    // Brings the message to its due time, to show that a step really passes over the cancelled
    // record.
    clock.set_ms(kNow + 60'000);
    EXPECT_TRUE(inner.later_step().empty());
    EXPECT_TRUE(inner.teams.later.scheduled.at(s->id).cancelled);
    EXPECT_FALSE(inner.teams.later.scheduled.at(s->id).sent);

    // A reminder alike: the older cancel wins, a newer uncancelled copy does not bring it back.
    inner.teams.later.reminders["r9"] = reminder("r9", kNow + 60'000, kNow);
    auto off = reminder("r9", kNow + 60'000, kNow - 2'000);
    off.cancelled = true;
    EXPECT_EQ(inner.on_later_sync(item(off), kOther).size(), 1u);
    EXPECT_TRUE(inner.on_later_sync(item(reminder("r9", kNow + 90'000, kNow + 5)), kOther).empty());
    EXPECT_TRUE(inner.teams.later.reminders.at("r9").cancelled);
    EXPECT_FALSE(inner.teams.later.reminders.at("r9").pending());
}

// Two own devices that changed a message in the same millisecond end with the same copy: the change of
// the greater device id. The sending device is the maker, whatever the record says; a copy whose maker
// is not known decides no tie, so a landed device's copy keeps the local one as before.
TEST_F(LaterTest, EqualTimesAreDecidedByDeviceAlikeOnBothDevices) {
    TempDir phone_dir;
    // A second client with its own directory, running as the phone, so both ends of the exchange
    // can be compared.
    Inner phone = make_inner(phone_dir.path, kOther);
    const auto base = scheduled("s1", kNow + 60'000, std::string(kMe), kNow - 10);
    // Both start from one copy, 10 ms old. changed_on() then gives each the same updated, kNow,
    // and its own device as maker, which makes a true tie.
    auto on_laptop = base, on_phone = base;
    on_laptop.error = "laptop";
    later::changed_on(on_laptop, kNow, kMe);
    on_phone.error = "phone";
    later::changed_on(on_phone, kNow, kOther);
    ASSERT_EQ(on_laptop.updated, on_phone.updated);
    inner.teams.later.scheduled["s1"] = on_laptop;
    phone.teams.later.scheduled["s1"] = on_phone;

    auto claiming = on_laptop;
    // zz sorts after phone and would win if the record were believed. The copy came from kMe,
    // though, and laptop sorts before phone, so the phone keeps its own.
    claiming.by = "alice@example.org/zz";
    EXPECT_TRUE(phone.on_later_sync(item(claiming), kMe).empty());
    // Goes in through the general entry for messages from own devices, which passes the later kind
    // on. The phone is the greater id, so the laptop takes its copy.
    EXPECT_EQ(inner.on_own_sync("c1", "alice@example.org", "later", item(on_phone), 0, kOther).size(), 1u);
    for (const Inner* device : {&inner, &phone}) {
        EXPECT_EQ(device->teams.later.scheduled.at("s1").error, std::optional<std::string>("phone"));
        EXPECT_EQ(device->teams.later.scheduled.at("s1").by, kOther);
    }

    // Has the tied time but no maker, because changed_on() was not used on it.
    auto unknown = base;
    unknown.error = "landed";
    unknown.updated = kNow;
    inner.teams.later.scheduled["s2"] = unknown;
    auto tied = on_phone;
    tied.id = "s2";
    EXPECT_TRUE(inner.on_later_sync(item(tied), kOther).empty());
    tied.id = "s1";
    tied.error = "unknown sender";
    EXPECT_TRUE(inner.on_later_sync(item(tied), "").empty());
    EXPECT_EQ(inner.teams.later.scheduled.at("s2").error, std::optional<std::string>("landed"));
    EXPECT_EQ(inner.teams.later.scheduled.at("s1").error, std::optional<std::string>("phone"));
}

TEST_F(LaterTest, PruneAfterThirtyDays) {
    auto finished = [](std::string id, std::uint64_t updated) {
        auto r = reminder(std::move(id), 1, updated);
        r.done = true;
        return r;
    };
    // Thirty days of 86'400'000 ms are 2'592'000'000. A finished record goes at exactly that age,
    // while the next one is a millisecond younger and stays.
    inner.teams.later.reminders["old"] = finished("old", kNow - 2'592'000'000);
    inner.teams.later.reminders["young"] = finished("young", kNow - 2'591'999'999);
    // Changed 5 ms after the clock's present. The times are unsigned, so a plain now minus updated
    // would wrap round to a huge age and drop the record.
    inner.teams.later.reminders["future"] = finished("future", kNow + 5);
    auto s = scheduled("s", 1, std::string(kMe), kNow - 2'592'000'000);
    s.cancelled = true;
    inner.teams.later.scheduled["s"] = s;
    // Still pending, with the oldest updated there can be: age removes finished records, never one
    // that has yet to go out.
    inner.teams.later.scheduled["p"] = scheduled("p", kNow + 100, std::string(kMe), 0);

    // Pruning is silent: records go without an event for the screen.
    EXPECT_TRUE(inner.later_step().empty());
    EXPECT_EQ(inner.teams.later.reminders.size(), 2u);
    EXPECT_FALSE(inner.teams.later.reminders.contains("old"));
    EXPECT_EQ(inner.teams.later.scheduled.size(), 1u);
    EXPECT_TRUE(inner.teams.later.scheduled.contains("p"));
}

TEST_F(LaterTest, NextDue) {
    EXPECT_FALSE(inner.next_due(kNow));
    inner.teams.later.reminders["a"] = reminder("a", kNow + 500);
    // Belongs to the other device, so what counts is the end of the hand-over wait, not its own
    // time, which has passed.
    inner.teams.later.scheduled["b"] = scheduled("b", kNow - 1000, std::string(kOther));
    inner.teams.later.scheduled["c"] = scheduled("c", kNow - 5);
    // c is already overdue and does not count, as the next step takes it anyway. Of the rest, kNow
    // + 500 comes before b's kNow + 119'000.
    EXPECT_EQ(inner.next_due(kNow), kNow + 500);
    inner.teams.later.reminders.clear();
    EXPECT_EQ(inner.next_due(kNow), kNow - 1000 + 120'000);
}

// The sync loop's wait ends by the next disappearing message's time, so it goes within a second.
TEST_F(LaterTest, NextWakeMeetsTheNextExpiry) {
    add_conversation("c1");
    (void)inner.sweep_expired();
    // m1 has no expiry, so nothing here calls for a wake.
    EXPECT_FALSE(inner.next_wake(kNow));
    Message m;
    m.id = "m2";
    m.from = "bob@example.org/phone";
    m.body = "gone soon";
    m.ts = kNow;
    m.expires_ms = kNow + 30'000;
    inner.messages["c1"].push_back(m);
    // Come since the last sweep: one within a second finds it.
    EXPECT_EQ(inner.next_wake(kNow), kNow + 1000);
    (void)inner.sweep_expired();
    // The sweep has now seen m2 and knows its time, so the wait runs the full 30 seconds.
    EXPECT_EQ(inner.next_wake(kNow), kNow + 30'000);
    clock.advance_ms(30'000);
    // The message has expired but is not swept yet. The answer is one millisecond on, never the
    // present moment itself.
    EXPECT_EQ(inner.next_wake(kNow + 30'000), kNow + 30'001);
    EXPECT_EQ(inner.sweep_expired().size(), 1u);
    EXPECT_FALSE(inner.next_wake(kNow + 30'000));
}

TEST_F(LaterTest, ListsLeaveOutCancelledAndKeepIdOrderOnEqualTimes) {
    auto cancelled = reminder("a", 1);
    cancelled.cancelled = true;
    inner.teams.later.reminders["a"] = cancelled;
    inner.teams.later.reminders["c"] = reminder("c", 5);
    inner.teams.later.reminders["b"] = reminder("b", 5);
    auto done = reminder("d", 2);
    // Done reminders stay in the list, and so does the failed message below; cancelling is what
    // takes a record out.
    done.done = true;
    inner.teams.later.reminders["d"] = done;
    auto failed = scheduled("s", 9);
    failed.error = "x";
    inner.teams.later.scheduled["s"] = failed;
    // Takes inner over by move, so from here on the records are read through the client.
    auto client = Client::assemble(std::move(inner), "https://api.example.org").value();
    std::vector<std::string> ids;
    for (const auto& r : client.reminders()) ids.push_back(r.id);
    // Sorted by time first: d at 2, then b and c, both at 5 and so in id order. The cancelled a
    // would have come first.
    EXPECT_EQ(ids, (std::vector<std::string>{"d", "b", "c"}));
    ASSERT_EQ(client.scheduled_messages().size(), 1u);
}

}  // namespace
}  // namespace wexa_client
