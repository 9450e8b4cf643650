/*
 * Checks the command table, the decoding of JSON arguments, and the dispatcher that runs attached
 * bodies. A command name goes through find to its table row, and decode checks the argument text
 * against that row before a body can read it. The dispatcher tests build a Dispatcher over their
 * own job pool, attach a body by name, send a Request and wait on a promise for the Reply. Bodies
 * must be attached before the request is sent, because a known command without one gets an error
 * reply.
 */
#include "app/src/channel/commands.hpp"
#include "wexa-base/src/json.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <set>

using namespace wexa_app_lib::commands;

namespace {

// Turns the callback interface into a blocking one. When dispatch returns false, a placeholder
// reply is returned without touching the future, since waiting for a callback that never comes
// would hang the test. The callback may hold the promise by reference because get() keeps this
// frame alive until the value is set.
Reply call(const Dispatcher& d, std::string name, std::string args, bool* handled = nullptr) {
    std::promise<Reply> p;
    bool h = d.dispatch(Request{std::move(name), std::move(args), {}, {}},
                        [&](Reply r) { p.set_value(std::move(r)); });
    if (handled) *handled = h;
    if (!h) return Reply{false, false, "unknown", {}};
    return p.get_future().get();
}

}  // namespace

TEST(CommandTable, VocabularyAndModes) {
    const auto& t = table();
    // An exact count, so adding or removing a command means changing this number too.
    ASSERT_EQ(t.size(), 160u);
    std::set<std::string_view> names, sync;
    for (const auto& c : t) {
        // insert reports false in second for a name already in the set, which is how duplicates
        // show up.
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
        EXPECT_GE(c.name.size(), 3u);
        // The upper bound is tight: backup_word_suggestions has exactly 23 characters.
        EXPECT_LE(c.name.size(), 23u);
        if (c.mode == Mode::Sync) sync.insert(c.name);
        // Compares addresses, so find must return the table's own row and not an equal copy.
        EXPECT_EQ(find(c.name), &c);
    }
    // Comparing whole sets catches both a command that lost its Sync mode and one that gained it
    // by mistake.
    EXPECT_EQ(sync, (std::set<std::string_view>{
                        "backup_word_suggestions", "calls_set_vcam", "call_report_support", "calls_vcam",
                        "call_engine", "call_debug", "call_report_stats", "call_take_pending",
                        "call_audio_session", "call_rec_chunk", "backup_check_phrase"}));
    // Lookup is exact: a different case, a shortened name, an empty name and a 200-character name
    // must each give null.
    EXPECT_EQ(find("Status"), nullptr);
    EXPECT_EQ(find("statu"), nullptr);
    EXPECT_EQ(find(""), nullptr);
    EXPECT_EQ(find(std::string(200, 'a')), nullptr);
    int raw = 0;
    // The comparison adds 1 for a Raw row and 0 otherwise. RawBody is a separate kind and is not
    // counted here.
    for (const auto& c : t) raw += c.result == ResultKind::Raw;
    EXPECT_EQ(raw, 4);
    EXPECT_EQ(find("call_rec_chunk")->result, ResultKind::RawBody);
}

TEST(Decode, ArgumentRules) {
    struct Case {
        const char* command;
        const char* args;
        bool ok;
        const char* needle;  // part of the error text
    };
    // The rows sit on the edges of the rules. A required text refuses null, while the optional
    // replyTo takes null as absent. `at` accepts 18446744073709551615, the largest 64-bit value,
    // but no negative or fraction. `w` accepts 4294967295 and refuses 4294967296, one past 32
    // bits. Empty argument text passes for a command that needs nothing.
    const Case cases[] = {
        {"status", R"({"x":1,"y":[{}]})", true, ""},
        {"status", "", true, ""},
        {"messages", "{}", false, "`conversation` for command `messages`"},
        {"messages", R"({"conversation":5})", false, "`conversation` for command `messages`"},
        {"messages", R"({"conversation":null})", false, "`conversation`"},
        {"messages", "[]", false, "JSON object"},
        {"messages", "{", false, "JSON object"},
        {"send_message", R"({"conversation":"c","text":"t","replyTo":null})", true, ""},
        {"send_message", R"({"conversation":"c","text":"t","replyTo":7})", false, "`replyTo`"},
        {"set_disappearing", R"({"conversation":"c"})", true, ""},
        {"schedule_message", R"({"conversation":"c","text":"t","at":-1})", false, "`at`"},
        {"schedule_message", R"({"conversation":"c","text":"t","at":1.5})", false, "`at`"},
        {"schedule_message", R"({"conversation":"c","text":"t","at":18446744073709551615})", true, ""},
        {"attachment_send", R"({"conversation":"c","token":"t","tag":"x","w":4294967296})", false, "`w`"},
        {"attachment_send", R"({"conversation":"c","token":"t","tag":"x","w":4294967295})", true, ""},
        {"add_members", R"({"conversation":"c","accounts":["a",1]})", false, "`accounts`"},
        {"add_members", R"({"conversation":"c","accounts":[]})", true, ""},
        {"calls_set_vcam", R"({"restart":false})", false, "`on` for command `calls_set_vcam`"},
        {"team_set_role", R"({"team":"t","account":"a","role":"admin"})", true, ""},
        {"conv_set_prefs", R"({"conversation":"c","prefs":{"mute":18446744073709552000}})", true, ""},
    };
    for (const auto& c : cases) {
        // find's result is dereferenced unchecked, so each command named in the cases must exist
        // in the table.
        auto r = decode(*find(c.command), c.args);
        EXPECT_EQ(r.ok(), c.ok) << c.command << " " << c.args;
        if (!r.ok()) {
            EXPECT_NE(r.error().find(c.needle), std::string::npos) << r.error();
        }
    }
    // The unknown member `extra` is ignored, and a null replyTo reads back as nullopt, the same as
    // when it is left out below.
    auto a = decode(*find("send_message"), R"({"conversation":"c","text":"hi","replyTo":null,"extra":1})");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->text("conversation"), "c");
    EXPECT_EQ(a->opt_text("replyTo"), std::nullopt);
    auto b = decode(*find("send_message"), R"({"conversation":"c","text":"hi"})");
    EXPECT_EQ(b->opt_text("replyTo"), std::nullopt);
    // "mute forever" from the page: JSON.stringify(2^64 - 1) must reach the body as written.
    auto p = decode(*find("conv_set_prefs"), R"({"conversation":"c","prefs":{"mute":18446744073709552000}})");
    ASSERT_TRUE(p.ok());
    wexa_base::json::Writer w;
    w.value(p->json("prefs"));
    // JavaScript prints 2^64 - 1 as 18446744073709552000, which is larger than
    // 18446744073709551615 and so fits no 64-bit integer. The nested JSON therefore has to keep
    // the digits as text.
    EXPECT_EQ(w.text(), R"({"mute":18446744073709552000})");
}

TEST(Dispatcher, RunsBodiesByModeAndReportsErrors) {
    wexa_base::rt::JobPool pool("cmd-test", 2);
    Dispatcher d(pool);
    // ran_on is written inside the bodies, possibly on a pool thread. Reading it after call()
    // returns is ordered, because the future's get() synchronizes with set_value.
    std::thread::id caller = std::this_thread::get_id(), ran_on;
    d.attach("call_take_pending", [&](const Args&) -> wexa_base::Result<Answer, std::string> {
        ran_on = std::this_thread::get_id();
        return Answer::of_json("\"x\"");
    });
    d.attach("messages", [&](const Args& a) -> wexa_base::Result<Answer, std::string> {
        ran_on = std::this_thread::get_id();
        if (a.text("conversation") == "bad") return wexa_base::fail(std::string("not found"));
        return Answer::of_json("[]");
    });
    d.attach("gif_media", [](const Args&) -> wexa_base::Result<Answer, std::string> {
        return Answer::of_raw({0, 1, 255});
    });

    auto r = call(d, "call_take_pending", "{}");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "\"x\"");
    // A Sync command runs its body on the thread that called dispatch; the Async-style `messages`
    // below must run on another one.
    EXPECT_EQ(ran_on, caller);

    r = call(d, "messages", R"({"conversation":"c"})");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "[]");
    EXPECT_NE(ran_on, caller);

    // The body's own failure text becomes the reply text unchanged, with ok set to false.
    r = call(d, "messages", R"({"conversation":"bad"})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "not found");

    r = call(d, "gif_media", R"({"path":"p"})");
    EXPECT_TRUE(r.raw);
    EXPECT_EQ(r.bytes, (wexa_base::Bytes{0, 1, 255}));

    // team_audit is in the table but has no body here. It still counts as handled and gets
    // kNotAvailable, unlike an unknown name, for which dispatch returns false.
    r = call(d, "team_audit", R"({"team":"t"})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, kNotAvailable);

    // Starts as true so that the check passes only if call() really stored false.
    bool handled = true;
    call(d, "Status", "{}", &handled);
    EXPECT_FALSE(handled);
}

TEST(Dispatcher, RawBodyCommandGetsBytesAndHeaders) {
    wexa_base::rt::JobPool pool("cmd-test", 1);
    Dispatcher d(pool);
    d.attach("call_rec_chunk", [](const Args& a) -> wexa_base::Result<Answer, std::string> {
        // The lookup ignores case: the request below carries the header as x-rec-token. With three
        // body bytes the answer becomes "abc:3", quotes included.
        auto token = a.header("X-Rec-Token");
        return Answer::of_json(fmt::format("\"{}:{}\"", token.value_or("-"), a.body().size()));
    });
    std::promise<Reply> p;
    d.dispatch(Request{"call_rec_chunk", "", {1, 2, 3}, {{"x-rec-token", "abc"}}},
               [&](Reply r) { p.set_value(r); });
    EXPECT_EQ(p.get_future().get().text, "\"abc:3\"");
}
