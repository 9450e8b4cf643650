// The call window's commands on a client signed in at the test home.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include "app/src/calls/bridge.hpp"
#include "app/src/calls/calls.hpp"
#include "app/src/calls/dispatcher.hpp"
#include "app/src/startup.hpp"
#include "app/tests/app_fixture.hpp"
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

    // The join goes to the window once; without "call" there is none.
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
    EXPECT_EQ(run("call_window_join", R"({"call":")" + id + R"("})").error(), "no such call window");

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

// A call window closed without hanging up (its page never polls again, its browser exits) ends its
// call: the device is no longer in it, so the next call rings instead of being answered busy.
TEST_F(CallWindowCommands, AClosedWindowEndsItsCallAndTheNextOneRings) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    state.slot = c[0];
    auto settings = std::make_shared<Settings>();
    settings->uid = static_cast<std::uint32_t>(::getuid());
    settings->threads = 4;
    settings->window_gone = std::chrono::milliseconds(50);
    settings->hang_up = [this](Bridge& b, const std::string& call) { hang_up_window(d, b, call); };
    auto started = start(settings);
    ASSERT_TRUE(started) << started.error();
    auto served = *started;

    auto conv = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    auto join = c[0].call_start(*conv, true);
    ASSERT_TRUE(join.ok()) << join.error().to_string();
    const std::string first = join->call.id;
    calls::IN_CALL.store(true);
    served->window_opened(first);
    served->browser_exited(first);  // as the browser's reaper does when the window closes
    auto ended = [&] { return c[0].lock()->snapshot(first)->state == wexa_client::calls::CallState::ended; };
    for (int i = 0; i < 500 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(ended());
    // The hang-up's events reach the main window, after the flags followed them.
    for (int i = 0; i < 100 && app->emitted().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(app->emitted().empty());
    EXPECT_FALSE(calls::IN_CALL.load());
    EXPECT_NE(app->emitted().back().payload.find(R"("state":"ended")"), std::string::npos);

    drain(c[1]);
    auto ring = c[1].call_start(*conv, false);
    ASSERT_TRUE(ring.ok()) << ring.error().to_string();
    auto seen = drain(c[0]);
    ASSERT_TRUE(seen.contains(ring->call.id));
    EXPECT_EQ(seen[ring->call.id], wexa_client::calls::CallState::ringing);
}

}  // namespace
}  // namespace wexa_app_lib::call_window
