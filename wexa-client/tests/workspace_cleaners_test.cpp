// The shared text cleaners, the roster digest and the repair of stored conversation records.
#include "wexa-client/src/records/conversations/workspace.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "wexa-client/src/records/team/workspace_prefs.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client::workspace {
namespace {

// Copies bytes, so the result holds n characters but n times the bytes of s: times(kEmoji, 3) is 3
// characters in 12 bytes. An n of 0 gives the empty string.
std::string times(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

const std::string kEmoji = "\xF0\x9F\x98\x80";  // four bytes, one character
// Both sentences are compared whole with the refusal text, so a change of wording or of a limit in
// the cleaners has to be repeated here.
const std::string kNames = "names are 1..80 characters";
const std::string kTopics = "topics are at most 250 characters";

TEST(WorkspaceCleaners, PlainText) {
    struct Row {
        std::string text;
        std::size_t max;
        bool ok;
    };
    // The limit is inclusive: "ab" fails with a max of 1 and passes with 2. The rows with control
    // characters allow 10, far more than they hold, so their refusal can only come from the
    // character itself.
    const std::vector<Row> rows = {
        {"", 0, true},
        {"ab", 1, false},
        {"ab", 2, true},
        {"a\tb", 10, false},
        {"a\nb", 10, false},
        {"a\x7f", 10, false},
        {"a\xC2\x85", 10, false},     // U+0085, a C1 control
        {"a\xE2\x80\x8F", 10, true},  // U+200F, a format character
        {times(kEmoji, 3), 3, true},  // counted in characters, not bytes
        {times(kEmoji, 4), 3, false},
    };
    for (const auto& r : rows) EXPECT_EQ(plain_text(r.text, r.max), r.ok) << r.text;
}

TEST(WorkspaceCleaners, TitlesAndTopics) {
    struct Row {
        std::string text;
        std::optional<std::string> title;  // nothing: refused
    };
    // The first row loses its outer blanks, then the run of number signs, then the blank behind
    // it. A text with nothing left after that is refused, so "#" fares like a row of blanks.
    // Eighty emoji pass although they take 320 bytes.
    const std::vector<Row> titles = {
        {"  ## Design  ", "Design"},
        {"# #x", "#x"},                        // the leading run is removed once
        {"\xE3\x80\x80Plan\xC2\xA0", "Plan"},  // Unicode blanks trim too
        {"#", std::nullopt},
        {"   ", std::nullopt},
        {"a\nb", std::nullopt},
        {times(kEmoji, 80), times(kEmoji, 80)},
        {times(kEmoji, 81), std::nullopt},
    };
    // The cleaned text, or the refusal as a plain sentence.
    const auto check = [](const Row& r, const Result<std::string>& got, const std::string& refusal) {
        // An ASSERT inside this lambda returns from the lambda only. A failed row therefore skips
        // the lines that would read a missing value or error, and the loop goes on with the next
        // row.
        if (r.title) {
            ASSERT_TRUE(got.ok()) << r.text;
            EXPECT_EQ(*got, *r.title);
        } else {
            ASSERT_FALSE(got.ok()) << r.text;
            // The kind is checked apart from the text because callers can branch on it, while
            // to_string gives just the sentence for this kind, with no prefix.
            EXPECT_TRUE(got.error().is<Error::Refused>());
            EXPECT_EQ(got.error().to_string(), refusal);
        }
    };
    for (const auto& r : titles) check(r, clean_title(r.text), kNames);

    // Unlike a title, a topic may be empty. A tab inside is refused with the same sentence as a
    // text of 251 characters, so one expected refusal serves for both causes.
    const std::vector<Row> topics = {
        {"", ""},
        {"  the plan  ", "the plan"},
        {std::string(250, 'x'), std::string(250, 'x')},
        {std::string(251, 'x'), std::nullopt},
        {"a\tb", std::nullopt},
    };
    for (const auto& r : topics) check(r, clean_topic(r.text), kTopics);
}

TEST(WorkspaceCleaners, AccountsAndMentions) {
    struct Row {
        std::string text;
        std::optional<std::string> account;
        std::optional<std::string> mention;
    };
    // Trimming and lower-casing come before the checks, so the first row passes in both cleaners.
    // A mention also takes the lone star and an at sign with 1 to 32 characters behind it: 32
    // letters pass, while 33 or none are refused.
    const std::vector<Row> rows = {
        {"  Bob@Example.COM ", "bob@example.com", "bob@example.com"},
        {"bob", std::nullopt, std::nullopt},
        {"bob@localhost", std::nullopt, std::nullopt},  // a home needs a dot
        {" * ", std::nullopt, "*"},
        {"@OPS", std::nullopt, "@ops"},
        {"@" + std::string(32, 'a'), std::nullopt, "@" + std::string(32, 'a')},
        {"@" + std::string(33, 'a'), std::nullopt, std::nullopt},
        {"@", std::nullopt, std::nullopt},
        {"@a b", std::nullopt, std::nullopt},
        {"@dev.ops_1-x", std::nullopt, "@dev.ops_1-x"},
        {"@\xC3\xA9t\xC3\xA9", std::nullopt, std::nullopt},  // only a-z after the at sign
    };
    for (const auto& r : rows) {
        // Comparing optionals covers both outcomes at once: an expected refusal fails if any text
        // comes back, and an expected text fails if nothing does.
        EXPECT_EQ(clean_account(r.text), r.account) << r.text;
        EXPECT_EQ(clean_mention(r.text), r.mention) << r.text;
    }
}

TEST(WorkspaceCleaners, ShortPreview) {
    struct Row {
        std::string text;
        std::string preview;
    };
    // The cut counts characters and the ellipsis comes on top: 60 stay as they are, while 61
    // become 60 plus the ellipsis, which is again 61 characters long.
    const std::vector<Row> rows = {
        {"", ""},
        {std::string(60, 'a'), std::string(60, 'a')},
        {std::string(61, 'a'), std::string(60, 'a') + "\u2026"},
        {times(kEmoji, 61), times(kEmoji, 60) + "\u2026"},
        {" line\none ", " line\none "},  // neither trimmed nor filtered
    };
    for (const auto& r : rows) EXPECT_EQ(short_preview(r.text), r.preview) << r.text;
}

TEST(WorkspaceCleaners, DevicesDigest) {
    // A fixed value pins down the exact digest, so a change in how the list is joined, hashed or
    // encoded shows up here. Comparing two computed digests with each other would miss it.
    const std::string expected = "zgWcObjl4SfmtSr9PK+b+DBZXcmMqdu0mbs8dT1FgWA=";
    EXPECT_EQ(devices_digest({"bob@example.com/phone", "alice@example.com/laptop"}), expected);
    // The same two devices in the other order must give the same digest, so the function can't
    // depend on the order in which a caller lists them.
    EXPECT_EQ(devices_digest({"alice@example.com/laptop", "bob@example.com/phone"}), expected);
    // Padded Base64 turns 32 bytes into 11 groups of 4 characters, hence 44.
    EXPECT_EQ(devices_digest({"alice@example.com/laptop"}).size(), 44u);
    EXPECT_NE(devices_digest({"alice@example.com/laptop"}), expected);
    // The added device belongs to an account already in the list, so the digest has to cover whole
    // device ids and not just accounts.
    EXPECT_NE(devices_digest({"alice@example.com/laptop", "bob@example.com/phone", "bob@example.com/pad"}),
              expected);
}

TEST(WorkspaceCleaners, SanitizeConversation) {
    struct Row {
        std::string name;
        std::function<void(ConversationInfo&)> set;
        std::function<void(const ConversationInfo&)> check;
    };
    // The 150 pins are distinct and well formed, so only the limit can remove any. The matching
    // row expects p0 to p99, which also shows that the first ones are kept and in order.
    std::vector<std::string> many;
    for (int i = 0; i < 150; ++i) many.push_back("p" + std::to_string(i));
    // Declared before the rows because some of their lambdas capture it, and the pin list above,
    // by reference.
    const std::string team = std::string(32, 'a');
    const std::vector<Row> rows = {
        {"topic cut, not refused", [](auto& c) { c.topic = std::string(300, 't') + "\t"; },
         [](const auto& c) { EXPECT_EQ(c.topic, std::string(250, 't')); }},
        {"malformed pins dropped",
         [](auto& c) {
             // Of the five, "a b" fails on its blank, the empty one on its length and the third on
             // having 65 characters. Letters of both cases, digits, hyphen and underscore pass.
             c.pins = {"ab12", "a b", "", std::string(65, 'x'), "A-z_9"};
         },
         [](const auto& c) {
             EXPECT_EQ(c.pins, (std::vector<std::string>{"ab12", "A-z_9"}));
         }},
        {"at most 100 pins", [&](auto& c) { c.pins = many; },
         [&](const auto& c) {
             EXPECT_EQ(c.pins, std::vector<std::string>(many.begin(), many.begin() + 100));
         }},
        {"direct with 3 members becomes a group",
         [](auto& c) {
             // The kind isn't set here: the row relies on a new record being direct by default.
             c.members = {"a@x.y", "b@x.y", "c@x.y"};
         },
         [](const auto& c) { EXPECT_EQ(c.kind, ConvKind::group); }},
        {"direct with 2 members stays direct",
         [](auto& c) {
             c.members = {"a@x.y", "b@x.y"};
         },
         [](const auto& c) { EXPECT_EQ(c.kind, ConvKind::direct); }},
        {"channel with 10 members stays a channel",
         [](auto& c) {
             c.kind = ConvKind::channel;
             c.members = std::vector<std::string>(10, "a@x.y");
         },
         [](const auto& c) { EXPECT_EQ(c.kind, ConvKind::channel); }},
        {"preferences cleaned",
         [](auto& c) {
             c.prefs.section = "  Work ";
             c.prefs.mute_until = 0;
             c.prefs.people = {{"Bob@X.Y", PersonNotify::always},
                               {"nobody", PersonNotify::never},
                               {"c@x.y", PersonNotify::default_}};
         },
         [](const auto& c) {
             EXPECT_EQ(c.prefs.section, "Work");
             EXPECT_FALSE(c.prefs.mute_until);
             EXPECT_EQ(c.prefs.people,
                       (std::map<std::string, PersonNotify>{{"bob@x.y", PersonNotify::always}}));
         }},
        {"invalid team id dropped", [](auto& c) { c.team = std::string(31, 'a'); },
         [](const auto& c) { EXPECT_FALSE(c.team); }},
        {"directory keeps valid entries under their own id",
         [&](auto& c) {
             c.team = team;
             c.team_dir[team] = {.id = team, .name = "general", .public_ = true, .ts = 5};
             // The entry is complete, but its key differs from its own id, which is reason enough
             // to drop it.
             c.team_dir[std::string(32, 'b')] = {.id = team, .name = "wrong key", .public_ = true, .ts = 5};
             // Key and id agree here; the entry goes because public_ is left at its default.
             c.team_dir[std::string(32, 'c')] = {.id = std::string(32, 'c'), .name = "private", .ts = 5};
         },
         [&](const auto& c) {
             EXPECT_EQ(c.team, team);
             // Has to stop the check on failure, since the next line reads begin(), which must not
             // be dereferenced on an empty map.
             ASSERT_EQ(c.team_dir.size(), 1u);
             EXPECT_EQ(c.team_dir.begin()->second.name, "general");
         }},
    };
    for (const auto& r : rows) {
        // Adds the row's name to failures raised inside the lambdas, which would otherwise show
        // only the lambda's own line.
        SCOPED_TRACE(r.name);
        ConversationInfo c{.id = "c1"};
        r.set(c);
        sanitize_conversation(c);
        r.check(c);
    }
}

}  // namespace
}  // namespace wexa_client::workspace
