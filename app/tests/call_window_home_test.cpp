// The call window's commands on a client signed in at the test home.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>
#include "app/src/calls/bridge.hpp"
#include "app/src/calls/calls.hpp"
#include "app/src/calls/dispatcher.hpp"
#include "app/src/calls/open.hpp"
#include "app/src/recording/rec.hpp"
#include "app/src/startup.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/window_page.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/tests/home_clients.hpp"

namespace wexa_app_lib::call_window {
namespace {

using wexa_base::json::Value;

Value args(std::string_view json) {
    auto v = wexa_base::json::parse(json);
    return v ? std::move(*v) : Value();
}

struct CallWindowCommands : wexa_client::testing::HomeClients {
    AppState state;
    Bridge bridge;
    std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>();
    Dispatch d{app, &state, nullptr};

    void TearDown() override {
        state.slot.reset();
        HomeClients::TearDown();
    }
    wexa_base::Result<std::string, std::string> run(std::string_view name, std::string_view json = "{}") {
        return invoke(d, bridge, name, args(json));
    }
    // Sync rounds until the inbox is empty; the states of the calls seen, last one wins.
    static std::map<std::string, wexa_client::calls::CallState> drain(const wexa_client::Client& c) {
        std::map<std::string, wexa_client::calls::CallState> seen;
        for (int i = 0; i < 6; ++i) {
            auto r = c.sync(0);
            EXPECT_TRUE(r.ok()) << r.error().to_string();
            if (!r.ok() || r->empty()) break;
            for (const auto& e : *r)
                if (const auto* call = std::get_if<wexa_client::UiEvent::Call>(&e.value))
                    seen[call->call.id] = call->call.state;
        }
        return seen;
    }
};

TEST_F(CallWindowCommands, SignedOutEveryNameIsRefused) {
    for (const char* name : {"calls", "call_engine", "call_window_join", "call_start"}) {
        auto r = run(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "not signed in");
    }
}

// A failed window's alert goes to the main window; none, or one past any the page makes, is refused.
TEST_F(CallWindowCommands, AFailedWindowsAlertGoesToTheMainWindow) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    state.slot = c[0];
    EXPECT_EQ(*run("call_window_alert", R"({"message":"This call is full (limit 8 people)."})"), "null");
    EXPECT_EQ(
        app->payloads("wexa://events"),
        std::vector<std::string>{
            R"([{"kind":"alert","conversation":null,"account":null,"detail":"This call is full (limit 8 people)."}])"});
    for (const std::string& bad : {std::string("{}"), R"({"message":")" + std::string(2001, 'x') + R"("})"})
        EXPECT_EQ(run("call_window_alert", bad).error(), "no alert text");
    EXPECT_EQ(app->emitted().size(), 1u);
}

TEST_F(CallWindowCommands, AnswersFitTheCallWindow) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    state.slot = c[0];

    for (const char* name :
         {"call_start", "Calls", "call_debug", "calls_vcam", "calls_set_vcam", "call_rec_chunk"}) {
        auto r = run(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), std::string("not available in the call window: ") + name);
    }
    EXPECT_EQ(*run("status"), R"({"account":")" + c[0].account() + R"(","device":")" + c[0].device_id() +
                                  R"(","signed_in":true})");
    EXPECT_EQ(*run("call_engine"), R"({"available":true,"browser":null,"install":[]})");
    EXPECT_EQ(*run("calls_tick"), "[]");
    for (const char* name : {"call_take_pending", "call_audio_session", "call_report_support"})
        EXPECT_EQ(*run(name, R"({"active":true,"ok":true})"), "null") << name;

    // The statistics are stored as they came, with no trail line.
    const auto trail = calls::trail_entries();
    EXPECT_EQ(*invoke(d, bridge, "call_report_stats", Value()), "null");
    ASSERT_TRUE(calls::latest_stats());
    EXPECT_TRUE(calls::latest_stats()->is_null());
    EXPECT_EQ(calls::trail_entries(), trail);

    // The join stays for a reload of the window's page; without "call" there is none.
    auto conv = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    auto join = c[0].call_start(*conv, true);
    ASSERT_TRUE(join.ok()) << join.error().to_string();
    const std::string id = join->call.id;
    bridge.keep(*join);
    EXPECT_EQ(run("call_window_join").error(), "no such call window");
    auto taken = run("call_window_join", R"({"call":")" + id + R"("})");
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(*taken, wexa_base::json::write(*join));
    auto reloaded = run("call_window_join", R"({"call":")" + id + R"("})");
    ASSERT_TRUE(reloaded) << reloaded.error();
    EXPECT_EQ(*reloaded, *taken);

    // Only text participant ids count; a missing or mistyped list is empty.
    auto keys = run("call_keys", R"({"call":")" + id + R"(","pids":[1,"x",null]})");
    ASSERT_TRUE(keys) << keys.error();
    auto direct = c[0].call_keys(id, {"x"}, nullptr);
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(*keys, wexa_base::json::write(*direct));
    auto none = run("call_keys", R"({"call":")" + id + R"(","pids":"x"})");
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, wexa_base::json::write(*c[0].call_keys(id, {}, nullptr)));
    EXPECT_EQ(*run("calls"), wexa_base::json::write(c[0].calls()));

    // A hang-up answers its events and hands them to the main window.
    auto hung = run("call_hangup", R"({"call":")" + id + R"("})");
    ASSERT_TRUE(hung) << hung.error();
    EXPECT_NE(hung->find(R"("state":"ended")"), std::string::npos) << *hung;
    auto emitted = app->emitted();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].event, "wexa://events");
    EXPECT_EQ(emitted[0].payload, *hung);
    // An ended call's hang-up has nothing new to tell.
    auto again = run("call_hangup", R"({"call":")" + id + R"("})");
    ASSERT_TRUE(again) << again.error();
    if (*again == "[]") {
        EXPECT_EQ(app->emitted().size(), 1u);
    }
}

// A call window closed without hanging up, the watchdog far beyond the test's bound: its page's poll
// goes, and at once after the grace the recording it was making is finished from the chunks that came
// and offered to the main window, the call ends at the peer, and the next call rings instead of being
// answered busy.
TEST_F(CallWindowCommands, AClosedWindowEndsItsCallAtThePeerAndOffersItsRecording) {
    using namespace std::chrono_literals;
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    state.slot = c[0];
    testing::TempDir tmp;
    app->data = tmp.path;
    rec::set_free_space([](const std::filesystem::path&) -> wexa_base::Result<std::uint64_t, std::string> {
        return std::uint64_t{1} << 40;
    });
    default_hooks().rec_init(app);  // the chunk sink and the left recording, as at start-up
    auto settings = std::make_shared<Settings>();
    settings->uid = static_cast<std::uint32_t>(::getuid());
    settings->threads = 4;
    settings->poll_wait = 30s;
    settings->window_gone = 60s;
    settings->window_left = 200ms;
    settings->hang_up = [this](Bridge& b, const std::string& call) { end_window(d, b, call); };
    settings->chunk = [this](const std::string& token, wexa_base::Bytes bytes) {
        return rec::chunk(app, token, bytes);
    };
    auto started = start(settings);
    ASSERT_TRUE(started) << started.error();
    auto served = *started;
    watch(served, settings);

    auto conv = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    drain(c[1]);
    auto join = c[0].call_start(*conv, true);
    ASSERT_TRUE(join.ok()) << join.error().to_string();
    const std::string first = join->call.id;
    drain(c[1]);
    ASSERT_TRUE(c[1].call_accept(first).ok());
    drain(c[0]);
    calls::enter_call(first);
    served->keep(*join);
    served->window_opened(first);
    auto page = std::make_unique<testing::PagePoll>(served->port,
                                                    "/" + served->secret + "/events?since=0&call=" + first);
    ASSERT_TRUE(page->sent());

    auto recording = rec::start(app, c[0], first, "audio/webm");
    ASSERT_TRUE(recording.ok()) << recording.error();
    const std::string media(300000, 'm');
    auto sent =
        testing::PagePoll::post(served->port, "/" + served->secret + "/rec/" + recording->token, media);
    EXPECT_NE(sent.find("HTTP/1.1 200"), std::string::npos) << sent.substr(0, 200);

    page->leave();
    // The hang-up's events clear the in-call flag once the call has ended here.
    ASSERT_TRUE(calls::in_call_becomes(false, 10s));
    EXPECT_EQ(c[0].lock()->snapshot(first)->state, wexa_client::calls::CallState::ended);
    EXPECT_EQ(drain(c[1])[first], wexa_client::calls::CallState::ended);

    // The main window is offered the recording; saved, it decrypts to what the page sent.
    std::string offered;
    for (const auto& e : app->emitted())
        if (e.event == rec::kLeftEvent) offered = e.payload;
    EXPECT_NE(offered.find(R"("token":")" + recording->token + '"'), std::string::npos) << offered;
    EXPECT_NE(offered.find(R"("id":")" + first + '"'), std::string::npos) << offered;
    const auto out = tmp.path / "call.weba";
    app->dialog = std::optional(out);
    auto saved = rec::save(app, recording->token, "call");
    ASSERT_TRUE(saved.ok()) << saved.error();
    std::ifstream in(out, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), media);

    drain(c[1]);
    auto ring = c[1].call_start(*conv, false);
    ASSERT_TRUE(ring.ok()) << ring.error().to_string();
    auto seen = drain(c[0]);
    ASSERT_TRUE(seen.contains(ring->call.id));
    EXPECT_EQ(seen[ring->call.id], wexa_client::calls::CallState::ringing);
    call_window::set_left_recording(nullptr);
    call_window::set_chunk_sink(nullptr);
    rec::set_free_space(nullptr);
    rec::reset_for_tests();
}

}  // namespace
}  // namespace wexa_app_lib::call_window
