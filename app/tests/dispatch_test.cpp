/*
 * Sends commands through the channel handler that ipc::from_dispatcher wraps around a Dispatcher,
 * the route a page's call takes. A Call carries the name, parsed arguments, raw body bytes and
 * headers; the reply is either an answer, which ipc::respond turns into a typed body, or an error
 * text. The local bodies are attached before each test, and single tests attach further ones.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/src/bodies.hpp"
#include "app/src/calls/calls.hpp"
#include "app/src/channel/commands.hpp"
#include "app/src/channel/ipc.hpp"
#include "wexa-base/src/json.hpp"

namespace wexa_app_lib {
namespace {

struct Got {
    bool ok = false;
    std::string text;  // JSON text or error text
    // The thread the reply callback ran on, which the tests compare with their own to tell sync
    // from pooled commands.
    std::thread::id thread;
};

// Calls the channel's handler as the shell does and waits for the answer.
Got invoke(const ipc::AsyncHandler& h, std::string name, std::string body) {
    std::promise<Got> p;
    ipc::Call call;
    call.name = std::move(name);
    // An empty body becomes an empty object. With exceptions switched off, malformed text yields a
    // discarded value instead of throwing.
    call.args = body.empty() ? nlohmann::json::object() : nlohmann::json::parse(body, nullptr, false);
    // The same text also travels as bytes, so the exact digits of large numbers stay available to
    // decoding.
    call.body = wexa_base::to_bytes(body);
    h(std::move(call), [&p](ipc::Reply r) {
        Got g;
        g.thread = std::this_thread::get_id();
        g.ok = r.ok();
        if (r.ok()) {
            auto res = ipc::respond(r);
            // Expects a JSON answer, so commands with a raw result cannot go through this helper;
            // the raw body test builds its Call by hand.
            EXPECT_EQ(res.content_type, "application/json");
            g.text = wexa_base::to_string(res.body);
        } else {
            g.text = r.error();
        }
        p.set_value(std::move(g));
    });
    return p.get_future().get();
}

// Each test gets a fresh dispatcher on the shared job pool. `pool` must stay declared before `d`,
// since members are initialized in that order and `d` uses it.
struct Fixture : ::testing::Test {
    wexa_base::rt::JobPool& pool = wexa_base::rt::jobs();
    commands::Dispatcher d{pool};
    void SetUp() override { attach_local_bodies(d); }
};

using DispatchTest = Fixture;

TEST_F(DispatchTest, LocalBodiesThroughTheChannel) {
    auto h = ipc::from_dispatcher(d);
    struct Case {
        const char* name;
        const char* body;
        bool ok;
        const char* text;
    };
    // The prefix is trimmed and lower-cased, so " AB " finds words starting with "ab", while a
    // blank prefix finds none instead of the whole list. Arguments are checked before the body
    // runs: calls_set_vcam without `on` reports the missing argument, not the Windows message.
    const Case cases[] = {
        {"backup_word_suggestions", R"({"prefix":" AB "})", true,
         R"(["abandon","ability","able","about","above","absent","absorb","abstract"])"},
        {"backup_word_suggestions", R"({"prefix":"   "})", true, "[]"},
        {"backup_word_suggestions", R"({"prefix":"zzz"})", true, "[]"},
        {"backup_word_suggestions", R"({"prefix":"zoo","extra":[1,{}]})", true, R"(["zoo"])"},
        {"backup_word_suggestions", "{}", false,
         "invalid args `prefix` for command `backup_word_suggestions`: missing"},
        {"calls_set_vcam", R"({"on":true,"restart":false})", false, "virtual cameras are a Windows setting"},
        {"calls_set_vcam", R"({"restart":false})", false,
         "invalid args `on` for command `calls_set_vcam`: missing"},
        {"Status", "{}", false, "unknown command: Status"},
        {"no_such_command", "", false, "unknown command: no_such_command"},
        {"messages", "{}", false, "invalid args `conversation` for command `messages`: missing"},
        // A known name whose feature is not built yet.
        {"gif_search", R"({"q":"x"})", false, "not available in this build"},
    };
    for (const auto& c : cases) {
        auto g = invoke(h, c.name, c.body);
        EXPECT_EQ(g.ok, c.ok) << c.name << " " << c.body;
        // Error texts are compared in full, so rewording one in the code means changing it here.
        EXPECT_EQ(g.text, c.text) << c.name << " " << c.body;
    }
}

TEST_F(DispatchTest, SyncCommandsAnswerOnTheCallingThread) {
    auto h = ipc::from_dispatcher(d);
    auto g = invoke(h, "backup_word_suggestions", R"({"prefix":"zoo"})");
    EXPECT_EQ(g.thread, std::this_thread::get_id());
}

TEST_F(DispatchTest, SupportReportKeepsTheLatest) {
    auto h = ipc::from_dispatcher(d);
    // The command has nothing to return and answers with JSON null. Each report replaces the one
    // before, so only the second is left to read.
    EXPECT_EQ(invoke(h, "call_report_support", R"({"ok":false,"why":"first","agent":"a1"})").text, "null");
    EXPECT_EQ(invoke(h, "call_report_support", R"({"ok":true,"why":"second","agent":"a2"})").text, "null");
    auto r = calls::latest_support_report();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->why, "second");
    EXPECT_EQ(r->agent, "a2");
}

TEST_F(DispatchTest, BodyTextReachesDecodingAndAnswersUnchanged) {
    // The largest u64 would not survive a detour through a double.
    d.attach("schedule_message",
             [](const commands::Args& a) -> wexa_base::Result<commands::Answer, std::string> {
                 // Writes the integer straight into the JSON text, so the digits are compared
                 // without any floating-point step.
                 return commands::Answer::of_json(std::to_string(a.u64("at")));
             });
    auto h = ipc::from_dispatcher(d);
    auto g = invoke(h, "schedule_message", R"({"conversation":"c","text":"t","at":18446744073709551615})");
    EXPECT_TRUE(g.ok);
    EXPECT_EQ(g.text, "18446744073709551615");
    EXPECT_NE(g.thread, std::this_thread::get_id());  // task commands run on the pool
}

TEST_F(DispatchTest, FallbackOnlyForNamesOutsideTheTable) {
    // The second dispatcher is asked only for names the table lacks. ping reaches it, while
    // calls_set_vcam is in the table and keeps its own error.
    auto h = ipc::from_dispatcher(d, ipc::stub_dispatcher());
    auto g = invoke(h, "ping", R"({"n":7})");
    EXPECT_TRUE(g.ok);
    EXPECT_EQ(g.text, R"({"echo":{"n":7},"pong":true})");
    EXPECT_EQ(invoke(h, "calls_set_vcam", R"({"on":true,"restart":true})").text,
              "virtual cameras are a Windows setting");
}

TEST_F(DispatchTest, RawBodyCommandGetsBytesAndHeaders) {
    std::string seen;
    d.attach("call_rec_chunk",
             [&seen](const commands::Args& a) -> wexa_base::Result<commands::Answer, std::string> {
                 seen = wexa_base::to_string(a.body()) + "|" + a.header("x-rec-token").value_or("-");
                 return commands::Answer::of_raw(wexa_base::Bytes{0, 255});
             });
    auto h = ipc::from_dispatcher(d);
    std::promise<ipc::Reply> p;
    ipc::Call call;
    call.name = "call_rec_chunk";
    // The zero byte in the middle shows that the body is carried by length and not cut off as a C
    // string.
    call.body = wexa_base::Bytes{1, 'x', 0};
    call.headers = {{"x-rec-token", "tok"}};
    h(std::move(call), [&p](ipc::Reply r) { p.set_value(std::move(r)); });
    auto r = p.get_future().get();
    ASSERT_TRUE(r.ok());
    // The explicit length 7 covers three body bytes, the bar and "tok"; without it the string
    // would end at the zero byte.
    EXPECT_EQ(seen, std::string("\x01x\0|tok", 7));
    auto res = ipc::respond(r);
    // A raw answer gets the binary content type and its bytes arrive unchanged, including 0 and
    // 255.
    EXPECT_EQ(res.content_type, "application/octet-stream");
    EXPECT_EQ(res.body, (wexa_base::Bytes{0, 255}));
}

}  // namespace
}  // namespace wexa_app_lib
