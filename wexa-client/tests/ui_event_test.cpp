/*
 * Pins the exact JSON of UI events in both forms: the text from write_event, with kind first, and
 * the tree from event_value, whose keys come out sorted when written. The strings are compared
 * whole, so renaming, reordering or dropping a field fails here. The tests share no state.
 */
#include "wexa-client/src/records/ui_event.hpp"

#include <gtest/gtest.h>

#include "wexa-base/src/json.hpp"

using wexa_client::UiEvent;
using wexa_client::write_event;
namespace json = wexa_base::json;

TEST(UiEvent, KindsWithoutFieldsAndNullableAlertFields) {
    EXPECT_EQ(write_event({UiEvent::Saved{}}), R"({"kind":"saved"})");
    EXPECT_EQ(write_event({UiEvent::Workspace{}}), R"({"kind":"workspace"})");
    EXPECT_EQ(write_event({UiEvent::Later{}}), R"({"kind":"later"})");
    EXPECT_EQ(write_event({UiEvent::Alert{.detail = "d"}}),
              R"({"kind":"alert","conversation":null,"account":null,"detail":"d"})");
    // An empty detail stays "", while the unset conversation becomes null.
    EXPECT_EQ(write_event({UiEvent::Alert{.account = "a@h", .detail = ""}}),
              R"({"kind":"alert","conversation":null,"account":"a@h","detail":""})");
    EXPECT_EQ(write_event({UiEvent::Reminder{"c", "m1", "r1"}}),
              R"({"kind":"reminder","conversation":"c","message":"m1","id":"r1"})");
    // Done and total differ, so swapping them would show.
    EXPECT_EQ(write_event({UiEvent::LinkProgress{"d", 1, 2}}),
              R"({"kind":"link_progress","device":"d","done":1,"total":2})");
}

TEST(UiEvent, ValueTreeSortsKeysAndEqualsTextForm) {
    // Message fields left at their defaults are omitted, unlike an alert's nulls, but mine is
    // written even when false.
    UiEvent e{
        UiEvent::Message{"c", wexa_client::Message{.id = "m", .from = "f", .body = "b", .ts = 1, .ttl = 5}}};
    const std::string text = write_event(e);
    EXPECT_EQ(text,
              R"({"kind":"message","conversation":"c","message":{"id":"m","from":"f","body":"b","ts":1,)"
              R"("mine":false,"ttl":5}})");
    const json::Value tree = wexa_client::event_value(e);
    EXPECT_EQ(
        json::write(tree),
        R"({"conversation":"c","kind":"message","message":{"body":"b","from":"f","id":"m","mine":false,)"
        R"("ts":1,"ttl":5}})");
    // Equal although the text starts with kind and the written tree with conversation: key order
    // in the text doesn't count.
    EXPECT_EQ(tree, *json::parse(text));

    // Unset call fields are still written, as "", 0, false, [] or null. The participant is filled
    // by position: pid, device, account, rec_notice.
    UiEvent call{UiEvent::Call{wexa_client::calls::CallInfo{.id = "x",
                                                            .state = wexa_client::calls::CallState::ringing,
                                                            .participants = {{"p", "d", "a", true}}}}};
    EXPECT_EQ(json::write(wexa_client::event_value(call)),
              R"({"call":{"connected_at":0,"conversation":"","group":false,"id":"x","initiator":"",)"
              R"("participants":[{"account":"a","device":"d","pid":"p","rec_notice":true}],"reason":null,)"
              R"("recording":[],"ring_until":0,"state":"ringing","title":"","video":false},"kind":"call"})");
}

TEST(UiEvent, BatchIsAnArrayInListOrder) {
    // No events still gives a valid JSON array.
    EXPECT_EQ(wexa_client::write_events({}), "[]");
    EXPECT_EQ(wexa_client::write_events({{UiEvent::Pins{"c"}}, {UiEvent::Team{"t"}}}),
              R"([{"kind":"pins","conversation":"c"},{"kind":"team","team":"t"}])");
    // The inner braces fill by, key, note and ts; the outer true is accepted.
    EXPECT_EQ(
        json::write(
            wexa_client::events_value({{UiEvent::Answer{"c", "m", {"d", "k", std::nullopt, 2}, true}}})),
        R"([{"accepted":true,"answer":{"by":"d","key":"k","note":null,"ts":2},"conversation":"c","id":"m",)"
        R"("kind":"answer"}])");
}
