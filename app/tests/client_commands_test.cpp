/*
 * Checks what the client commands answer while nobody is signed in. A command is dispatched with
 * JSON arguments, its body runs as a job, and the reply comes back through a promise on which the
 * test waits. Arguments that decode lead to "not signed in", which proves that a body is attached
 * and looks for the client. The other tests fix which checks come before that one: bad data, a
 * blank text, a query that is too short and an item that does not read.
 */
#include "app/src/client_commands.hpp"
#include "wexa-base/src/json.hpp"

#include <gtest/gtest.h>

#include <future>

namespace wexa_app_lib {
namespace {

// The list is kept by hand, so a new command is covered only once its name is added. Commands that
// answer something else to the filler arguments have their own tests: search_messages, for one,
// would answer "[]" to the one-character "x".
constexpr std::string_view kAttached[] = {
    "send_message", "send_text", "send_rich", "outbox_list", "outbox_retry", "outbox_discard",
    "conversations", "messages", "mark_read", "start_conversation", "channel_create", "add_members",
    "remove_members", "leave", "conv_rename", "conv_set_topic", "conv_set_archived", "conv_set_prefs",
    "contacts", "safety_number", "safety_code", "set_verified", "accept_key_change",
    // Decorations.
    "react", "message_edit", "message_delete", "delete_local", "pin", "pinned_messages", "receipts_get",
    "receipts_set", "conv_receipts_set", "message_save", "message_unsave", "saved_list", "set_disappearing",
    "avatar_set", "avatar_home", "avatars",
    // Reminders, scheduled messages, bookmarks and the views.
    "schedule_message", "scheduled_cancel", "remind_me", "reminder_cancel", "later_list", "bookmarks",
    "bookmark_add", "bookmark_remove", "thread_messages", "my_threads", "activity", "conversation_files",
    "gif_service", "gif_search", "gif_media"};

// Arguments that decode for the command, so that what answers is the body.
std::string valid_args(const commands::CommandSpec& spec) {
    // Built from the command's own spec, so a changed argument list needs no change here. A
    // command with a required text "a" and a required flag "b" gets {"a":"x","b":true}.
    wexa_base::json::Writer w;
    w.begin_object();
    for (const auto& a : spec.args) {
        // Left out on purpose: a command has to decode without its optional arguments.
        if (a.optional) continue;
        w.key(a.key);
        switch (a.type) {
            case commands::ArgType::Bool:
                w.boolean(true);
                break;
            case commands::ArgType::TextList:
                w.begin_array();
                w.string("bob@wexa.test");
                w.end_array();
                break;
            case commands::ArgType::U64:
                w.u64(1);
                break;
            // An empty object is enough only where the type needs no field; a command whose named
            // type has required fields would answer with an argument error instead.
            case commands::ArgType::Json:
            case commands::ArgType::Named:
                w.begin_object();
                w.end_object();
                break;
            default:
                w.string("x");
                break;
        }
    }
    w.end_object();
    return w.take();
}

TEST(ClientCommands, EveryBodyWithoutAClientIsNotSignedIn) {
    AppState state;
    commands::Dispatcher d{wexa_base::rt::jobs()};
    attach_client_commands(d, state);
    for (auto name : kAttached) {
        const auto* spec = commands::find(name);
        ASSERT_NE(spec, nullptr) << name;
        EXPECT_TRUE(d.attached(name)) << name;
        std::promise<commands::Reply> p;
        // Stops the test if the command is not taken, because the wait below would never end on a
        // promise that nobody sets.
        ASSERT_TRUE(d.dispatch({std::string(name), valid_args(*spec), {}, {}},
                               [&p](commands::Reply r) { p.set_value(std::move(r)); }));
        // Waits for the job, which also keeps the promise alive until the callback that refers to
        // it has run.
        auto r = p.get_future().get();
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.text, "not signed in") << name;
    }
}

TEST(ClientCommands, APictureThatIsNoBase64IsBadDataEvenSignedOut) {
    AppState state;
    commands::Dispatcher d{wexa_base::rt::jobs()};
    attach_client_commands(d, state);
    std::promise<commands::Reply> p;
    // The picture is decoded before the client is looked up, so the answer is about the data and
    // not about the sign-in.
    ASSERT_TRUE(d.dispatch({"avatar_set", R"({"data":"not base64!"})", {}, {}},
                           [&p](commands::Reply r) { p.set_value(std::move(r)); }));
    auto r = p.get_future().get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "bad data");
}

TEST(ClientCommands, ABlankScheduledTextIsRefusedEvenSignedOut) {
    AppState state;
    commands::Dispatcher d{wexa_base::rt::jobs()};
    attach_client_commands(d, state);
    std::promise<commands::Reply> p;
    ASSERT_TRUE(
        d.dispatch({"schedule_message", R"({"conversation":"c","text":" \n ","thread":null,"at":5})", {}, {}},
                   [&p](commands::Reply r) { p.set_value(std::move(r)); }));
    auto r = p.get_future().get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "write the message first");
}

// What a command answers when called with `args` and nobody signed in.
commands::Reply signed_out(std::string_view name, std::string args) {
    AppState state;
    commands::Dispatcher d{wexa_base::rt::jobs()};
    attach_client_commands(d, state);
    std::promise<commands::Reply> p;
    // EXPECT and not ASSERT, since the function returns a value. The state is declared before the
    // dispatcher and so outlives it.
    EXPECT_TRUE(d.dispatch({std::string(name), std::move(args), {}, {}},
                           [&p](commands::Reply r) { p.set_value(std::move(r)); }));
    return p.get_future().get();
}

TEST(ClientCommands, ASearchOfOneCharacterFindsNothingEvenSignedOut) {
    // The length is taken after trimming and in characters: the second query is one character
    // although it has two bytes in UTF-8, and the third has none left.
    for (const char* query : {"x", " \u00e9 ", "  "}) {
        auto r = signed_out("search_messages", std::string(R"({"query":")") + query + R"("})");
        EXPECT_TRUE(r.ok) << query;
        EXPECT_EQ(r.text, "[]") << query;
    }
    // Two characters are enough to search, and only then is a client needed.
    auto r = signed_out("search_messages", R"({"query":"ab","conversation":null})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "not signed in");
}

TEST(ClientCommands, AGifItemThatDoesNotReadIsAnArgumentError) {
    // The item lacks fields, so decoding fails before the body runs, and the text names the
    // argument and the command.
    auto r = signed_out("gif_send", R"({"conversation":"c","item":{"id":"a"},"tag":"t","replyTo":null})");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.text.starts_with("invalid args `item` for command `gif_send`: ")) << r.text;
    // The same kind of item given as an array, its fields told by position, does decode; the call
    // then reaches the body and stops at the missing client.
    r = signed_out("gif_send",
                   R"({"conversation":"c","item":["a",1,2,"/v1/gifs/media/p.0a"],"tag":"t","replyTo":null})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "not signed in");
}

}  // namespace
}  // namespace wexa_app_lib
