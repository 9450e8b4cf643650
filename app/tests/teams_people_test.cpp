// The people commands' argument checks, before any client is taken.
#include "app/src/teams/teams_people.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/tests/dispatch_call.hpp"

namespace wexa_app_lib {
namespace {

using testing::call_command;

// Sends the people commands with nobody signed in and tells from the error text how far each one
// got. A row marked true must stop at its arguments; the others must get past them and fail only
// for want of a client. The profile with a number as its display name is among the latter, so that
// check does not look inside the profile.
TEST(PeopleArgs, NamedArgumentsAreCheckedBeforeTheSignIn) {
    AppState state;
    commands::Dispatcher d{wexa_base::rt::jobs()};
    teams::attach_people_commands(d, state);
    struct Case {
        std::string name, args;
        bool argument_error;
    };
    const Case cases[] = {
        {"presence_set", R"({"state":"busy"})", true},
        {"presence_set", R"({"state":"dnd"})", false},
        {"team_members", R"({"team":"t","query":null,"role":"boss"})", true},
        {"team_members", R"({"team":"t","query":" a ","role":null})", false},
        {"team_set_profile", R"({"team":"t","profile":null})", true},
        {"team_set_profile", R"({"team":"t","profile":{"display_name":5}})", false},
        {"team_ask_decide", R"({"team":"t","account":"a@h","approve":true})", false},
        {"presence_sharing", "{}", false},
    };
    for (const auto& c : cases) {
        auto r = call_command(d, c.name, c.args);
        EXPECT_FALSE(r.ok) << c.name;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check.
        if (c.argument_error)
            EXPECT_EQ(r.text.rfind("invalid args `", 0), 0u) << c.name << " " << r.text;
        else
            EXPECT_EQ(r.text, "not signed in") << c.name << " " << c.args;
    }
}

}  // namespace
}  // namespace wexa_app_lib
