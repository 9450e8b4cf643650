// The roster rule and the backup schedule of the periodic steps, with small fakes for the services.
#include <gtest/gtest.h>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/backup/step.hpp"
#include "wexa-client/src/messaging/sync.hpp"
#include "wexa-client/src/records/decorations/rich_state.hpp"

namespace wexa_client::sync {
namespace {

// A wait of up to 55 goes into the query unchanged and a larger one is cut to 55, so 50 stays 50
// and 100 becomes 55. Zero is still written out as wait=0, not left off.
TEST(SyncInbox, WaitIsCappedAt55) {
    EXPECT_EQ(sync::inbox_path(50), "/v1/inbox?wait=50");
    EXPECT_EQ(sync::inbox_path(100), "/v1/inbox?wait=55");
    EXPECT_EQ(sync::inbox_path(2), "/v1/inbox?wait=2");
    EXPECT_EQ(sync::inbox_path(0), "/v1/inbox?wait=0");
}

TEST(RosterRule, LeaderSendsOthersRecordFailureRecordsNothing) {
    // Holds the last value settled for each key. The calls below share it and build on each other,
    // so their order matters.
    std::map<std::string, std::string> record;
    int sends = 0;
    auto ok = [&]() -> Status {
        ++sends;
        return {};
    };
    auto broken = [&]() -> Status {
        ++sends;
        return fail(Error::Network{"down"});
    };
    const std::vector<std::string> members{"a@h/1", "b@h/1"};

    // Of these two members a@h/1 leads. b@h/1 does not, so it notes d1 as settled without calling
    // the send.
    EXPECT_EQ(roster_rule(record, "c", "d1", members, "b@h/1", ok, "x"), Roster::recorded);
    EXPECT_EQ(sends, 0);
    EXPECT_EQ(record.at("c"), "d1");

    // With d1 still recorded the next call would find nothing new and never reach the failing
    // send.
    record.clear();
    EXPECT_EQ(roster_rule(record, "c", "d1", members, "a@h/1", broken, "x"), Roster::failed);
    // A failed send must leave no entry, or the retry below would count as unchanged and the
    // roster would never go out.
    EXPECT_FALSE(record.contains("c"));
    EXPECT_EQ(roster_rule(record, "c", "d1", members, "a@h/1", ok, "x"), Roster::sent);
    EXPECT_EQ(record.at("c"), "d1");
    EXPECT_EQ(roster_rule(record, "c", "d1", members, "a@h/1", ok, "x"), Roster::unchanged);
    // One failed and one successful send; the unchanged call added none.
    EXPECT_EQ(sends, 2);
    EXPECT_EQ(roster_rule(record, "c", "d2", {}, "a@h/1", ok, "x"), Roster::recorded);  // no leader
}

// Records what the step asks of its services. The callbacks capture this, so the fake has to
// outlive the BackupServices it hands out.
struct FakeBackup {
    std::vector<bool> uploads;
    std::vector<std::string> sent_to;
    int saves = 0;
    bool send_fails = false;
    std::optional<std::string> pk;

    BackupServices services() {
        return BackupServices{
            .rejoin_step = [] { return std::vector<UiEvent>{UiEvent{UiEvent::Saved{}}}; },
            .recovery_pk = [this] { return pk; },
            .send = [this](const std::string& c, wexa_base::ByteView) -> Status {
                // Fails before the push, so sent_to lists successful sends only.
                if (send_fails) return fail(Error::Network{"down"});
                sent_to.push_back(c);
                return {};
            },
            .save = [this]() -> Status {
                ++saves;
                return {};
            },
            .upload = [this](bool force) -> Status {
                uploads.push_back(force);
                return {};
            },
        };
    }
};

TEST(BackupStep, Schedule) {
    constexpr std::uint64_t kNow = 2'000'000'000;
    backup::BackupState s;
    wexa_base::TrackedMap<std::map<std::string, ConversationInfo>> convs;
    FakeBackup fake;

    // Not enabled: nothing at all.
    EXPECT_TRUE(backup_step(s, convs, "me@h", kNow, fake.services()).empty());
    EXPECT_TRUE(fake.uploads.empty());

    s.keys = backup::StoredKeys{"e", "r"};
    backup_step(s, convs, "me@h", kNow, fake.services());
    EXPECT_EQ(fake.uploads, (std::vector<bool>{true}));  // never uploaded: forced

    fake.uploads.clear();
    // The last check is 86,399 seconds old, one short of a day, so nothing is uploaded. One second
    // later it is exactly 86,400 old and an unforced upload runs.
    s.last = kNow - 10 * 86'400;
    s.checked = kNow - 86'399;
    backup_step(s, convs, "me@h", kNow, fake.services());
    EXPECT_TRUE(fake.uploads.empty());
    backup_step(s, convs, "me@h", kNow + 1, fake.services());
    EXPECT_EQ(fake.uploads, (std::vector<bool>{false}));
    EXPECT_EQ(s.checked, kNow + 1);
    // The check time moved to kNow + 1, so this call is again 86,399 seconds after it and the
    // count stays at one.
    backup_step(s, convs, "me@h", kNow + 86'400, fake.services());
    EXPECT_EQ(fake.uploads.size(), 1u);

    s.last = kNow + 100;  // a clock set back
    backup_step(s, convs, "me@h", kNow + 50, fake.services());
    EXPECT_EQ(fake.uploads.size(), 1u);
    EXPECT_EQ(fake.saves, 0);  // no keys in force: nothing announced, nothing saved
}

TEST(BackupStep, RecoveryKeyAnnouncedOnceAndRetried) {
    backup::BackupState s;
    s.phrase = backup::RecoveryPhrase{{"w"}};
    // Both times equal the time passed to the step, so no upload falls due here.
    s.last = s.checked = 1000;
    s.rejoins.push_back({});
    wexa_base::TrackedMap<std::map<std::string, ConversationInfo>> convs;
    convs["a1"].active = true;
    // An inactive conversation gets no announcement, which is why only a1 appears in sent_to.
    convs["b2"].active = false;
    FakeBackup fake;
    fake.pk = "PK";
    fake.send_fails = true;
    auto events = backup_step(s, convs, "me@h", 1000, fake.services());
    EXPECT_EQ(events.size(), 1u);  // the rejoin step's
    // The failed send leaves a1 unmarked, so the next step tries it again.
    EXPECT_TRUE(s.announced.empty());
    EXPECT_EQ(fake.saves, 1);
    fake.send_fails = false;
    // The first of these calls sends to a1 and marks it; the second finds it marked and sends
    // nothing.
    backup_step(s, convs, "me@h", 1000, fake.services());
    backup_step(s, convs, "me@h", 1000, fake.services());
    EXPECT_EQ(fake.sent_to, (std::vector<std::string>{"a1"}));
    EXPECT_EQ(convs["a1"].recovery.at("me@h"), "PK");
    EXPECT_EQ(s.announced, (std::set<std::string>{"a1"}));
    // One save for each of the three calls, including the one whose send failed.
    EXPECT_EQ(fake.saves, 3);
}

TEST(SyncState, UnackedAndLeaversRoundTripAndReadLeniently) {
    rich::RichState r;
    r.unacked = {7, -1, 9};
    r.leavers["c"] = {"bob@h"};
    auto back = wexa_base::json::read<rich::RichState>(wexa_base::json::write(r));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, r);
    // Both fields hold the wrong JSON type. The read still succeeds and leaves them empty, so a
    // damaged field does not cost the whole state.
    auto damaged = wexa_base::json::read<rich::RichState>(R"({"unacked":"x","leavers":[1]})");
    ASSERT_TRUE(damaged.ok());
    EXPECT_TRUE(damaged->unacked.empty());
    EXPECT_TRUE(damaged->leavers.empty());
}

}  // namespace
}  // namespace wexa_client::sync
