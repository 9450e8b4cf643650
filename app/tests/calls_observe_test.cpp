/*
 * Checks the call state that the application keeps for the whole process: the two flags moved by
 * observed events, the trail of diagnostic lines, and the bridge record that queues events and
 * holds a join. Events go in through calls::observe, which updates the flags and, once a bridge is
 * set, queues the events it lets through there. Since this state outlives a test, the tests set
 * the flags they depend on first and clear IN_CALL when done. The bridge can be set just once in
 * the process, so a single test does all the checks on it.
 */
#include "app/src/calls/bridge_record.hpp"
#include "app/src/calls/calls.hpp"
#include "app/src/startup.hpp"

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

namespace calls = wexa_app_lib::calls;
using wexa_client::UiEvent;
using wexa_client::calls::CallState;

namespace {
// Events built without an id all belong to call "c", so a ringing and an ended event made this way
// speak of the same call.
UiEvent call_event(CallState state, std::string id = "c") {
    wexa_client::calls::CallInfo info;
    info.id = std::move(id);
    info.state = state;
    return UiEvent{UiEvent::Call{info}};
}
}  // namespace

TEST(CallFlags, FollowTheCallEvents) {
    calls::RINGING = false;
    // Set by hand instead of through enter_call, so no call id goes with the flag and the end of
    // "c" below may clear it.
    calls::IN_CALL = true;
    calls::observe({call_event(CallState::ringing)});
    EXPECT_TRUE(calls::RINGING);
    EXPECT_TRUE(calls::IN_CALL);
    // One batch is applied in order: the ring comes first, the end last, and the end decides both
    // flags.
    calls::observe({call_event(CallState::ringing), call_event(CallState::ended)});
    EXPECT_FALSE(calls::RINGING);
    EXPECT_FALSE(calls::IN_CALL);

    calls::RINGING = true;
    calls::IN_CALL = true;
    // Neither an event that is no call event nor a call turning active moves a flag, so both stay
    // as set above.
    calls::observe({UiEvent{UiEvent::Removed{"x"}}});
    calls::observe({call_event(CallState::active)});
    EXPECT_TRUE(calls::RINGING);
    EXPECT_TRUE(calls::IN_CALL);
    calls::IN_CALL = false;

    // The flag is the call's that set it: another call's end leaves it; its own end, or any end when
    // the call is not known, clears it.
    calls::enter_call("a");
    calls::observe({call_event(CallState::ringing, "b"), call_event(CallState::ended, "b")});
    EXPECT_TRUE(calls::IN_CALL);
    calls::observe({call_event(CallState::ended, "a")});
    EXPECT_FALSE(calls::IN_CALL);
    calls::enter_call("");
    calls::observe({call_event(CallState::ended, "b")});
    EXPECT_FALSE(calls::IN_CALL);
    calls::enter_call("a");
    // Leaving clears the flag at once, with no ended event observed.
    calls::leave_call();
    EXPECT_FALSE(calls::IN_CALL);
}

TEST(CallDiagnostics, TrailStatsAndPending) {
    const std::string long_msg(500, 'x');
    calls::call_debug(long_msg);
    auto entries = calls::trail_entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), std::string(300, 'x'));
    // The limit of 300 counts characters, not bytes: the first one takes two bytes in UTF-8 but
    // counts as one, which leaves room for 299 of the 400 that follow.
    calls::trail("\u00e9" + std::string(400, 'y'));
    EXPECT_EQ(calls::trail_entries().back(), "\u00e9" + std::string(299, 'y'));
    // The trail keeps the newest 40 entries. These 41 push out whatever was there before and then
    // "n0", so "n1" is the oldest left.
    for (int i = 0; i < 41; ++i) calls::trail("n" + std::to_string(i));
    entries = calls::trail_entries();
    ASSERT_EQ(entries.size(), 40u);
    EXPECT_EQ(entries.front(), "n1");
    EXPECT_EQ(entries.back(), "n40");

    calls::call_report_stats(*wexa_base::json::parse("[]"), *wexa_base::json::parse(R"({"a":1})"));
    EXPECT_EQ(calls::trail_entries().back(), "stats reported");
    // The JSON writer orders object keys itself.
    EXPECT_EQ(wexa_base::json::write(*calls::latest_stats()), R"({"state":{"a":1},"stats":[]})");
    EXPECT_FALSE(calls::take_pending());
    EXPECT_FALSE(calls::take_pending());
}

TEST(CallDiagnostics, PageTextIsLoggedAsOneEscapedLine) {
    auto logger = wexa_base::log::target("wexa_app_lib::calls");
    const auto level = logger->level();
    // The logger is shared by the process, so its level and its list of sinks are both put back
    // before anything is asserted.
    logger->set_level(spdlog::level::info);
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4);
    sink->set_pattern("%v");
    logger->sinks().push_back(sink);
    calls::call_debug("a\n2026-01-01 [error] forged\"\\" + std::string(400, 'z'));
    logger->sinks().pop_back();
    logger->set_level(level);
    const auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 1u);
    std::string line = lines[0];
    line.erase(line.find_last_not_of('\n') + 1);  // the sink's own line end
    // The text is cut to 300 characters before it is escaped: 29 stand before the run of z, with
    // the line break, the quote and the backslash counting one apiece, so 271 z remain.
    EXPECT_EQ(line, "call screen: \"a\\n2026-01-01 [error] forged\\\"\\\\" + std::string(271, 'z') + "\"");
}

TEST(CallBridgeRecord, QueueJoinsAndSlot) {
    namespace cw = wexa_app_lib::call_window;
    auto bridge = std::make_shared<cw::Bridge>();
    cw::set_bridge_once(bridge);
    // The second bridge is ignored; the first stays in place.
    cw::set_bridge_once(std::make_shared<cw::Bridge>());
    ASSERT_EQ(cw::bridge(), bridge);

    // Nothing is queued but call and members events, in order.
    calls::observe({UiEvent{UiEvent::Removed{"x"}}});
    EXPECT_TRUE(bridge->events.empty());
    calls::observe({call_event(CallState::active), UiEvent{UiEvent::Removed{"x"}},
                    UiEvent{UiEvent::Members{"conv", {}}}});
    ASSERT_EQ(bridge->events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<UiEvent::Members>(bridge->events[1].value));
    calls::IN_CALL = false;

    std::vector<UiEvent> five(5, call_event(CallState::active));
    // 1995 + 5 = 2000 just fits, so nothing is dropped.
    bridge->events.assign(1995, UiEvent{UiEvent::Removed{"old"}});
    bridge->append(five);
    EXPECT_EQ(bridge->events.size(), 2000u);
    // 1999 + 5 = 2004 is over 2000, and the queue is then cut to 1000 rather than back to the
    // limit. The oldest go first: the new calls stand at the back, with old events still in front.
    bridge->events.assign(1999, UiEvent{UiEvent::Removed{"old"}});
    bridge->append(five);
    ASSERT_EQ(bridge->events.size(), 1000u);
    EXPECT_TRUE(std::holds_alternative<UiEvent::Call>(bridge->events.back().value));
    EXPECT_TRUE(std::holds_alternative<UiEvent::Removed>(bridge->events.front().value));

    wexa_client::calls::CallJoin first, second;
    first.call.id = second.call.id = "c";
    first.token = "one";
    second.token = "two";
    // A join kept under the same call id replaces the earlier one, and taking it empties the slot,
    // so a second take finds nothing.
    bridge->keep(first);
    bridge->keep(second);
    auto taken = bridge->take("c");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->token, "two");
    EXPECT_FALSE(bridge->take("c"));
}
