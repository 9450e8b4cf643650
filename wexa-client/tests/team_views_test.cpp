// Team records, views and own directory entries, on a client state without a server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/team/directory.hpp"
#include "wexa-client/src/team/team.hpp"
#include "wexa-client/tests/conv_test_util.hpp"
#include "wexa-client/tests/team_log_fixture.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client {
namespace {

using testing::add_record;
using workspace::ConvKind;
namespace json = wexa_base::json;

// Checks the workspace side of the client state in memory: the role and channel rows that
// team_info builds from conversation records, directory entries and the team log, the stamps on
// own directory entries, and the lenient reading of stored team state. The TeamViews helpers put a
// team, channels or a log into one Inner; the tests then change that state directly and ask for
// the view again. Tests that need the public Client move *in into Client::assemble, so their
// set-up has to come before that call.
constexpr std::string_view kMe = "alice@x.test/laptop";
const std::string kTeam(32, 'a');
const std::string kChanA = "0000000000000000000000000000000a";
const std::string kChanB = "0000000000000000000000000000000b";
const std::string kChanC = "0000000000000000000000000000000c";

// Returns the top-level keys in the order in which they stand in the text, so comparing the result
// fixes the field order as well as the set of fields. The text has to be valid JSON with an object
// at the top.
std::vector<std::string> keys_of(const std::string& text) {
    std::vector<std::string> keys;
    const auto v = json::parse(text).value();
    for (const auto& m : v.as_object()) keys.push_back(m.key);
    return keys;
}

// The member count of 3 differs from the two accounts that channel() puts in a record, so a test
// can tell whether a row took its count from the directory or from the record.
team::DirEntry entry(const std::string& id, std::string name, bool def = false, std::uint64_t ts = 5) {
    team::DirEntry e;
    e.id = id;
    e.name = std::move(name);
    e.public_ = true;
    e.default_ = def;
    e.members = 3;
    e.ts = ts;
    return e;
}

// The order of the members matters: the state takes dir.path, so it is built after the directory
// and destroyed before it.
class TeamViews : public ::testing::Test {
  protected:
    testing::FrozenClock clock;
    testing::ConvDir dir;
    std::unique_ptr<Inner> in = testing::conv_state(std::string(kMe), dir.path);

    // Adds no log, so roles stay unenforced until log() is called. Tests go on using the returned
    // reference after adding more records, which relies on the container leaving its elements in
    // place.
    ConversationInfo& team() {
        auto& t = add_record(*in, kTeam, {"alice@x.test", "bob@x.test"}, ConvKind::team);
        t.title = "Design";
        return t;
    }
    // Stands for a channel this account has joined, since alice is among its accounts. With pub
    // false the channel gets no own directory entry in refresh_own_entries.
    ConversationInfo& channel(const std::string& id, std::string title, bool pub = true) {
        auto& c = add_record(*in, id, {"alice@x.test", "bob@x.test"}, ConvKind::channel);
        c.title = std::move(title);
        c.team = kTeam;
        c.public_ = pub;
        return c;
    }
    // Storing a state for kTeam is what turns enforcement on: team_info then follows the channels
    // registered in the log. The reference leads to the stored state, so rules can still be added
    // through it.
    team_log::LogState& log(team_log::LogState s = {}) {
        return testing::store_log(*in, kTeam, std::move(s)).state;
    }
    // Null means that the view has no row for the channel, which is how a test proves it hidden.
    // The pointer leads into info.channels, so it must not be used after info is assigned again.
    const team::DirChannel* row(const team::TeamInfo& info, const std::string& id) {
        for (const auto& r : info.channels)
            if (r.id == id) return &r;
        return nullptr;
    }
};

TEST(TeamRecords, CleanAccountsAndKeyOrders) {
    EXPECT_EQ(team::clean_accounts({" Bob@X.test ", "bob@x.test", "ann@x.test"}).value(),
              (std::vector<std::string>{"ann@x.test", "bob@x.test"}));
    // One bad account fails the whole call, and the message quotes it already trimmed: " bob " is
    // reported as bob.
    EXPECT_EQ(team::clean_accounts({"ann@x.test", " bob "}).error().to_string(), "bob is not user@home");
    // Fixes the written form of an empty state: reordering the fields, or adding one that is
    // written even when empty, breaks this comparison.
    EXPECT_EQ(keys_of(json::write(team::TeamState{})),
              (std::vector<std::string>{"pending", "jobs", "sent_own", "sent_roster", "log", "people", "asks",
                                        "later", "find"}));
    // What waits for later is written only when there is some, and reads back whole.
    team::TeamState waiting;
    waiting.removals[kTeam].accounts = {"bob@x.test"};
    waiting.removals[kTeam].channels[kChanA] = team::ChannelRemoval{1, 2, 3};
    waiting.early[kTeam].invited_by = "bob@x.test";
    waiting.early[kTeam].dirs.push_back(team::EarlyDir{"bob@x.test/d", "bob@x.test", {json::Value("x")}});
    EXPECT_EQ(keys_of(json::write(waiting)).back(), "early");
    EXPECT_EQ(json::from_value<team::TeamState>(json::to_value(waiting)).value(), waiting);
    EXPECT_EQ(keys_of(json::write(team::TeamInfo{})),
              (std::vector<std::string>{"id", "name", "topic", "members", "channels", "created", "unread",
                                        "enforced", "role", "roles", "settings", "banned", "groups"}));
    EXPECT_EQ(keys_of(json::write(team::DirChannel{})),
              (std::vector<std::string>{"id", "name", "topic", "public", "archived", "default", "members",
                                        "joined", "pending", "posting", "admin"}));
    // The stamp does not count as content: entries stamped 5 and 9 still compare the same, while a
    // different archived flag sets them apart.
    auto a = entry(kChanA, "x");
    auto b = a;
    b.ts = 9;
    EXPECT_TRUE(a.same_content(b));
    b.archived = true;
    EXPECT_FALSE(a.same_content(b));
}

TEST_F(TeamViews, CheckTeam) {
    EXPECT_EQ(in->check_team(kTeam).error().to_string(), "not found");
    auto& t = team();
    // The result is the address of the record inside the state, not of a copy.
    EXPECT_EQ(in->check_team(kTeam).value(), &t);
    t.active = false;
    EXPECT_EQ(in->check_team(kTeam).error().to_string(), "you are no longer in this workspace");
    EXPECT_FALSE(in->is_team(kTeam));
    // The record is still inactive here, yet the error now names the kind, so the kind is checked
    // before membership.
    t.kind = ConvKind::group;
    EXPECT_EQ(in->check_team(kTeam).error().to_string(), "that conversation is not a workspace");
}

TEST_F(TeamViews, WithoutALogEveryoneAdministers) {
    auto& t = team();
    // Beta exists only as a directory entry and alpha only as a conversation record, so the two
    // rows below come from different sources.
    t.team_dir[kChanB] = entry(kChanB, "beta", true);
    channel(kChanA, "alpha").unread = 2;
    auto info = in->team_info(kTeam).value();
    EXPECT_FALSE(info.enforced);
    // Admin is the fallback role when there is no log, although the list of roles stays empty.
    EXPECT_EQ(info.role, team_log::TeamRole::admin);
    EXPECT_EQ(in->my_role(kTeam), team_log::TeamRole::admin);
    EXPECT_TRUE(info.roles.empty());
    EXPECT_EQ(info.settings, team_log::TeamSettings{});
    ASSERT_EQ(info.channels.size(), 2u);
    const auto* joined = row(info, kChanA);
    EXPECT_TRUE(joined->joined && joined->admin);
    EXPECT_EQ(joined->posting, team_log::Allowed::everyone);
    EXPECT_FALSE(row(info, kChanB)->joined);
    EXPECT_TRUE(row(info, kChanB)->default_);
    EXPECT_EQ(info.unread, 2u);
}

TEST_F(TeamViews, RowsFollowTheLog) {
    auto& t = team();
    t.team_dir[kChanA] = entry(kChanA, "private one");
    t.team_dir[kChanB] = entry(kChanB, "unlisted");
    t.team_dir[kChanC] = entry(kChanC, "open");
    // Three cases for a channel that alice has not joined: A is registered as private, B is in the
    // directory but not in the log, and C is registered as public. Only C may show.
    team_log::LogState s;
    team_log::ChannelRules priv, open;
    priv.public_ = false;
    priv.creator = open.creator = "bob@x.test";
    open.posting = team_log::Allowed::admins;
    s.channels[kChanA] = priv;
    s.channels[kChanC] = open;
    s.settings.default_channels = {kChanC};
    log(s);
    auto info = in->team_info(kTeam).value();
    EXPECT_TRUE(info.enforced);
    // The state built above names no role for alice, so she counts as a plain member.
    EXPECT_EQ(info.role, team_log::TeamRole::member);
    ASSERT_EQ(info.channels.size(), 1u);
    EXPECT_EQ(info.channels[0].id, kChanC);
    // The flag comes from the log's default_channels: the directory entry of C was built with
    // default false.
    EXPECT_TRUE(info.channels[0].default_);
    EXPECT_EQ(info.channels[0].posting, team_log::Allowed::admins);
    EXPECT_FALSE(info.channels[0].admin);
    // Once this account is in the private channel it shows as joined; the unlisted one never does.
    channel(kChanA, "private one", false);
    channel(kChanB, "unlisted");
    info = in->team_info(kTeam).value();
    ASSERT_EQ(info.channels.size(), 2u);
    EXPECT_TRUE(row(info, kChanA)->joined);
    EXPECT_EQ(row(info, kChanB), nullptr);
    // A guest sees only what it has joined.
    in->teams.log.logs[kTeam].state.roles["alice@x.test"] = team_log::TeamRole::guest;
    info = in->team_info(kTeam).value();
    ASSERT_EQ(info.channels.size(), 1u);
    // A stays because alice has joined it. C, which she could see as a member, drops out, and B
    // remains hidden because it is not registered.
    EXPECT_EQ(info.channels[0].id, kChanA);
}

TEST_F(TeamViews, PendingUnreadAndOrder) {
    auto& t = team();
    t.team_dir[kChanA] = entry(kChanA, "Alpha");
    t.team_dir[kChanB] = entry(kChanB, "beta", true);
    t.team_dir[kChanC] = entry(kChanC, "gamma");
    // A pending mark counts for less than a day. At 23 hours, or 82,800,000 ms, the row still
    // shows as pending; at exactly 86,400,000 ms, which is 24 hours, it no longer does.
    in->teams.pending[kChanA] = {kTeam, clock.now() - 23 * 3'600'000};
    in->teams.pending[kChanC] = {kTeam, clock.now() - 86'400'000};
    auto info = in->team_info(kTeam).value();
    ASSERT_EQ(info.channels.size(), 3u);
    EXPECT_EQ(info.channels[0].name, "beta");  // default first
    EXPECT_EQ(info.channels[1].name, "Alpha");
    EXPECT_TRUE(info.channels[1].pending);
    EXPECT_FALSE(info.channels[2].pending);

    // Joined rows replace directory rows; unread saturates.
    channel(kChanA, "alpha").unread = 4294967295u;
    channel(kChanB, "Beta").unread = 1;
    channel(kChanC, "gamma").unread = 5;
    // A and B now both carry the default flag in the directory, so it cannot set them apart and
    // the names decide, regardless of case. In plain byte order "Beta" would precede "alpha",
    // because 'B' is 66 and 'a' is 97.
    t.team_dir[kChanA].default_ = true;
    info = in->team_info(kTeam).value();
    ASSERT_EQ(info.channels.size(), 3u);
    // The true sum is 4294967295 + 1 + 5 = 4294967301. In 32 bits that would wrap round to 5, so
    // the total stops at the maximum instead.
    EXPECT_EQ(info.unread, 4294967295u);
    EXPECT_EQ(info.channels[0].name, "alpha");
    EXPECT_EQ(info.channels[1].name, "Beta");
    EXPECT_TRUE(info.channels[0].joined);
    // Two is the number of accounts in the record; the directory entry it replaces says 3.
    EXPECT_EQ(info.channels[0].members, 2u);
}

TEST_F(TeamViews, TeamViewClearsAStaleTeam) {
    team();
    auto& c = channel(kChanA, "a");
    EXPECT_EQ(in->team_view(c).team, kTeam);
    team_log::ChannelRules r;
    r.creator = "bob@x.test";
    // The log now registers B alone, so the link from A to the team no longer holds, even though
    // the record of A still names it.
    log().channels[kChanB] = r;
    EXPECT_FALSE(in->team_view(c).team);  // not registered
    // Without a log the registration no longer matters, and the inactive team record alone is
    // enough to drop the link.
    in->teams.log.logs.erase(kTeam);
    in->conversations[kTeam].active = false;
    EXPECT_FALSE(in->team_view(c).team);
    EXPECT_EQ(in->conversations[kChanA].team, kTeam);  // only the copy changes
}

TEST_F(TeamViews, OwnEntriesStampOnlyChanges) {
    auto& t = team();
    channel(kChanA, "alpha");
    // This channel is not public, so it yields no entry and the directory keeps a size of 1.
    channel(kChanB, "hidden", false);
    // The call rewrites the team's directory entries from the channel records and returns a digest
    // of them, which the steps below use to detect a change.
    const std::string d1 = in->refresh_own_entries(kTeam);
    ASSERT_EQ(t.team_dir.size(), 1u);
    EXPECT_EQ(t.team_dir[kChanA].ts, clock.now());
    // Unchanged: same stamp and digest.
    clock.clock.advance_ms(10);
    EXPECT_EQ(in->refresh_own_entries(kTeam), d1);
    // The stamp still holds the time from before the clock moved, 10 ms behind the present.
    EXPECT_EQ(t.team_dir[kChanA].ts, clock.now() - 10);
    // Archived: max(old + 1, now).
    in->conversations[kChanA].archived = true;
    const std::string d2 = in->refresh_own_entries(kTeam);
    EXPECT_NE(d2, d1);
    // The old stamp lies 10 ms back, so the clock wins: with an old stamp of 1000 and a clock at
    // 1010, max(1001, 1010) is 1010. The next change starts from 1010 and gives max(1011, 1010) =
    // 1011, which runs ahead of the clock.
    EXPECT_EQ(t.team_dir[kChanA].ts, clock.now());
    // Two changes within one millisecond still move the stamp on by 1 each.
    in->conversations[kChanA].title = "alpha 2";
    in->refresh_own_entries(kTeam);
    EXPECT_EQ(t.team_dir[kChanA].ts, clock.now() + 1);
    in->conversations[kChanA].title = "alpha 3";
    in->refresh_own_entries(kTeam);
    EXPECT_EQ(t.team_dir[kChanA].ts, clock.now() + 2);
    // An unknown team gives an empty digest rather than an error.
    EXPECT_EQ(in->refresh_own_entries(std::string(32, 'f')), "");
}

TEST_F(TeamViews, TeamsSortByLowerCaseNameThenId) {
    // Neither this order nor the order of the ids matches the expected one. "Alpha" and "alpha"
    // are equal in lower case, so the id decides, a before b. "Émile" has to be lower-cased beyond
    // ASCII to land after "éa"; byte by byte, É sorts before é.
    const std::vector<std::pair<std::string, std::string>> named = {
        {std::string(32, 'c'), "beta"},  {std::string(32, 'b'), "alpha"}, {std::string(32, 'a'), "Alpha"},
        {std::string(32, 'd'), "Émile"}, {std::string(32, 'f'), "éa"},    {std::string(32, 'e'), "Zed"}};
    for (const auto& [id, name] : named) add_record(*in, id, {"alice@x.test"}, ConvKind::team).title = name;
    // A plain group must neither appear in teams() nor be accepted by team_info.
    add_record(*in, std::string(32, '1'), {"alice@x.test"}, ConvKind::group);
    // The state moves into the client, so from here on only the client may be asked; `in` points
    // to a moved-from object.
    auto client = Client::assemble(std::move(*in), "http://127.0.0.1:1").value();
    std::vector<std::string> order;
    for (const auto& t : client.teams()) order.push_back(t.name);
    EXPECT_EQ(order, (std::vector<std::string>{"Alpha", "alpha", "beta", "Zed", "éa", "Émile"}));
    EXPECT_FALSE(client.team_info(std::string(32, '1')));
    EXPECT_FALSE(client.team_info("nope"));
}

TEST(TeamDirectory, NewestFiveHundredGo) {
    std::map<std::string, team::DirEntry> dir;
    // This makes one entry too many. Ids 0 and 1 are stamped 10, and ids 2 to 500 are stamped 1002
    // to 1500.
    for (int i = 0; i < 501; ++i) {
        const std::string id = fmt::format("{:032x}", i);
        // Two entries share the oldest stamp: the one with the greater id is cut.
        dir[id] = entry(id, "c", false, i < 2 ? 10 : 1000 + static_cast<std::uint64_t>(i));
    }
    // The 499 newer entries leave a single place for the two stamped 10. Id 0 takes it and id 1 is
    // dropped.
    auto p = team::dir_payload(dir, {"x@y.z"}, {}, 77);
    EXPECT_EQ(p.ts, 77u);
    ASSERT_EQ(p.channels.size(), 500u);
    // Entries run from the newest to the oldest, so the first is i = 500 with the stamp 1000 +
    // 500.
    EXPECT_EQ(p.channels.front().find("ts")->as_number().u, 1500u);
    EXPECT_EQ(p.channels.back().find("id")->as_string(), fmt::format("{:032x}", 0));
    // Here the keys are in alphabetical order, unlike the field order of DirChannel.
    EXPECT_EQ(
        keys_of(json::write(p.channels[0])),
        (std::vector<std::string>{"archived", "default", "id", "members", "name", "public", "topic", "ts"}));
    EXPECT_EQ(p.added, std::vector<std::string>{"x@y.z"});
    // An empty directory is still written as an empty list and not left out.
    auto empty = json::write(Payload{team::dir_payload({}, {}, {}, 1)});
    EXPECT_NE(empty.find(R"("channels":[])"), std::string::npos) << empty;
}

TEST_F(TeamViews, DigestsAreRecordedOnlyAfterASend) {
    // No other device is in this group, so the send succeeds although no server is running.
    const std::string alone = testing::local_group(*in, {});
    add_record(*in, alone, {"alice@x.test"}, ConvKind::team);
    ASSERT_TRUE(in->send_team_dir(alone, {}, {}).ok());
    EXPECT_TRUE(in->teams.sent_own.contains(alone));
    EXPECT_TRUE(in->teams.sent_roster.contains(alone));  // the first device of its group

    const std::string shared = testing::local_group(*in, {"bob@x.test/pc"});
    add_record(*in, shared, {"alice@x.test", "bob@x.test"}, ConvKind::team);
    EXPECT_FALSE(in->send_team_dir(shared, {}, {}).ok());  // nobody answers at this address
    // A digest stored before the outcome is known would mark as sent something that nobody
    // received, so a failed send must leave both maps without an entry.
    EXPECT_FALSE(in->teams.sent_own.contains(shared));
    EXPECT_FALSE(in->teams.sent_roster.contains(shared));
    EXPECT_EQ(in->send_team_dir("abc", {}, {}).error().to_string(), "not found");
}

TEST_F(TeamViews, WithoutALogNothingIsGoverned) {
    team();
    add_record(*in, kChanA, {"alice@x.test"}, ConvKind::group);
    auto client = Client::assemble(std::move(*in), "http://127.0.0.1:1").value();
    constexpr std::string_view kNoRoles = "this workspace was made before roles were enforced";
    EXPECT_EQ(client.log_op(kTeam, team_log::Op{team_log::Op::Ban{"bob@x.test", true}}).error().to_string(),
              kNoRoles);
    EXPECT_EQ(client.team_audit(kTeam).error().to_string(), kNoRoles);
    EXPECT_FALSE(client.team_settings(kTeam));
    EXPECT_EQ(client.set_team_icon(kTeam, std::nullopt).error().to_string(), kNoRoles);
    // The image is checked before the log. These three bytes are only the start of a PNG
    // signature, so the format error comes first, whereas clearing the icon above got as far as
    // the missing log.
    EXPECT_EQ(client.set_team_icon(kTeam, wexa_base::Bytes{0x89, 'P', 'N'}).error().to_string(),
              "the icon must be a JPEG, PNG or WebP of at most 48 KiB");
    // This conversation has no log either, but its kind is checked first.
    EXPECT_EQ(client.log_op(kChanA, team_log::Op{team_log::Op::Ban{"bob@x.test", true}}).error().to_string(),
              "that conversation is not a workspace");
    EXPECT_EQ(client.team_audit("nope").error().to_string(), "not found");
    EXPECT_EQ(
        client.invite_to_team_as(kTeam, {"carol@x.test"}, team_log::TeamRole::admin).error().to_string(),
        "this workspace was made before roles; roles cannot be given here");
    // Naming oneself is refused for its own reason, and the missing log is not mentioned.
    EXPECT_EQ(client.remove_from_team(kTeam, {"alice@x.test"}).error().to_string(),
              "to remove yourself, leave the conversation");
    EXPECT_EQ(client.ban_from_team(kTeam, "bob@x.test", true).error().to_string(), kNoRoles);
    EXPECT_EQ(client.transfer_team_ownership(kTeam, "bob@x.test").error().to_string(), kNoRoles);
}

// With a log stored, calls that failed above for want of one now fail because of alice's role.
TEST_F(TeamViews, TheAuditIsForAdmins) {
    team();
    log();  // carol owns it; alice is a member
    auto client = Client::assemble(std::move(*in), "http://127.0.0.1:1").value();
    EXPECT_EQ(client.team_audit(kTeam).error().to_string(), "security: the audit log is for admins");
    EXPECT_EQ(
        client.log_op(kTeam, team_log::Op{team_log::Op::Group{"design", {"bob@x.test"}}}).error().to_string(),
        "security: not allowed: a user group change (admins only)");
    EXPECT_EQ(client.rename_team(kTeam, "New", std::nullopt).error().to_string(),
              "security: only admins may rename the workspace");
    EXPECT_EQ(client.leave_team(std::string(32, 'e'), true).error().to_string(), "not found");
}

// Carries the team state as a lenient field, to show that a missing, null or wrongly typed value
// becomes a default state while the object around it still reads.
struct Holder {
    team::TeamState teams;
    static constexpr auto json_fields() { return std::tuple{json::lenient("teams", &Holder::teams)}; }
};

TEST(TeamStateReading, BadElementsGoAlone) {
    // Each fragment brings its own trailing comma, so it fits in front of "z"; the empty one
    // leaves the field out. The unknown key z is ignored.
    for (auto v : {"", R"("teams":null,)", R"("teams":5,)", R"("teams":"x",)"}) {
        auto h = json::read<Holder>(std::string("{") + v + R"("z":1})");
        ASSERT_TRUE(h.ok()) << v;
        EXPECT_EQ(h->teams, team::TeamState{}) << v;
    }
    // Bad elements are dropped one by one. Pending c1 goes for its missing ts, and three jobs go
    // for tries 300, due -1 and due 1.5. That leaves c2 and the job of account b, whose unknown
    // key x does no harm.
    auto s = json::read<team::TeamState>(R"({
        "pending": {"c1": {"team": "t"}, "c2": {"team": "t", "ts": 4}},
        "jobs": [{"team": "t", "channel": "c", "account": "a", "due": 1, "tries": 300},
                 {"team": "t", "channel": "c", "account": "a", "due": -1},
                 {"team": "t", "channel": "c", "account": "a", "due": 1.5},
                 {"team": "t", "channel": "c", "account": "b", "due": 7, "x": 1}],
        "sent_own": ["x"], "sent_roster": {"t": "d"}, "other": 1})");
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->pending.size(), 1u);
    EXPECT_EQ(s->pending.at("c2").ts, 4u);
    ASSERT_EQ(s->jobs.size(), 1u);
    EXPECT_EQ(s->jobs[0].account, "b");
    EXPECT_EQ(s->jobs[0].tries, 0u);
    // An array is the wrong shape for this field, so it ends up empty while its neighbour
    // sent_roster is kept.
    EXPECT_TRUE(s->sent_own.empty());
    EXPECT_EQ(s->sent_roster.at("t"), "d");
    // The leniency does not reach repeated keys: a second "jobs" fails the whole read.
    EXPECT_FALSE(json::read<team::TeamState>(R"({"jobs": [], "jobs": []})").ok());
    // A record may also come as an array, with its values matched by position, so the 3 lands in
    // ts.
    auto arr = json::read<team::Pending>(R"(["t", 3])");
    ASSERT_TRUE(arr.ok());
    EXPECT_EQ(arr->ts, 3u);
}

TEST(TeamStateReading, DirectoryEntriesInARecord) {
    ConversationInfo c;
    c.id = kTeam;
    c.title = "T";
    const std::string plain = write_conversation(c);
    EXPECT_EQ(plain.find("team_dir"), std::string::npos);
    auto v = json::parse(plain).value();
    // Missing and null are treated differently. A has no topic and reads with an empty one, while
    // B has a null topic and is dropped from the directory.
    auto dirv = json::parse(R"({")" + kChanA + R"(":{"id":")" + kChanA + R"(","name":"a","ts":1},")" +
                            kChanB + R"(":{"id":")" + kChanB + R"(","name":"b","topic":null,"ts":1}})")
                    .value();
    // The writer left the key out because the directory was empty, so it is added by hand.
    v.as_object().push_back({"team_dir", dirv});
    auto read = read_conversation(json::write(v));
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_EQ(read->team_dir.size(), 1u);
    const auto& e = read->team_dir.at(kChanA);
    EXPECT_TRUE(e.topic.empty());
    EXPECT_FALSE(e.public_ || e.archived || e.default_);
    EXPECT_EQ(e.members, 0u);
}

}  // namespace
}  // namespace wexa_client
