/*
 * Runs a whole Client against a home that cannot be reached and checks what each failed call step
 * leaves behind. Offline builds the client over a local two-person group and a frozen clock, and
 * its ring() hands in an incoming call without any server. Starting, accepting and declining need
 * the home and so fail without changing the call, while a hang-up or a timeout ends the call
 * locally and only logs the signal that could not go. The last test also reads the saved state
 * back from disk.
 */
#include "wexa-client/src/records/calls/book.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/saved.hpp"
#include "wexa-client/tests/conv_test_util.hpp"
#include "wexa-core/src/conversation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>

namespace calls = wexa_client::calls;
namespace fx = wexa_client::testing;
using calls::CallState;
using calls::Signal;
using calls::SignalKind;
using wexa_client::Client;
using wexa_client::UiEvent;

namespace {

// A client whose home never answers: every token request and every send fails.
struct Offline {
    // Members are destroyed in reverse order, so the client, declared last, goes before the
    // directory and clock it was built over.
    fx::ConvDir dir;
    fx::FrozenClock clock;
    std::string me = "alice@x.test/" + wexa_client::rand_hex(4);
    std::string bob = "bob@x.test/" + wexa_client::rand_hex(4);
    std::string conv;
    std::optional<Client> client;
    Offline() {
        auto in = fx::conv_state(me, dir.path);
        // The group and its record have to be in the state before assemble, which takes the state
        // over by move.
        conv = fx::local_group(*in, {bob});
        fx::add_record(*in, conv, {"alice@x.test", "bob@x.test"});
        client = Client::assemble(std::move(*in), "http://127.0.0.1:1").value();
    }
    // Plays bob's ring straight into on_call_signal. The client lock is held only until the
    // return, so tests can call the client's own methods right after it.
    std::string ring() {
        auto g = client->lock();
        auto group = g->conv(conv).value();
        auto id = calls::hexed(16);
        auto r = g->on_call_signal(conv, group, bob,
                                   Signal{SignalKind::ring, id, clock.now(), false, std::string(64, 'e'),
                                          std::string(32, 'f'), true});
        EXPECT_TRUE(r) << r.error().to_string();
        return id;
    }
    CallState state(const std::string& id) { return client->lock()->snapshot(id)->state; }
};

}  // namespace

TEST(CallClient, StartRefusalsAndAFailedTokenLeaveNoCall) {
    Offline o;
    EXPECT_EQ(o.client->call_start("00ff", false).error().to_string(), "not found");
    o.client->lock()->conversations[o.conv].active = false;
    EXPECT_EQ(o.client->call_start(o.conv, false).error().to_string(),
              "you are no longer in this conversation");
    // With the conversation active again, the last start gets past both refusals and fails at the
    // token instead; no half-made call may remain in the list.
    o.client->lock()->conversations[o.conv].active = true;
    EXPECT_FALSE(o.client->call_start(o.conv, true));
    EXPECT_TRUE(o.client->calls().empty());
}

TEST(CallClient, AcceptDeclineAndKeysOfARingingCall) {
    Offline o;
    auto id = o.ring();
    // The token request fails: the call keeps ringing and can still be answered.
    EXPECT_FALSE(o.client->call_accept(id));
    EXPECT_EQ(o.state(id), CallState::ringing);
    EXPECT_EQ(o.client->call_accept(calls::hexed(16)).error().to_string(), "not found");
    // The decline cannot go out: an error, and still ringing.
    EXPECT_FALSE(o.client->call_decline(id));
    EXPECT_EQ(o.state(id), CallState::ringing);

    // A missing file reads as empty, and the "|" keeps the end of one file from passing for the
    // start of the next.
    auto files = [&] {
        std::string all;
        for (const char* name : {"state.wexa", "state.journal"}) {
            std::ifstream f(o.dir.path / name, std::ios::binary);
            all += std::string(std::istreambuf_iterator<char>(f), {}) + "|";
        }
        return all;
    };
    const auto before = files();
    auto keys = o.client->call_keys(id, {});
    ASSERT_TRUE(keys) << keys.error().to_string();
    EXPECT_EQ(keys->keys.size(), 2u);  // this device's pid and the caller's
    EXPECT_TRUE(std::regex_match(keys->verify, std::regex(R"(^\d{4} \d{4} \d{4}$)")));
    EXPECT_EQ(files(), before);  // nothing pruned, nothing written
    EXPECT_EQ(o.client->call_keys(calls::hexed(16), {}).error().to_string(), "not found");

    fx::LogLines warns("wexa_client::calls");
    // Unlike a decline, a hang-up succeeds without the home: the failed signal becomes a warning,
    // and the result holds the conversation line followed by the ended call.
    auto hung = o.client->call_hangup(id);
    ASSERT_TRUE(hung) << hung.error().to_string();
    EXPECT_EQ(warns.count("call: hangup signal: "), 1u);
    ASSERT_EQ(hung->size(), 2u);
    EXPECT_EQ(std::get<UiEvent::Call>(hung->back().value).call.reason, "hangup");
    // The ended call stays in the book, so asking for its keys gives a different error from an
    // unknown id. Hanging up an unknown id is no error and yields no events.
    EXPECT_EQ(o.client->call_keys(id, {}).error().to_string(), "the call has ended");
    EXPECT_EQ(o.client->call_decline(id).error().to_string(), "this call is no longer ringing");
    EXPECT_TRUE(o.client->call_hangup(calls::hexed(16))->empty());
}

TEST(CallClient, TickExpiresRingsEvenWhenTheHangupFails) {
    Offline o;
    // Later saves are journal records, which must carry the call lines too.
    ASSERT_TRUE(o.client->lock()->save());
    EXPECT_TRUE(o.client->calls_tick().empty());
    auto ringing = o.ring();
    auto outgoing = calls::hexed(16);
    {
        // Placed in the book by hand because call_start cannot get a token here. The block
        // releases both locks before the tick runs.
        auto g = o.client->lock();
        calls::Call c;
        c.info.id = outgoing;
        c.info.conversation = o.conv;
        c.info.state = CallState::outgoing;
        c.info.ring_until = o.clock.now() + calls::kRingMs;
        auto b = g->book();
        std::lock_guard lock(b->mu);
        b->calls[outgoing] = std::move(c);
    }
    // The clock stands exactly on the deadline of both calls, which already counts as expired.
    o.clock.clock.advance_ms(calls::kRingMs);
    fx::LogLines warns("wexa_client::calls");
    auto events = o.client->calls_tick();
    // Only the outgoing call tries to send a hang-up, hence one warning; each of the two calls
    // gives a line and a call event, hence four events.
    EXPECT_EQ(warns.count("call: timeout hangup: "), 1u);
    EXPECT_EQ(events.size(), 4u);
    EXPECT_EQ(o.client->lock()->snapshot(outgoing)->reason, "no_answer");
    EXPECT_EQ(o.client->lock()->snapshot(ringing)->reason, "missed");
    // The missed call counts as unread, the unanswered outgoing one does not.
    EXPECT_EQ(o.client->lock()->conversations[o.conv].unread, 1u);
    EXPECT_TRUE(o.dir.saved());
    // Reads from disk rather than from memory, to show that both call lines were really saved.
    auto loaded = wexa_client::read_state(o.client->lock()->vault);
    ASSERT_TRUE(loaded && *loaded);
    const auto& stored = (*loaded)->saved.messages[o.conv];
    EXPECT_EQ(std::count_if(stored.begin(), stored.end(), [](const auto& m) { return m.system.has_value(); }),
              2);
}
