/*
 * Exercises ipc::Channel by handing it requests directly and checking the response its callback
 * receives. A request's path becomes the command name and its body the arguments. Application
 * commands run on another thread and come back through the posting function, while builtins,
 * refusals and an empty name are answered before handle returns. The tests therefore call handle,
 * drain one function from MainQueue where an application command was started, and then read the
 * captured response. The last two tests call respond and the stub dispatcher without a channel.
 */
#include "app/src/channel/ipc.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"

namespace wexa_app_lib::ipc {
namespace {

// The "main thread" of the test: posted functions queue here and run when the test drains them.
struct MainQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> q;
    void post(std::function<void()> fn) {
        std::lock_guard l(mu);
        q.push_back(std::move(fn));
        cv.notify_all();
    }
    void run_one() {
        std::unique_lock l(mu);
        // Waits for a post from another thread, with a limit so that a lost answer fails the test
        // instead of hanging it. The assertion returns from run_one alone; the calling test goes
        // on.
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return !q.empty(); }));
        auto fn = std::move(q.front());
        q.pop_front();
        // Released before the call because fn may post again, and one thread cannot lock a
        // std::mutex twice.
        l.unlock();
        fn();
    }
};

// Static, so the table is built once, on first use, and outlives the channels made from it.
const permissions::Table& table() {
    static const permissions::Table t = permissions::build().value();
    return t;
}

// The caller defaults to the application's own page in window main. Tests pass another window or
// change the context afterwards to provoke a refusal.
Request request(std::string path, std::string body, std::string window = "main") {
    Request r;
    r.path = std::move(path);
    r.body = wexa_base::to_bytes(body);
    r.caller = {permissions::Context::Local, window, window};
    return r;
}

TEST(Ipc, ApplicationCommandsRunOffTheMainThreadAndAnswerOnIt) {
    MainQueue main;
    std::thread::id ran_on;
    Handler app = [&](const Call& c) -> Reply {
        ran_on = std::this_thread::get_id();
        if (c.name == "status") return Answer{nlohmann::json{{"signedIn", false}, {"got", c.args}}};
        return wexa_base::fail("unknown command: " + c.name);
    };
    Channel ch(table(), app, {}, [&](std::function<void()> fn) { main.post(std::move(fn)); });
    std::optional<Response> got;
    ch.handle(request("/status", R"({"a":1})"), [&](Response r) { got = std::move(r); });
    EXPECT_FALSE(got.has_value());  // nothing answered inline
    main.run_one();
    ASSERT_TRUE(got.has_value());
    // ran_on is written on the other thread and read after run_one; the queue's mutex puts the two
    // in order.
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->content_type, "application/json");
    EXPECT_EQ(nlohmann::json::parse(got->body), (nlohmann::json{{"signedIn", false}, {"got", {{"a", 1}}}}));

    ch.handle(request("/nope", ""), [&](Response r) { got = std::move(r); });
    main.run_one();
    // An error from the handler turns into status 400 with its text as the body.
    EXPECT_EQ(got->status, 400);
    EXPECT_EQ(wexa_base::to_string(got->body), "unknown command: nope");
}

TEST(Ipc, BuiltinsAreCheckedAndRunInline) {
    MainQueue main;
    int calls = 0;
    std::map<std::string, Builtin> builtins;
    builtins["plugin:event|listen"] = [&](const Call& c, std::function<void(Reply)> done) {
        ++calls;
        done(Answer{c.args.at("handler")});
    };
    Channel ch(
        table(), [](const Call&) -> Reply { return wexa_base::fail(std::string("not here")); }, builtins,
        [&](std::function<void()> fn) { main.post(std::move(fn)); });
    std::optional<Response> got;
    // The name arrives percent-encoded: %3A is the colon and %7C the bar, so it must be decoded
    // before the table and the builtins are searched.
    ch.handle(request("/plugin%3Aevent%7Clisten", R"({"event":"wexa://net","handler":3})"),
              [&](Response r) { got = std::move(r); });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(wexa_base::to_string(got->body), "3");

    // Cleared so that the next check proves a new answer. Window main2 gets 403 and calls stays at
    // 1: the builtin was not reached.
    got.reset();
    ch.handle(request("/plugin:event|listen", R"({"event":"x","handler":4})", "main2"),
              [&](Response r) { got = std::move(r); });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 403);
    EXPECT_EQ(calls, 1);

    ch.handle(request("/plugin:dialog|open", "{}"), [&](Response r) { got = std::move(r); });
    EXPECT_EQ(got->status, 403);
    EXPECT_EQ(wexa_base::to_string(got->body), "plugin:dialog|open not allowed");
    // Allowed by the table but not provided by this shell.
    ch.handle(request("/plugin:window|theme", "{}"), [&](Response r) { got = std::move(r); });
    EXPECT_EQ(got->status, 501);
}

TEST(Ipc, CallsFromAnotherOriginAreRefusedBeforeAnythingRuns) {
    MainQueue main;
    // Counts runs of the handler and of the builtin alike, so 0 after the loop covers both routes.
    int ran = 0;
    std::map<std::string, Builtin> builtins;
    builtins["plugin:app|version"] = [&](const Call&, std::function<void(Reply)> done) {
        ++ran;
        done(Answer{nlohmann::json("0")});
    };
    Channel ch(
        table(),
        [&](const Call&) -> Reply {
            ++ran;
            return Answer{nlohmann::json(true)};
        },
        builtins, [&](std::function<void()> fn) { main.post(std::move(fn)); });
    for (const char* path : {"/sign_in", "/status", "/plugin:app|version", "/ping"}) {
        Request r = request(path, R"({"password":"hunter2"})");
        r.caller.context = permissions::Context::Remote;
        std::optional<Response> got;
        ch.handle(std::move(r), [&](Response resp) { got = std::move(resp); });
        ASSERT_TRUE(got.has_value()) << path;  // answered at once, nothing queued
        EXPECT_EQ(got->status, 403) << path;
        EXPECT_EQ(wexa_base::to_string(got->body), std::string(path + 1) + " not allowed");
    }
    EXPECT_EQ(ran, 0);
    // The same calls from the application's own page go through.
    std::optional<Response> got;
    ch.handle(request("/plugin:app|version", "{}"), [&](Response resp) { got = std::move(resp); });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(ran, 1);
}

TEST(Ipc, ARefusedNameIsLoggedAsOneEscapedLine) {
    auto logger = wexa_base::log::target("wexa_app_lib::ipc");
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    // The bare message, without time and level, so the checks below measure just the text that was
    // logged.
    sink->set_pattern("%v");
    logger->sinks().push_back(sink);
    Channel ch(
        table(), [](const Call&) -> Reply { return Answer{nlohmann::json(true)}; }, {},
        [](std::function<void()>) {});
    for (bool remote : {true, false}) {
        // Decoded, the name holds a line break, a quote and a backslash, followed by 300 letters.
        // It is refused in both contexts, which gives the two lines expected below.
        Request r = request("/plugin:x%0A2026-01-01 [error] forged%22\\" + std::string(300, 'a'), "{}");
        if (remote) r.caller.context = permissions::Context::Remote;
        ch.handle(std::move(r), [](Response) {});
    }
    // Taken off again because the logger is shared and would carry this sink into later tests.
    // pop_back relies on it still being the last one.
    logger->sinks().pop_back();
    const auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 2u);
    for (auto l : lines) {
        l.erase(l.find_last_not_of('\n') + 1);  // the sink's own line end
        EXPECT_EQ(l.find('\n'), std::string::npos) << l;
        EXPECT_NE(l.find(R"("plugin:x\n2026-01-01 [error] forged\"\\)"), std::string::npos) << l;
        // The name alone has over 300 characters, so a line under 260 shows that it was cut.
        EXPECT_LT(l.size(), 260u) << l;
    }
}

TEST(Ipc, MalformedRequests) {
    MainQueue main;
    Channel ch(table(), stub_dispatcher(), {}, [&](std::function<void()> fn) { main.post(std::move(fn)); });
    std::optional<Response> got;
    // ping is an application command, so even this answer comes through the queue.
    ch.handle(request("/ping", "{not json"), [&](Response r) { got = std::move(r); });
    main.run_one();
    EXPECT_EQ(got->status, 400);
    got.reset();
    ch.handle(request("/", "{}"), [&](Response r) { got = std::move(r); });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 404);
    // The map of builtins is empty here, yet the answer is 400 and not the 501 of a missing
    // builtin, so the body, which must be an object, is checked first.
    ch.handle(request("/plugin:event|listen", "[1]"), [&](Response r) { got = std::move(r); });
    EXPECT_EQ(got->status, 400);
}

TEST(Ipc, AsyncDispatcherGetsTheRawBodyAndAnswersFromAnyThread) {
    MainQueue main;
    std::thread worker;
    AsyncHandler app = [&](Call c, std::function<void(Reply)> respond) {
        EXPECT_TRUE(c.args.is_null());  // raw bytes, not JSON
        EXPECT_EQ(c.body, (wexa_base::Bytes{0xFF, 0x00, 0x01}));
        EXPECT_EQ(c.headers.at("x-wexa-offset"), "12");
        // Copies respond and the body, since c ends with the handler while the thread may still be
        // running.
        worker = std::thread([respond, body = c.body] { respond(Answer{body}); });
    };
    Channel ch(table(), app, {}, [&](std::function<void()> fn) { main.post(std::move(fn)); });
    Request r;
    r.path = "/write_chunk";
    // 0xFF cannot start UTF-8 text, so this body is not JSON and has to reach the handler byte for
    // byte, with args left null.
    r.body = {0xFF, 0x00, 0x01};
    r.headers["x-wexa-offset"] = "12";
    r.caller = {permissions::Context::Local, "main", "main"};
    std::optional<Response> got;
    ch.handle(std::move(r), [&](Response resp) { got = std::move(resp); });
    main.run_one();
    worker.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->content_type, "application/octet-stream");
    EXPECT_EQ(got->body, (wexa_base::Bytes{0xFF, 0x00, 0x01}));
}

TEST(Ipc, ResponsesForJsonBytesAndErrors) {
    auto j = respond(Answer{nlohmann::json{{"x", "é"}}});
    EXPECT_EQ(j.status, 200);
    EXPECT_EQ(wexa_base::to_string(j.body), "{\"x\":\"é\"}");
    auto b = respond(Answer{wexa_base::Bytes{0, 1, 2}});
    EXPECT_EQ(b.content_type, "application/octet-stream");
    EXPECT_EQ(b.body, (wexa_base::Bytes{0, 1, 2}));
    auto e = respond(wexa_base::fail(std::string("not signed in")));
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(wexa_base::to_string(e.body), "not signed in");
}

TEST(Ipc, StubPingEchoesAndEmits) {
    struct App final : AppHandle {
        std::vector<std::pair<std::string, nlohmann::json>> sent;
        void emit(std::string_view e, const nlohmann::json& p) override {
            sent.emplace_back(std::string(e), p);
        }
        std::optional<double> main_scale() const override { return 1.0; }
        std::filesystem::path data_dir() const override { return {}; }
    };
    auto app = std::make_shared<App>();
    auto h = stub_dispatcher(app);
    // The stub returns its reply directly, so no queue is drained; the event named in the
    // arguments must have been emitted exactly once by then.
    auto r = h(Call{"ping", {{"event", "wexa://net"}, {"payload", "online"}}, {}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::get<nlohmann::json>(r.value()).at("pong"), true);
    ASSERT_EQ(app->sent.size(), 1u);
    EXPECT_EQ(app->sent[0].first, "wexa://net");
    EXPECT_EQ(app->sent[0].second, "online");
}

}  // namespace
}  // namespace wexa_app_lib::ipc
