// Policing membership commits in governed conversations, judged on groups made without a server:
// reasons, audit rows, strikes, the undo's own commits, completion, failing undos and due entries.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/tests/conv_test_util.hpp"
#include "wexa-client/tests/team_log_fixture.hpp"
#include "wexa-proto/src/accounts.hpp"

namespace wexa_client {
namespace {

using team_log::TeamRole;
using workspace::ConvKind;

const std::string kMe = "me@y.org/pc";
const std::string kTeam = "0123456789abcdef0123456789abcdef";
// The owner's device ranks first, so this device never undoes at once here.
const std::string kOwner = "a@y.org/o";

std::vector<std::string> accounts_of(const std::vector<std::string>& devices) {
    std::set<std::string> out;
    for (const auto& d : devices) out.insert(wexa_proto::account_or_empty(d));
    return {out.begin(), out.end()};
}

class Police : public ::testing::Test {
  protected:
    struct Judged {
        std::vector<std::string> kinds;
        std::string line;  // the last system line
        std::vector<std::pair<std::string, std::string>> audit;
        std::optional<team_log::Recover> entry;
        std::string conversation;
    };

    team_log::LogState rules() const {
        team_log::LogState s;
        s.name = "Crew";
        s.roles = {{"a@y.org", TeamRole::owner},
                   {"o2@y.org", TeamRole::owner},
                   {"adm@y.org", TeamRole::admin},
                   {"g@y.org", TeamRole::guest}};
        return s;
    }

    // A commit that left the group with `after` (this device included) and had `before`, by `committer`;
    // in a channel the team group lists `team_members`. `prep` may change the stored state first.
    Judged judge(bool channel, std::vector<std::string> after, const std::vector<std::string>& before,
                 const std::string& committer, std::vector<std::string> team_members = {},
                 const std::function<void(Inner&, const std::string& conversation)>& prep = {}) {
        in = testing::conv_state(kMe, dir.path);
        std::vector<std::string> others;
        for (const auto& d : after)
            if (d != kMe) others.push_back(d);
        const std::string conv = testing::local_group(*in, others);
        const std::string team = channel ? kTeam : conv;
        if (team_members.empty()) team_members = accounts_of(after);
        testing::add_record(*in, team, team_members, ConvKind::team);
        team_log::LogState s = rules();
        if (channel) {
            testing::add_record(*in, conv, accounts_of(after), ConvKind::channel).team = team;
            team_log::ChannelRules r;
            r.creator = "a@y.org";
            s.channels[conv] = r;
        }
        testing::store_log(*in, team, s);
        if (prep) prep(*in, conv);
        return police(conv, before, committer);
    }

    Judged police(const std::string& conv, const std::vector<std::string>& before,
                  const std::string& committer) {
        Judged j;
        j.conversation = conv;
        auto group = in->device.conversation(wexa_base::unhex(conv).value()).value();
        auto gov = in->governing(conv);
        std::vector<UiEvent> events;
        if (gov) events = in->police_commit(conv, group, *gov, committer, before);
        for (const auto& e : events) j.kinds.push_back(json::to_value(e).find("kind")->as_string());
        const std::string team = gov ? gov->team() : conv;
        if (auto rows = in->teams.log.audit.find(team); rows != in->teams.log.audit.end())
            for (const auto& row : rows->second)
                if (row.conversation == conv) j.audit.emplace_back(row.action, row.detail);
        if (auto m = in->messages.find(conv); m != in->messages.end() && !m->second.empty())
            j.line = *m->second.back().system;
        if (auto r = in->teams.log.recover.find(conv); r != in->teams.log.recover.end()) j.entry = r->second;
        return j;
    }

    testing::FrozenClock clock;
    testing::ConvDir dir;
    std::unique_ptr<Inner> in;
};

TEST_F(Police, InvitesByAdminsOnlyInTheTeamGroup) {
    auto j = judge(false, {kMe, kOwner, "m@y.org/a", "x@y.org/b"}, {kMe, kOwner, "m@y.org/a"}, "m@y.org/a",
                   {}, [](Inner& x, const std::string& c) {
                       x.teams.log.logs[c].state.settings.invite = team_log::Allowed::admins;
                   });
    EXPECT_EQ(j.kinds, (std::vector<std::string>{"alert", "settings"}));
    EXPECT_EQ(j.line, "m@y.org tried an unauthorised change: adding x@y.org (only admins may invite)");
    EXPECT_EQ(j.audit, (std::vector<std::pair<std::string, std::string>>{
                           {"member_added", "added x@y.org"},
                           {"unauthorised", "adding x@y.org (only admins may invite)"}}));
    ASSERT_TRUE(j.entry);
    EXPECT_EQ(j.entry->drop, (std::set<std::string>{"x@y.org/b"}));
    EXPECT_EQ(j.entry->offender, "m@y.org");
    EXPECT_EQ(j.entry->due, clock.now() + 15'000);
    EXPECT_EQ(j.entry->tries, 0);
}

TEST_F(Police, ChannelRules) {
    const std::vector<std::string> team{"a@y.org",  "adm@y.org", "g@y.org", "m@y.org",
                                        "me@y.org", "o2@y.org",  "t@y.org"};
    struct Case {
        const char* what;
        std::vector<std::string> after, before;
        std::string committer;
        std::string reason;  // empty: legitimate
        std::function<void(Inner&, const std::string&)> prep;
    };
    const std::vector<Case> cases{
        {"an outsider",
         {kMe, kOwner, "m@y.org/a", "x@y.org/b"},
         {kMe, kOwner, "m@y.org/a"},
         "m@y.org/a",
         "adding x@y.org, who is not in the workspace"},
        {"one the team's undo drops",
         {kMe, kOwner, "m@y.org/a", "t@y.org/b"},
         {kMe, kOwner, "m@y.org/a"},
         "m@y.org/a",
         "adding t@y.org, who is not in the workspace",
         [](Inner& x, const std::string&) { x.teams.log.recover[kTeam].drop = {"t@y.org/b"}; }},
        {"a guest adding",
         {kMe, kOwner, "g@y.org/g", "t@y.org/b"},
         {kMe, kOwner, "g@y.org/g"},
         "g@y.org/g",
         "a guest adding t@y.org"},
        {"a member adding",
         {kMe, kOwner, "m@y.org/a", "t@y.org/b"},
         {kMe, kOwner, "m@y.org/a"},
         "m@y.org/a",
         ""},
        {"an admin removing the only owner",
         {kMe, "adm@y.org/d"},
         {kMe, kOwner, "adm@y.org/d"},
         "adm@y.org/d",
         "removing a@y.org"},
        {"an owner removing an owner", {kMe, "o2@y.org/o"}, {kMe, kOwner, "o2@y.org/o"}, "o2@y.org/o", ""},
    };
    for (const auto& k : cases) {
        auto j = judge(true, k.after, k.before, k.committer, team, k.prep);
        if (k.reason.empty()) {
            EXPECT_TRUE(j.kinds.empty()) << k.what;
            EXPECT_FALSE(j.entry) << k.what;
            continue;
        }
        EXPECT_EQ(j.line,
                  wexa_proto::account_or_empty(k.committer) + " tried an unauthorised change: " + k.reason)
            << k.what;
        ASSERT_TRUE(j.entry) << k.what;
    }
    auto owner = judge(true, {kMe, "adm@y.org/d"}, {kMe, kOwner, "adm@y.org/d"}, "adm@y.org/d", team);
    EXPECT_EQ(owner.entry->re_add, (std::set<std::string>{"a@y.org"}));
    auto by_owner = judge(true, {kMe, "o2@y.org/o"}, {kMe, kOwner, "o2@y.org/o"}, "o2@y.org/o", team);
    EXPECT_EQ(by_owner.audit,
              (std::vector<std::pair<std::string, std::string>>{{"member_removed", "removed a@y.org"}}));
}

TEST_F(Police, ReasonsRowsAndLeavers) {
    // A guest adds x and removes m: both reasons, additions first.
    auto two = judge(false, {kMe, kOwner, "g@y.org/g", "x@y.org/b"}, {kMe, kOwner, "g@y.org/g", "m@y.org/a"},
                     "g@y.org/g");
    EXPECT_EQ(two.line, "g@y.org tried an unauthorised change: a guest adding x@y.org; removing m@y.org");
    EXPECT_EQ(two.entry->re_add, (std::set<std::string>{"m@y.org"}));

    // One of n's two devices: judged as removing n, but n keeps a device, so no row says so. The
    // entry waits for that device, not merely for the account.
    auto one = judge(false, {kMe, kOwner, "m@y.org/a", "n@y.org/1"},
                     {kMe, kOwner, "m@y.org/a", "n@y.org/1", "n@y.org/2"}, "m@y.org/a");
    ASSERT_FALSE(one.audit.empty());
    EXPECT_EQ(one.audit[0], (std::pair<std::string, std::string>{"unauthorised", "removing n@y.org"}));
    EXPECT_EQ(std::count_if(one.audit.begin(), one.audit.end(),
                            [](const auto& row) { return row.first == "member_removed"; }),
              0);
    EXPECT_EQ(one.line, "m@y.org tried an unauthorised change: removing n@y.org");
    ASSERT_TRUE(one.entry);
    EXPECT_EQ(one.entry->re_add, (std::set<std::string>{"n@y.org"}));
    EXPECT_EQ(one.entry->removed, (std::set<std::string>{"n@y.org/2"}));

    // Leaving, and removing one who left, are no offence.
    auto own = judge(false, {kMe, kOwner}, {kMe, kOwner, "m@y.org/a"}, "m@y.org/a");
    EXPECT_TRUE(own.kinds.empty());
    EXPECT_EQ(own.audit,
              (std::vector<std::pair<std::string, std::string>>{{"member_removed", "m@y.org left"}}));
    auto leaver = judge(false, {kMe, kOwner, "m@y.org/a"}, {kMe, kOwner, "m@y.org/a", "n@y.org/1"},
                        "m@y.org/a", {}, [](Inner& x, const std::string& c) { x.note_left(c, "n@y.org"); });
    EXPECT_TRUE(leaver.kinds.empty());
    EXPECT_EQ(leaver.audit,
              (std::vector<std::pair<std::string, std::string>>{{"member_removed", "n@y.org left"}}));

    // A leaver added again is a member like any other: removing them is judged.
    auto back = judge(false, {kMe, kOwner, "m@y.org/a", "n@y.org/1"}, {kMe, kOwner, "m@y.org/a"}, kOwner, {},
                      [](Inner& x, const std::string& c) { x.note_left(c, "n@y.org"); });
    EXPECT_FALSE(in->teams.log.left.contains(back.conversation));

    // A key-only commit writes no row but ends an entry the group now matches.
    auto keys = judge(false, {kMe, kOwner, "m@y.org/a"}, {kMe, kOwner, "m@y.org/a"}, "m@y.org/a", {},
                      [](Inner& x, const std::string& c) {
                          auto& r = x.teams.log.recover[c];
                          r.offender = "m@y.org";
                          r.drop = {"x@y.org/b"};
                          r.due = now_ms() + 15'000;
                      });
    EXPECT_EQ(keys.kinds, (std::vector<std::string>{"settings"}));
    EXPECT_EQ(keys.line, "Restored after an unauthorised change");
    EXPECT_EQ(keys.audit,
              (std::vector<std::pair<std::string, std::string>>{{"recovered", "undid m@y.org's change"}}));
    EXPECT_FALSE(keys.entry);

    // Nothing governs a plain group.
    in = testing::conv_state(kMe, dir.path);
    const std::string plain = testing::local_group(*in, {"x@y.org/b"});
    testing::add_record(*in, plain, {"me@y.org", "x@y.org"});
    auto none = police(plain, {kMe}, "x@y.org/b");
    EXPECT_TRUE(none.kinds.empty());
    EXPECT_TRUE(in->teams.log.audit.empty());
}

TEST_F(Police, StrikesAndTheUndoOfAnotherDevice) {
    // The third refused commit of a member also drops the member's own devices; an admin's never.
    for (const std::string offender : {"m@y.org/a", "adm@y.org/d"}) {
        auto j = judge(false, {kMe, offender, "x@y.org/b"}, {kMe, offender, kOwner}, offender, {},
                       [&](Inner& x, const std::string& c) {
                           x.teams.log.strikes[c + " " + wexa_proto::account_or_empty(offender)] = 2;
                       });
        ASSERT_TRUE(j.entry) << offender;
        EXPECT_EQ(j.entry->drop.contains(offender), offender == "m@y.org/a") << offender;
        EXPECT_EQ(in->teams.log.strikes[j.conversation + " " + wexa_proto::account_or_empty(offender)], 3u);
    }

    // Another device struck m a third time and removed m's devices with x's: still the undo here.
    auto undo = judge(false, {kMe, kOwner}, {kMe, kOwner, "m@y.org/a", "x@y.org/b"}, kOwner, {},
                      [](Inner& x, const std::string& c) {
                          auto& r = x.teams.log.recover[c];
                          r.offender = "m@y.org";
                          r.drop = {"x@y.org/b"};
                          r.due = now_ms() + 15'000;
                      });
    EXPECT_EQ(undo.kinds, (std::vector<std::string>{"settings"}));
    EXPECT_EQ(undo.line, "Restored after an unauthorised change");
    EXPECT_FALSE(undo.entry);
}

// An entry for n, who lost the device n/2 while keeping n/1, ends only when n/2 is back or n gained
// a device since; an entry in the older form, without removed devices, ends when the account is in.
TEST_F(Police, AnEntryEndsWhenTheRemovedDevicesAreBack) {
    struct Case {
        const char* what;
        std::vector<std::string> after, before;
        std::set<std::string> removed;
        bool done;
    };
    const std::vector<std::string> kept{kMe, kOwner, "n@y.org/1"};
    const std::vector<Case> cases{
        {"a key-only commit", kept, kept, {"n@y.org/2"}, false},
        {"the device back", {kMe, kOwner, "n@y.org/1", "n@y.org/2"}, kept, {"n@y.org/2"}, true},
        {"a new device of n", {kMe, kOwner, "n@y.org/1", "n@y.org/3"}, kept, {"n@y.org/2"}, true},
        {"another account's new device", {kMe, kOwner, "n@y.org/1", "m@y.org/a"}, kept, {"n@y.org/2"}, false},
        {"the older form", kept, kept, {}, true},
    };
    for (const auto& k : cases) {
        auto j = judge(false, k.after, k.before, kOwner, {}, [&](Inner& x, const std::string& c) {
            x.teams.log.recover[c] =
                team_log::Recover{{"n@y.org"}, {}, "m@y.org", now_ms() + 15'000, 0, k.removed};
        });
        EXPECT_EQ(!j.entry, k.done) << k.what;
        EXPECT_EQ(j.line == "Restored after an unauthorised change", k.done) << k.what;
    }
}

// While m's change in a channel waits to be undone, a commit that also removes m's devices is the undo
// only when it removes nothing but the entry's devices to drop, or comes from the elected device (here
// b's, a member's: no channel admin is in).
TEST_F(Police, WhoseRemovalOfAnOffendersDevicesIsTheUndo) {
    struct Case {
        const char* what;
        std::string committer;
        std::vector<std::string> after;
        std::string line;  // the refusal, or empty for the undo
    };
    const std::string elected = "b@y.org/b";
    const std::vector<std::string> before{kMe, elected, "g@y.org/g", "m@y.org/a", "x@y.org/b"};
    const std::vector<Case> cases{
        {"a guest",
         "g@y.org/g",
         {kMe, elected, "g@y.org/g", "x@y.org/b"},
         "g@y.org tried an unauthorised change: removing m@y.org"},
        {"a guest dropping only the entry's", "g@y.org/g", {kMe, elected, "g@y.org/g", "m@y.org/a"}, ""},
        {"the elected device", elected, {kMe, elected, "g@y.org/g"}, ""},
    };
    for (const auto& k : cases) {
        auto j = judge(true, k.after, before, k.committer, accounts_of(before),
                       [](Inner& x, const std::string& c) {
                           x.teams.log.recover[c] =
                               team_log::Recover{{}, {"x@y.org/b"}, "m@y.org", now_ms() + 15'000, 0, {}};
                       });
        if (k.line.empty()) {
            EXPECT_EQ(j.line, "Restored after an unauthorised change") << k.what;
            EXPECT_FALSE(j.entry) << k.what;
            continue;
        }
        EXPECT_EQ(j.line, k.line) << k.what;
        ASSERT_TRUE(j.entry) << k.what;
        EXPECT_EQ(j.entry->offender, "g@y.org") << k.what;
        EXPECT_EQ(j.entry->re_add, (std::set<std::string>{"m@y.org"})) << k.what;
        EXPECT_EQ(j.entry->removed, (std::set<std::string>{"m@y.org/a"})) << k.what;
    }
}

TEST_F(Police, RunsThatFailOrFindNothingToDo) {
    in = testing::conv_state(kMe, dir.path);
    // No group to open: the entry goes silently.
    in->teams.log.recover["ab"].offender = "m@y.org";
    EXPECT_TRUE(in->run_recovery("ab").empty());
    EXPECT_FALSE(in->teams.log.recover.contains("ab"));

    const std::string conv = testing::local_group(*in, {"m@y.org/a"});
    testing::add_record(*in, conv, {"m@y.org", "me@y.org"});
    // Nothing left to do: no commit, the entry ends.
    in->teams.log.recover[conv] = team_log::Recover{{"m@y.org"}, {"x@y.org/b"}, "m@y.org", 0, 0, {}};
    auto events = in->run_recovery(conv);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<UiEvent::Members>(events[0].value));
    EXPECT_TRUE(std::holds_alternative<UiEvent::Settings>(events[1].value));
    EXPECT_FALSE(in->teams.log.recover.contains(conv));
    EXPECT_EQ(*in->messages[conv].back().system, "Restored after an unauthorised change");

    // The home cannot be reached: logged, tried again after 15 s, given up at nine tries.
    testing::LogLines warned("wexa_client::team_log");
    in->teams.log.recover[conv] = team_log::Recover{{"z@y.org"}, {}, "m@y.org", 0, 0, {}};
    EXPECT_TRUE(in->run_recovery(conv).empty());
    EXPECT_EQ(warned.count("recovery in " + conv + ": "), 1u);
    EXPECT_EQ(in->teams.log.recover[conv].tries, 1);
    EXPECT_EQ(in->teams.log.recover[conv].due, clock.now() + 15'000);
    for (int i = 2; i < 9; ++i) (void)in->run_recovery(conv);
    EXPECT_EQ(in->teams.log.recover[conv].tries, 8);
    (void)in->run_recovery(conv);
    EXPECT_FALSE(in->teams.log.recover.contains(conv));
}

TEST_F(Police, TheStepRunsWhatIsDue) {
    in = testing::conv_state(kMe, dir.path);
    in->teams.log.recover["aa"].due = clock.now();
    in->teams.log.recover["bb"].due = clock.now() + 1;
    (void)in->log_step();
    EXPECT_FALSE(in->teams.log.recover.contains("aa"));
    EXPECT_TRUE(in->teams.log.recover.contains("bb"));
}

}  // namespace
}  // namespace wexa_client
