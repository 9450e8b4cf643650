// The team commands' own argument checks, before any client is taken.
#include "app/src/teams/teams.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/tests/dispatch_call.hpp"

namespace wexa_app_lib {
namespace {

using testing::call_command;

// Checks the clean-up of names and account lists directly, then the same rules through the
// commands. An empty state is enough: a command whose own check fails answers with that check's
// words, and one that passes goes on to find nobody signed in. The order of the checks is thus
// visible in the error text alone.
TEST(TeamArgs, NamesAndAccountLists) {
    EXPECT_EQ(teams::name_of("  ##general ", "channel").value(), "general");
    EXPECT_EQ(teams::name_of("# ", "channel").error(), "give the channel a name");
    EXPECT_EQ(teams::name_of("###", "workspace").error(), "give the workspace a name");
    EXPECT_EQ(teams::name_of("# #", "workspace").error(), "give the workspace a name");
    EXPECT_EQ(teams::name_of("#a #b", "channel").value(), "a #b");
    EXPECT_EQ(teams::name_of("  # Design  ", "workspace").value(), "Design");
    EXPECT_EQ(teams::clean({" Ann ", "ann", "", "BOB"}), (std::vector<std::string>{"ann", "bob"}));
    // Lower-casing goes beyond ASCII: the capital and small accented letters become the same
    // account once the trailing space is gone, and the second is dropped.
    EXPECT_EQ(teams::clean({"\u00c9va@x.test", "\u00e9va@x.test "}),
              (std::vector<std::string>{"\u00e9va@x.test"}));
}

TEST(TeamArgs, OwnChecksComeBeforeTheSignInCheck) {
    AppState state;
    commands::Dispatcher d{wexa_base::rt::jobs()};
    teams::attach_commands(d, state);
    struct Case {
        std::string name, args, want;
    };
    // The first rows hold input that is empty only after cleaning, such as marks or blanks. The
    // last three have nothing to object to, so they show that the sign-in check does follow.
    const Case cases[] = {
        {"team_create", R"({"name":"###","topic":"","accounts":[]})", "give the workspace a name"},
        {"team_channel_create", R"({"team":"t","name":"# ","topic":"","public":true,"accounts":[]})",
         "give the channel a name"},
        {"team_rename", R"({"team":"t","name":"# #","topic":null})", "give the workspace a name"},
        {"team_invite", R"({"team":"t","accounts":[" ",""]})", "add at least one person"},
        {"team_invite_as", R"({"team":"t","accounts":[],"role":"admin"})", "add at least one person"},
        {"team_remove", R"({"team":"t","accounts":["  "]})", "choose someone to remove"},
        {"team_set_icon", R"({"team":"t","data":"iVBORw0KGgo"})", "that picture could not be read"},
        {"team_create", R"({"name":"Design","topic":"","accounts":[]})", "not signed in"},
        {"team_set_icon", R"({"team":"t","data":null})", "not signed in"},
        {"teams", "{}", "not signed in"},
    };
    for (const auto& c : cases) {
        auto r = call_command(d, c.name, c.args);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.text, c.want) << c.name << " " << c.args;
    }
}

}  // namespace
}  // namespace wexa_app_lib
