/*
 * Feeds call signals straight into Inner::on_call_signal and checks the resulting events, call
 * state, conversation lines and unread counts. CallFixture sets up a group of two accounts with
 * two devices each, on a frozen clock, and its outgoing() plants a call in the shared book as if
 * this device had placed it. kinds() turns events into short strings, so one comparison covers
 * both their content and their order. No server answers, so replies this device tries to send show
 * up only as logged warnings. The last test covers capturing an epoch's secret and the refusal
 * after a key change.
 */
#include "wexa-client/src/records/calls/book.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/tests/conv_test_util.hpp"

#include <gtest/gtest.h>

namespace calls = wexa_client::calls;
using calls::CallState;
using calls::Signal;
using calls::SignalKind;
using wexa_client::Inner;
using wexa_client::UiEvent;
namespace fx = wexa_client::testing;

namespace {

const std::string kRoom(64, 'e');
const std::string kPid(32, 'f');

// Books are shared per device id across the process, so every fixture gets fresh device names.
struct CallFixture {
    fx::ConvDir dir;
    fx::FrozenClock clock;
    std::string me = "alice@x.test/" + wexa_client::rand_hex(4);
    std::string mine_too = "alice@x.test/" + wexa_client::rand_hex(4);
    std::string bob = "bob@x.test/" + wexa_client::rand_hex(4);
    std::string bob2 = "bob@x.test/" + wexa_client::rand_hex(4);
    // Initialisers run in declaration order: the device ids must exist before the state and the
    // group that use them, and the group before the handle read from it below.
    std::unique_ptr<Inner> in = fx::conv_state(me, dir.path);
    std::string conv = fx::local_group(*in, {mine_too, bob, bob2});
    wexa_core::Conversation group = in->conv(conv).value();
    // A ringing call takes its title from this conversation record.
    CallFixture() { fx::add_record(*in, conv, {"alice@x.test", "bob@x.test"}).title = "Chat"; }

    std::string id() { return calls::hexed(16); }
    // The sender is a plain argument, so a test can speak as bob, as this account's other device
    // or as a stranger.
    wexa_client::Result<std::vector<UiEvent>> signal(std::string from, Signal s) {
        return in->on_call_signal(conv, group, from, s);
    }
    Signal ring(std::string call, std::uint64_t ts, bool video = true) {
        return Signal{SignalKind::ring, std::move(call), ts, video, kRoom, kPid, true};
    }
    std::optional<calls::CallInfo> info(const std::string& call) { return in->snapshot(call); }
    // Plants a call this device placed, wearing a pid of 32 ones, which a test can then try to
    // claim from another device. With `answered` the call is already active, but connected_at
    // stays unset until a test fills it in.
    void outgoing(const std::string& call, bool answered = false) {
        calls::Call c;
        c.info.id = call;
        c.info.conversation = conv;
        c.info.state = answered ? CallState::active : CallState::outgoing;
        c.info.initiator = me;
        c.info.participants = {{std::string(32, '1'), me, "alice@x.test", true}};
        c.info.ring_until = clock.now() + calls::kRingMs;
        c.pid = std::string(32, '1');
        c.answered = answered;
        auto b = in->book();
        std::lock_guard lock(b->mu);
        b->calls[call] = std::move(c);
    }
    std::string last_line() { return *in->messages[conv].back().system; }
};

// "call:-" is a call event without a reason, so one for a call that goes on. Messages must be
// system lines, since their text is read unchecked.
std::vector<std::string> kinds(const std::vector<UiEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (auto* m = std::get_if<UiEvent::Message>(&e.value))
            out.push_back("line:" + *m->message.system);
        else if (auto* c = std::get_if<UiEvent::Call>(&e.value))
            out.push_back("call:" + std::string(c->call.reason.value_or("-")));
        else
            out.push_back("other");
    }
    return out;
}

}  // namespace

TEST(CallLines, EndCallWritesTheLinesOnce) {
    CallFixture f;
    auto call = f.id();
    f.outgoing(call, true);
    {
        // The book's lock ends with this block, before end_call works on the same book.
        auto b = f.in->book();
        std::lock_guard lock(b->mu);
        auto& c = b->calls.at(call);
        c.info.connected_at = f.clock.now();
        c.info.recording = {{f.me, "alice@x.test"}};
    }
    f.clock.clock.advance_ms(65'000);
    std::vector<UiEvent> events;
    // 65,000 ms after connecting gives 1m 05s. The recording line comes first, then the end line,
    // and the call event last with its recording list already emptied.
    f.in->end_call(call, "hangup", events);
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"line:You stopped recording the call",
                                                       "line:Voice call \u00b7 1m 05s", "call:hangup"}));
    EXPECT_TRUE(std::get<UiEvent::Call>(events.back().value).call.recording.empty());
    // Ending the call again, or ending an unknown one, adds nothing, so the count stays at three
    // and the conversation gets no second line.
    f.in->end_call(call, "hangup", events);
    f.in->end_call(f.id(), "hangup", events);
    EXPECT_EQ(events.size(), 3u);

    const auto& m = f.in->messages[f.conv].back();
    EXPECT_EQ(m.from, "system@wexa.example/calls");
    EXPECT_EQ(m.body, "Voice call \u00b7 1m 05s");
    EXPECT_EQ(m.id.size(), 16u);
    EXPECT_FALSE(m.mine);
    EXPECT_EQ(f.in->conversations[f.conv].last_ts, f.clock.now());
    // Ending one's own call leaves the unread count alone; a line raises it only when call_line is
    // asked to, as with the `true` above the next check.
    EXPECT_EQ(f.in->conversations[f.conv].unread, 0u);
    (void)f.in->call_line(f.conv, "Missed voice call", true);
    EXPECT_EQ(f.in->conversations[f.conv].unread, 1u);
}

TEST(CallSignals, RefusesMalformedSignalsAndStrangers) {
    CallFixture f;
    fx::LogLines warns("wexa_client::calls");
    // Carol is not in the group. Her signal is dropped with a warning and an empty result, whereas
    // a malformed signal from a member is an error.
    auto none = f.signal("carol@x.test/pc", f.ring(f.id(), f.clock.now()));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(warns.count("call signal from a device no longer in the conversation: ignored"), 1u);

    struct Case {
        Signal s;
        const char* error;
    };
    const auto now = f.clock.now();
    std::string upper = std::string(31, 'a') + "A";
    // Ids must be lower-case hex of full length. A ring needs both its room and its pid, so a
    // missing pid and a room of 63 characters fail alike, and an accept is held to the same rule
    // for its pid.
    for (const auto& [s, error] : std::vector<Case>{
             {{SignalKind::hangup, upper, now}, "protocol: bad call id"},
             {{SignalKind::ring, f.id(), now, false, kRoom, std::nullopt, true}, "protocol: bad ring"},
             {{SignalKind::ring, f.id(), now, false, std::string(63, 'e'), kPid, true}, "protocol: bad ring"},
             {{SignalKind::accept, f.id(), now, false, std::nullopt, std::string(32, 'F'), true},
              "protocol: bad accept"}}) {
        auto r = f.signal(f.bob, s);
        ASSERT_FALSE(r) << error;
        EXPECT_EQ(r.error().to_string(), error);
    }
}

TEST(CallSignals, RingsByAge) {
    CallFixture f;
    const auto now = f.clock.now();
    auto fresh = f.id(), late = f.id(), future = f.id();
    // A ring exactly 60,000 ms old still rings; the one at 60,001 below counts as missed.
    auto rang = f.signal(f.bob, f.ring(fresh, now - 60'000));
    ASSERT_TRUE(rang) << rang.error().to_string();
    EXPECT_EQ(kinds(*rang), (std::vector<std::string>{"call:-"}));
    auto c = f.info(fresh);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->state, CallState::ringing);
    // The 45 seconds run from the arrival here and not from the sender's ts, so a delayed ring
    // still gets its full time.
    EXPECT_EQ(c->ring_until, now + 45'000);
    EXPECT_EQ(c->title, "Chat");
    EXPECT_EQ(c->initiator, f.bob);
    EXPECT_TRUE(f.signal(f.bob, f.ring(fresh, now))->empty());  // a repeat

    // A late ring leaves an unread line but no call in the book, and the call already ringing is
    // not disturbed.
    auto missed = f.signal(f.bob, f.ring(late, now - 60'001));
    EXPECT_EQ(kinds(*missed), (std::vector<std::string>{"line:Missed video call"}));
    EXPECT_FALSE(f.info(late));
    EXPECT_EQ(f.in->conversations[f.conv].unread, 1u);
    EXPECT_EQ(f.info(fresh)->state, CallState::ringing);

    // A sender whose clock runs ahead must ring as usual. An unsigned age would wrap around here
    // and make the ring look very old.
    EXPECT_EQ(kinds(*f.signal(f.bob, f.ring(future, now + 5'000))), (std::vector<std::string>{"call:-"}));
    EXPECT_TRUE(f.signal(f.mine_too, f.ring(f.id(), now))->empty());  // own account's call
}

TEST(CallSignals, RingDuringACallIsBusyAndMissed) {
    CallFixture f;
    fx::LogLines warns("wexa_client::calls");
    // An outgoing call nobody has answered yet is enough to make this device busy. A call that
    // merely rings is not, as the next test rings twice at once.
    f.outgoing(f.id());
    auto call = f.id();
    auto r = f.signal(f.bob, f.ring(call, f.clock.now(), false));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(kinds(*r), (std::vector<std::string>{"line:Missed voice call"}));
    EXPECT_FALSE(f.info(call));
    EXPECT_EQ(warns.count("call: busy reply: "), 1u);  // no server answers here
}

TEST(CallSignals, OwnAccountAnswersElsewhere) {
    CallFixture f;
    const auto now = f.clock.now();
    auto a = f.id(), d = f.id();
    ASSERT_TRUE(f.signal(f.bob, f.ring(a, now)));
    ASSERT_TRUE(f.signal(f.bob, f.ring(d, now)));
    // An accept from this account's other device ends the ringing here and leaves the second call
    // untouched, which is then declined from there.
    auto accepted =
        f.signal(f.mine_too, {SignalKind::accept, a, now, false, std::nullopt, std::string(32, '7'), true});
    EXPECT_EQ(kinds(*accepted), (std::vector<std::string>{"line:Video call answered on another device",
                                                          "call:answered_elsewhere"}));
    auto declined = f.signal(f.mine_too, {SignalKind::decline, d, now});
    EXPECT_EQ(kinds(*declined), (std::vector<std::string>{"line:Video call declined on another device",
                                                          "call:declined_elsewhere"}));
}

TEST(CallSignals, AcceptBusyAndHangupOfAnOutgoingCall) {
    CallFixture f;
    const auto now = f.clock.now();
    // Two bob devices: the first busy keeps ringing, the second ends the call.
    auto busy = f.id();
    f.outgoing(busy);
    EXPECT_TRUE(f.signal(f.bob, {SignalKind::busy, busy, now})->empty());
    EXPECT_EQ(f.info(busy)->state, CallState::outgoing);
    // The caller gives up once both of bob's devices are busy. This account's own second device is
    // in the group too, but is not waited for.
    EXPECT_EQ(kinds(*f.signal(f.bob2, {SignalKind::busy, busy, now})),
              (std::vector<std::string>{"line:Voice call: busy", "call:busy"}));

    auto call = f.id();
    f.outgoing(call);
    // A pid this device wears is not taken by anybody else.
    EXPECT_TRUE(
        f.signal(f.bob, {SignalKind::accept, call, now, false, std::nullopt, std::string(32, '1'), true})
            ->empty());
    EXPECT_EQ(f.info(call)->state, CallState::outgoing);
    // With a free pid the accept goes through: bob joins this device as second participant, and
    // the connection time is set from this device's clock.
    auto acc = f.signal(f.bob, {SignalKind::accept, call, now, false, std::nullopt, kPid, true});
    EXPECT_EQ(kinds(*acc), (std::vector<std::string>{"call:-"}));
    auto active = f.info(call);
    EXPECT_EQ(active->state, CallState::active);
    EXPECT_EQ(active->connected_at, now);
    ASSERT_EQ(active->participants.size(), 2u);
    // bob2 may not wear bob's pid.
    EXPECT_TRUE(f.signal(f.bob2, {SignalKind::accept, call, now, false, std::nullopt, kPid, true})->empty());
    EXPECT_EQ(f.info(call)->participants.size(), 2u);

    f.clock.clock.advance_ms(2'000);
    // The signal still carries the earlier ts, yet the line says 2s, so the duration comes from
    // the local clock. bob2's accept was ignored, so with bob gone nobody else is left and the
    // call ends.
    auto left = f.signal(f.bob, {SignalKind::hangup, call, now});
    EXPECT_EQ(kinds(*left), (std::vector<std::string>{"line:Voice call \u00b7 2s", "call:hangup"}));
}

TEST(CallSignals, AJoinerThatCannotShowTheNoticeStopsOurRecording) {
    CallFixture f;
    fx::LogLines warns("wexa_client::calls");
    auto call = f.id();
    f.outgoing(call, true);
    {
        auto b = f.in->book();
        std::lock_guard lock(b->mu);
        b->calls[call].info.recording = {{f.me, "alice@x.test"}};
    }
    const auto unread = f.in->conversations[f.conv].unread;
    // The last field is false: bob's app says it cannot show a recording notice. The recording has
    // to stop, but the accept itself still counts.
    auto r = f.signal(f.bob, {SignalKind::accept, call, f.clock.now(), false, std::nullopt, kPid, false});
    ASSERT_TRUE(r) << r.error().to_string();
    // The call event has no reason because the call goes on; it is there to carry the emptied
    // recording list. The line does not count as unread.
    EXPECT_EQ(kinds(*r),
              (std::vector<std::string>{
                  "line:Recording stopped: bob@x.test's WEXA app can't show a recording notice", "call:-"}));
    EXPECT_TRUE(std::get<UiEvent::Call>(r->back().value).call.recording.empty());
    EXPECT_TRUE(f.info(call)->recording.empty());
    EXPECT_EQ(f.in->conversations[f.conv].unread, unread);
    EXPECT_EQ(warns.count("call: recording stop notice: "), 1u);  // no server answers here

    // A joiner whose app shows the notice leaves a recording running.
    {
        auto b = f.in->book();
        std::lock_guard lock(b->mu);
        b->calls[call].info.recording = {{f.me, "alice@x.test"}};
    }
    auto shown = f.signal(
        f.bob2, {SignalKind::accept, call, f.clock.now(), false, std::nullopt, std::string(32, '2'), true});
    ASSERT_TRUE(shown) << shown.error().to_string();
    EXPECT_EQ(kinds(*shown), (std::vector<std::string>{"call:-"}));
    EXPECT_EQ(f.info(call)->recording.size(), 1u);
    // Still the single warning from before, so no second stop notice was attempted.
    EXPECT_EQ(warns.count("call: recording stop notice: "), 1u);
}

TEST(CallSignals, CallerHangupWhileRingingIsMissed) {
    CallFixture f;
    auto call = f.id();
    ASSERT_TRUE(f.signal(f.bob, f.ring(call, f.clock.now(), false)));
    // bob2 did not place this call, so its hang-up cannot end the ringing.
    EXPECT_TRUE(f.signal(f.bob2, {SignalKind::hangup, call, 1})->empty());
    // Only the caller's hang-up turns the ring into a missed call. Its ts of 1 does not matter, as
    // a hang-up is not judged by age the way a ring is.
    auto r = f.signal(f.bob, {SignalKind::hangup, call, 1});
    EXPECT_EQ(kinds(*r), (std::vector<std::string>{"line:Missed voice call", "call:missed"}));
}

TEST(CallKeysInner, CaptureAndTheKeyChangeGate) {
    CallFixture f;
    calls::Call c;
    c.info.id = "abc";
    // The id is decoded from hex and used as the context of the exported secret, so an id that is
    // not well formed must be refused first.
    EXPECT_EQ(f.in->capture_epoch(f.group, c).error().to_string(), "bad call id");
    c.info.id = f.id();
    ASSERT_TRUE(f.in->capture_epoch(f.group, c));
    ASSERT_EQ(c.epochs.size(), 1u);
    EXPECT_EQ(c.epochs.begin()->first, f.group.epoch());
    // Repeats the export directly on the group with the label and the id's bytes. As the id is
    // part of it, two calls in the same epoch get different secrets.
    auto expect = f.group.export_secret(f.in->device, "WEXA call v1 base", *wexa_base::unhex(c.info.id), 32);
    EXPECT_EQ(c.epochs.begin()->second.base.view().size(), 32u);
    EXPECT_TRUE(std::equal(expect->begin(), expect->end(), c.epochs.begin()->second.base.begin()));

    EXPECT_TRUE(f.in->refuse_blocked(f.group));
    auto& contact = f.in->contacts["bob@x.test"];
    // One device with a changed key that was not yet accepted is enough to block the whole group,
    // and the error names the account to compare with.
    contact.devices[f.bob] = {.mls_key = "k", .first_seen = 1, .changed_to = "other"};
    EXPECT_EQ(f.in->refuse_blocked(f.group).error().to_string(),
              "bob@x.test's keys changed; compare safety numbers, then accept the change to keep messaging");
    EXPECT_EQ(f.in->conv("abc").error().to_string(), "not found");
}
