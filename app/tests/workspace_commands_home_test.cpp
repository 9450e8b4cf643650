// The workspace commands through the dispatcher, on a signed-in client of the test home.
#include <gtest/gtest.h>

#include "app/src/teams/workspace.hpp"
#include "app/tests/commands_home.hpp"

namespace wexa_app_lib {
namespace {

using WorkspaceCommands = testing::CommandsHome;

TEST_F(WorkspaceCommands, BodiesDecodeAndAnswer) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    // The slot is the state the attached commands answer from; it is filled before they are
    // attached, and emptied at the end of the test to see them refuse.
    state.slot = c[0];
    c.clear();
    workspace::attach_commands(d, state);

    EXPECT_EQ(call("ws_prefs", "{}").text,
              R"({"enabled":false,"default_direct":"all","default_group":"all","default_channel":"mentions",)"
              R"("people":{},"keywords":[],"dnd":null,"sections":[],"systems":{},"updated":0})");
    // A string where an object belongs fails while the arguments are decoded; only the start of
    // the message is compared.
    auto bad = call("ws_set_prefs", R"({"prefs":"all of them"})");
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.text.starts_with("invalid args `prefs` for command `ws_set_prefs`")) << bad.text;
    // " Ship " goes in and "ship" comes back from the next read, so keywords are trimmed and
    // lower-cased on the way.
    auto set = call("ws_set_prefs", R"({"prefs":{"keywords":[" Ship "],"updated":5}})");
    ASSERT_TRUE(set.ok) << set.text;
    EXPECT_EQ(set.text, "null");
    EXPECT_NE(call("ws_prefs", "{}").text.find(R"("keywords":["ship"])"), std::string::npos);

    // Each row is a command, its arguments and the exact text of the reply, whether that is a
    // result or an error.
    const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
        {"grant_system", R"({"account":" bob ","label":""})", "bob is not user@home"},
        {"revoke_system", R"({"account":"bob@wexa.test"})", "null"},
        {"task_tree", R"({"conversation":"c0ffee"})", "null"},
        {"answer_request", R"({"conversation":"c0ffee","request":"r","key":"k","note":null})", "not found"},
    };
    for (const auto& [name, args, text] : rows) EXPECT_EQ(call(name, args).text, text) << name;

    // The commands look at the slot on each call, so emptying it takes effect without attaching
    // them again.
    state.slot.reset();
    EXPECT_EQ(call("ws_prefs", "{}").text, "not signed in");
}

}  // namespace
}  // namespace wexa_app_lib
