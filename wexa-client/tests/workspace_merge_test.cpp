// Merging a conversation record from another device of this account into the local one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client::workspace {
namespace {

using team::DirEntry;

// Thirty-two characters make a valid team id. The parentheses matter: with braces the string would
// consist of two characters.
const std::string kTeamA(32, 'a');
const std::string kTeamB(32, 'b');

// Gives prefix0 up to the prefix with n-1. It both fills a record and states the expected list, so
// the order of the pins is compared as well.
std::vector<std::string> pins(int n, const std::string& prefix = "p") {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

TEST(WorkspaceMerge, OneRowPerRule) {
    struct Row {
        std::string name;
        // The second record stands for the other device's copy. The check sees the local one
        // alone, because the merge writes its result there.
        std::function<void(ConversationInfo& local, ConversationInfo& in)> set;
        std::function<void(const ConversationInfo& merged)> check;
    };
    const std::vector<Row> rows = {
        {"equal stamps keep the local topic",
         [](auto& l, auto& in) {
             l.topic = "local", l.meta_ts["topic"] = 100;
             // Only a greater stamp wins; at 100 against 100 the local value stays.
             in.topic = "incoming", in.meta_ts["topic"] = 100;
         },
         [](const auto& m) { EXPECT_EQ(m.topic, "local"); }},
        {"a newer topic is taken, cut to 250",
         [](auto& l, auto& in) {
             l.topic = "local", l.meta_ts["topic"] = 100;
             // A stamp of 101 beats 100. The 300 characters are cut to 250, where clean_topic
             // would have refused them, so an overlong topic from another device doesn't block the
             // merge.
             in.topic = std::string(300, 'x'), in.meta_ts["topic"] = 101;
         },
         [](const auto& m) {
             EXPECT_EQ(m.topic, std::string(250, 'x'));
             EXPECT_EQ(m.meta_ts.at("topic"), 101u);
         }},
        {"a stamp of 0 never wins", [](auto&, auto& in) { in.archived = true, in.meta_ts["archived"] = 0; },
         [](const auto& m) {
             EXPECT_FALSE(m.archived);
             // The zero stamp isn't stored either, so the field still counts as one without a
             // stamp.
             EXPECT_FALSE(m.meta_ts.contains("archived"));
         }},
        {"kind, archived and public follow newer stamps",
         [](auto& l, auto& in) {
             // Each field is judged by its own stamp and not by the record as a whole: 6 beats 5
             // for kind and archived, while 4 loses to 5 for public.
             l.meta_ts = {{"kind", 5}, {"archived", 5}, {"public", 5}};
             in.kind = ConvKind::channel, in.archived = true, in.public_ = true;
             in.meta_ts = {{"kind", 6}, {"archived", 6}, {"public", 4}};
         },
         [](const auto& m) {
             EXPECT_EQ(m.kind, ConvKind::channel);
             EXPECT_TRUE(m.archived);
             EXPECT_FALSE(m.public_);
         }},
        {"a newer invalid team id clears the local team",
         [](auto& l, auto& in) {
             l.team = kTeamA, l.meta_ts["team"] = 1;
             // Thirty-one characters are no valid id. The newer stamp still wins, so the result is
             // no team and not the old one.
             in.team = std::string(31, 'b'), in.meta_ts["team"] = 2;
         },
         [](const auto& m) { EXPECT_FALSE(m.team); }},
        {"a newer valid team id is taken",
         [](auto& l, auto& in) {
             l.team = kTeamA, l.meta_ts["team"] = 1;
             in.team = kTeamB, in.meta_ts["team"] = 2;
         },
         [](const auto& m) { EXPECT_EQ(m.team, kTeamB); }},
        {"the title stamp merges but the title does not",
         [](auto& l, auto& in) {
             l.title = "mine";
             // There is no local stamp for the title, so a field merged by stamps would become
             // "theirs"; only the stamp 9 is taken over.
             in.title = "theirs", in.meta_ts["title"] = 9;
         },
         [](const auto& m) {
             EXPECT_EQ(m.title, "mine");
             EXPECT_EQ(m.meta_ts.at("title"), 9u);
         }},
        {"with 508 local stamps no stamp or pin changes, the fields still merge",
         [](auto& l, auto& in) {
             // These 503 stamps and the five named ones below make 508, the count at which the
             // merge leaves the stamps alone.
             for (int i = 0; i < 503; ++i) l.meta_ts["x" + std::to_string(i)] = 1;
             l.meta_ts.insert({{"kind", 1}, {"topic", 1}, {"archived", 1}, {"team", 1}, {"public", 1}});
             l.pins = {"m1"};
             in.kind = ConvKind::group, in.topic = "new", in.archived = true, in.team = kTeamB,
             in.public_ = true;
             // All of these are newer than what is stored. The five fields take their new values,
             // but their stamps stay at 1, and so does x0 although its key exists already. With
             // the pin stamps refused, m1 stays pinned and m2 is not added.
             in.meta_ts = {{"kind", 2},   {"topic", 2},  {"archived", 2}, {"team", 2},
                           {"public", 2}, {"pin:m1", 2}, {"pin:m2", 2},   {"x0", 7}};
             in.pins = {"m2"};
         },
         [](const auto& m) {
             EXPECT_EQ(m.meta_ts.size(), 508u);
             EXPECT_EQ(m.meta_ts.at("kind"), 1u);
             EXPECT_EQ(m.meta_ts.at("x0"), 1u);
             EXPECT_EQ(m.pins, std::vector<std::string>{"m1"});
             EXPECT_EQ(m.kind, ConvKind::group);
             EXPECT_EQ(m.topic, "new");
             EXPECT_TRUE(m.archived);
             EXPECT_EQ(m.team, kTeamB);
             EXPECT_TRUE(m.public_);
         }},
        {"a newer pin stamp for an id the incoming list lacks unpins it",
         [](auto& l, auto& in) {
             // Stamp 2 beats 1 and X is missing from the incoming list, which reads as an unpin. Y
             // has no stamp on either side, so nothing happens to it.
             l.pins = {"X", "Y"}, l.meta_ts["pin:X"] = 1;
             in.pins = {"Y"}, in.meta_ts["pin:X"] = 2;
         },
         [](const auto& m) {
             EXPECT_EQ(m.pins, std::vector<std::string>{"Y"});
             EXPECT_EQ(m.meta_ts.at("pin:X"), 2u);
         }},
        {"a newer pin stamp for a listed id moves it to the end",
         [](auto& l, auto& in) {
             // X has no local stamp, so 2 counts as newer. The id is taken out and appended, which
             // turns X, Y into Y, X. Y stays although the incoming list lacks it, because it has
             // no incoming stamp.
             l.pins = {"X", "Y"};
             in.pins = {"X"}, in.meta_ts["pin:X"] = 2;
         },
         [](const auto& m) {
             EXPECT_EQ(m.pins, (std::vector<std::string>{"Y", "X"}));
         }},
        {"with 100 local pins the id is not added but the stamp is taken",
         [](auto& l, auto& in) {
             l.pins = pins(100);
             // The list is full at 100, so X finds no place and no older pin is pushed out for it.
             // The stamp is recorded all the same.
             in.pins = {"X"}, in.meta_ts["pin:X"] = 2;
         },
         [](const auto& m) {
             EXPECT_EQ(m.pins, pins(100));
             EXPECT_EQ(m.meta_ts.at("pin:X"), 2u);
         }},
        {"an older pin stamp leaves the pins alone",
         [](auto& l, auto& in) {
             // The empty incoming list would mean an unpin, but its stamp 4 is older than 5.
             l.pins = {"X"}, l.meta_ts["pin:X"] = 5;
             in.pins = {}, in.meta_ts["pin:X"] = 4;
         },
         [](const auto& m) {
             EXPECT_EQ(m.pins, std::vector<std::string>{"X"});
             EXPECT_EQ(m.meta_ts.at("pin:X"), 5u);
         }},
        {"directory entries merge by beats, new ones are added",
         [](auto& l, auto& in) {
             // Entries are compared one by one: 6 beats 5 for the first team, while 8 loses to 9
             // for the second. The third is new and the fourth is turned away, which leaves three.
             l.team_dir[kTeamA] = {.id = kTeamA, .name = "old", .public_ = true, .ts = 5};
             l.team_dir[kTeamB] = {.id = kTeamB, .name = "keep", .public_ = true, .ts = 9};
             in.team_dir[kTeamA] = {.id = kTeamA, .name = "new", .public_ = true, .ts = 6};
             in.team_dir[kTeamB] = {.id = kTeamB, .name = "lose", .public_ = true, .ts = 8};
             const std::string c(32, 'c');
             in.team_dir[c] = {.id = c, .name = "added", .public_ = true, .ts = 1};
             const std::string d(32, 'd');
             in.team_dir[d] = {.id = d, .name = "private", .ts = 1};  // fails the entry checks
         },
         [](const auto& m) {
             ASSERT_EQ(m.team_dir.size(), 3u);
             EXPECT_EQ(m.team_dir.at(kTeamA).name, "new");
             EXPECT_EQ(m.team_dir.at(kTeamB).name, "keep");
             EXPECT_EQ(m.team_dir.at(std::string(32, 'c')).name, "added");
         }},
        {"equal directory stamps: the greater JSON text wins",
         [](auto& l, auto& in) {
             // The entries differ in the name alone, so "b" gives the greater text. A rule that
             // doesn't depend on which side is local lets two devices settle on the same entry,
             // whichever merges first.
             l.team_dir[kTeamA] = {.id = kTeamA, .name = "a", .public_ = true, .ts = 5};
             in.team_dir[kTeamA] = {.id = kTeamA, .name = "b", .public_ = true, .ts = 5};
         },
         [](const auto& m) { EXPECT_EQ(m.team_dir.at(kTeamA).name, "b"); }},
        {"newer preferences are taken cleaned, older ones are not",
         [](auto& l, auto& in) {
             l.prefs.updated = 10, l.prefs.starred = false;
             // Preferences move as one block under a single time: 11 beats 10. They are cleaned on
             // the way in, so a section of blanks ends up as no section.
             in.prefs.updated = 11, in.prefs.starred = true, in.prefs.section = "   ";
         },
         [](const auto& m) {
             EXPECT_TRUE(m.prefs.starred);
             EXPECT_FALSE(m.prefs.section);
             EXPECT_EQ(m.prefs.updated, 11u);
         }},
        {"equal preference times keep the local ones",
         [](auto& l, auto& in) {
             l.prefs.updated = 10;
             // A tie of 10 against 10 changes nothing, so the incoming star is ignored.
             in.prefs.updated = 10, in.prefs.starred = true;
         },
         [](const auto& m) { EXPECT_FALSE(m.prefs.starred); }},
        {"a direct conversation grown to 3 members becomes a group",
         [](auto& l, auto&) {
             // The incoming record brings nothing here, so the change of kind comes from checking
             // the local member count and not from a merged field.
             l.members = {"a@x.y", "b@x.y", "c@x.y"};
         },
         [](const auto& m) { EXPECT_EQ(m.kind, ConvKind::group); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Both records are new for each row and share the id. Fields a row doesn't set have their
        // defaults, and a missing stamp counts as older than any positive one.
        ConversationInfo local{.id = "c1"};
        ConversationInfo in{.id = "c1"};
        r.set(local, in);
        merge_conversation(local, in);
        r.check(local);
    }
}

}  // namespace
}  // namespace wexa_client::workspace
