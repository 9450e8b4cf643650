// Key-transparency rounds against the test home's witnessed log: the throttle, the head and its
// consistency, proofs of this device's and contacts' keys, the own-account monitor and the single check
// that linking asks for, with each of the log's lies.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "home/src/config.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/kt/kt.hpp"
#include "wexa-client/tests/clocked_home.hpp"
#include "wexa-client/tests/home_clients.hpp"
#include "wexa-client/tests/send_fixture.hpp"
#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_client::testing {
namespace {

using wexa_home::Fault;
using wexa_home::KtFaults;

// Past the log's start, so missing entries count.
constexpr std::uint64_t kStartMs = 1'795'000'000'000ULL;

// Builds the complete expected text of a failed head check, with the error placed unchanged in the
// brackets. The tests compare whole strings, so a change of one word in the client's warning has
// to be repeated here.
std::string head_warning(std::string_view error) {
    return fmt::format(
        "Key transparency check failed ({}). The server's key log does not match what this device saw before "
        "or is not vouched for by the independent witnesses. Compare safety numbers before trusting new "
        "contacts or new devices, and tell help@wexa.test.",
        error);
}
// Expected text when a device's inclusion proof is wrong or could not be fetched. Both cases share
// the wording and differ only in the error in brackets.
std::string failed_check(std::string_view device, std::string_view error) {
    return fmt::format(
        "{}'s key failed the key-transparency check ({}). Compare safety numbers before trusting it.", device,
        error);
}
// Expected text when the log has no leaf for a device that should be in it by now. It carries no
// error, since the log's answer itself was an ordinary one.
std::string missing(std::string_view device) {
    return fmt::format(
        "{}'s key is not in the public key-transparency log. Compare safety numbers before trusting it.",
        device);
}
// Names neither the device nor the index, so an altered leaf and a substituted one are both
// compared with this same text.
const std::string kFeedWarning =
    "The key-transparency feed returned an entry that is not in the log. Tell help@wexa.test.";

// Unpacks the alerts of a round in their order. An event of another kind fails the test but is
// skipped, so positions in the result count alerts alone.
std::vector<UiEvent::Alert> alerts(const std::vector<UiEvent>& events) {
    std::vector<UiEvent::Alert> out;
    for (const auto& e : events) {
        const auto* a = std::get_if<UiEvent::Alert>(&e.value);
        EXPECT_NE(a, nullptr) << write_event(e);
        if (a) out.push_back(*a);
    }
    return out;
}
// Keeps just the texts, so that one comparison with a vector checks number, order and wording
// together.
std::vector<std::string> details(const std::vector<UiEvent>& events) {
    std::vector<std::string> out;
    for (const auto& a : alerts(events)) out.push_back(a.detail);
    return out;
}

// Drives rounds by hand on a clock that moves only when a test moves it, so ages and intervals can
// be checked to the second.
class KtRound : public ClockedHomeClients {
  protected:
    KtRound() : ClockedHomeClients(kStartMs) {}
    // Gives the home two fresh random witness keys unless the fixture turned them off. Although
    // there are two, the client's errors below speak of 1 required cosignature.
    wexa_home::Config home_config() override {
        auto c = HomeClients::home_config();
        if (witnessed_) c.witnesses = {wexa_crypto::random(32), wexa_crypto::random(32)};
        return c;
    }

    // Runs one round under the client lock, which the temporary holds until the round returns.
    // With `force` the five-minute throttle is passed over, which lets tests run rounds back to
    // back.
    std::vector<UiEvent> round(const Client& c, bool force = true) { return c.lock()->kt_round(force); }
    void seconds(std::uint64_t n) { clock_.advance_ms(n * 1000); }
    std::size_t log_requests() {
        std::size_t n = 0;
        // A match at position 0 means the target begins with the prefix, and the comparison adds 1
        // or 0. Directory and discovery requests are therefore not counted.
        for (const auto& r : server().requests()) n += r.target.rfind("/v1/kt/", 0) == 0;
        return n;
    }
    // Enrols a device that no client runs, which adds one leaf to the log, and returns its signed
    // attestation as JSON text.
    std::string ghost(const std::string& user, const std::string& device) {
        auto envelope = server().enrol_unclaimed(user, device);
        EXPECT_TRUE(envelope.ok());
        return *envelope;
    }
    // Pins every device of `account` in the client's contacts.
    void pin(const Client& c, const std::string& account) {
        // The listing and the verifications share one lock, so no other user of the client comes
        // between them.
        auto inner = c.lock();
        auto devices = inner->api.devices(account);
        ASSERT_TRUE(devices.ok());
        for (const auto& d : *devices) ASSERT_TRUE(inner->verify_device(d.device, d.attestation).ok());
    }

    // Read by home_config(), so it must have its final value before the home starts. A derived
    // fixture can set it in its constructor.
    bool witnessed_ = true;
};

class KtRoundUnwitnessed : public KtRound {
  protected:
    KtRoundUnwitnessed() { witnessed_ = false; }
};

// Without witnesses there is nothing to check a head against, so even a forced round returns
// before its first request, and an inclusion question is answered with yes.
TEST_F(KtRoundUnwitnessed, DoesNothingAndTrustsEverything) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    server().clear_requests();
    EXPECT_TRUE(round(c[0], true).empty());
    EXPECT_TRUE(round(c[0], false).empty());
    auto inner = c[0].lock();
    // Not even the start of the round was recorded, so the throttle is untouched.
    EXPECT_EQ(inner->kt.last_round, 0u);
    EXPECT_TRUE(inner->kt_included(inner->attestation));
    // Counted last, so it covers both rounds and the inclusion question.
    EXPECT_EQ(log_requests(), 0u);
}

// Walks the throttle along its edges: a round is due when 300 s have passed since the start of the
// last one, and not at 299 s.
TEST_F(KtRound, ThrottledToOneEveryFiveMinutes) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    // The test home's witnesses come from the tables given to open, so they survive a restart.
    c.clear();
    // The handle was dropped first because an open client holds its data directory.
    c.push_back(restart(0));
    EXPECT_EQ(c[0].lock()->endpoints.witnesses.size(), 2u);

    // Rounds are stamped in seconds while the clock is set in milliseconds, hence the factors of
    // 1000 below.
    const std::uint64_t t0 = clock_.now_s();
    EXPECT_TRUE(round(c[0], false).empty());
    EXPECT_EQ(c[0].lock()->kt.last_round, t0);
    EXPECT_TRUE(c[0].lock()->kt.head.has_value());

    server().clear_requests();
    seconds(299);
    EXPECT_TRUE(round(c[0], false).empty());
    EXPECT_EQ(log_requests(), 0u);
    // Now exactly 300 s after t0, so the next unforced round is due.
    seconds(1);
    // The round's start counts even when its head fetch fails.
    server().set_fault("GET /v1/kt/cosigned", Fault{.status = 500, .body = R"({"error":"down"})"});
    captured_log([&] { EXPECT_TRUE(round(c[0], false).empty()); });
    EXPECT_EQ(requests_to("GET /v1/kt/cosigned"), 1u);
    // Stamped although no head came. A failing home is thus asked again after five minutes, not at
    // every call.
    EXPECT_EQ(c[0].lock()->kt.last_round, t0 + 300);
    server().clear_faults();

    // A clock set back waits until it passes the last round again.
    clock_.set_ms((t0 + 100) * 1000);
    // The last round stands at t0 + 300. At t0 + 100 the clock is behind it, and at t0 + 599 only
    // 299 s have passed, so both calls are silent; at t0 + 600 the 300 s are full.
    server().clear_requests();
    EXPECT_TRUE(round(c[0], false).empty());
    clock_.set_ms((t0 + 599) * 1000);
    EXPECT_TRUE(round(c[0], false).empty());
    EXPECT_EQ(log_requests(), 0u);
    clock_.set_ms((t0 + 600) * 1000);
    EXPECT_TRUE(round(c[0], false).empty());
    EXPECT_EQ(requests_to("GET /v1/kt/cosigned"), 1u);
}

// Failures that may pass are logged and raise no alert, and the trusted head stays where it was,
// so the next round can simply try again.
TEST_F(KtRound, HeadAndConsistencyFetchFailures) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    wexa_base::log::set_filter("warn");

    // No head has been trusted yet, so a 404 reads as a home that keeps no log: no alert and no
    // warning line.
    server().set_fault("GET /v1/kt/cosigned", Fault{.status = 404, .body = R"({"error":"no log"})"});
    std::vector<UiEvent> events;
    auto log = captured_log([&] { events = round(c[0]); });
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(log.find("kt:"), std::string::npos) << log;

    // A server error, unlike the 404, leaves a warning line, but the user still sees nothing.
    server().set_fault("GET /v1/kt/cosigned", Fault{.status = 503, .body = R"({"error":"busy"})"});
    log = captured_log([&] { events = round(c[0]); });
    EXPECT_TRUE(events.empty());
    EXPECT_NE(log.find("kt: head unavailable: server error 503: busy"), std::string::npos) << log;
    EXPECT_FALSE(c[0].lock()->kt.head.has_value());
    server().clear_faults();

    // The first head is taken on the witnesses' word: no consistency proof is asked for.
    server().clear_requests();
    EXPECT_TRUE(round(c[0]).empty());
    EXPECT_EQ(requests_to("GET /v1/kt/proof/consistency"), 0u);
    // A copy, taken to compare with the head held after the failed round.
    const auto first = c[0].lock()->kt.head;
    ASSERT_TRUE(first.has_value());

    // The log has to grow here: a head equal to the one held needs no consistency proof, and the
    // fault below would never be met.
    ghost("bob", "phone-1");
    server().set_fault("GET /v1/kt/proof/consistency", Fault{.close = true});
    log = captured_log([&] { events = round(c[0]); });
    EXPECT_TRUE(events.empty());
    EXPECT_NE(log.find("kt: consistency proof unavailable: network: "), std::string::npos) << log;
    // The new head was not proven to extend the old one, so it is not adopted. Keeping the old one
    // lets the next round ask for the proof from the same trusted point.
    EXPECT_EQ(c[0].lock()->kt.head, first);
    server().clear_faults();

    EXPECT_TRUE(round(c[0]).empty());
    EXPECT_EQ(c[0].lock()->kt.head->size, first->size + 1);
}

// Each case starts from an honest round, then lies once. The expected result is one warning, an
// unchanged head and no further log requests.
TEST_F(KtRound, ALyingHeadRaisesOneWarningAndEndsTheRound) {
    struct Case {
        std::string name;
        KtFaults faults;
        bool grow;  // the log grows after the first head
        std::string error;
    };
    // The fork shows in the consistency proof, so that case needs a grown log. The other lies are
    // visible in the head itself and need no new leaf.
    const std::vector<Case> cases{
        {"forked", {.forked = true}, true, "consistency proof does not verify (log history diverged)"},
        {"backwards", {.backwards = true}, false, "tree head went backwards: {} -> {}"},
        {"dropped",
         {.witness = KtFaults::Witness::dropped},
         false,
         "not enough valid witness cosignatures: 0 of 1 required"},
        {"unknown",
         {.witness = KtFaults::Witness::unknown_key},
         false,
         "not enough valid witness cosignatures: 0 of 1 required"},
        {"forged",
         {.witness = KtFaults::Witness::bad_signature},
         false,
         "not enough valid witness cosignatures: 0 of 1 required"},
    };
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // An honest round first brings the held head up to date, including the leaf the forked
        // case added. It must also be silent, so an earlier lie leaves no lasting warning.
        server().set_kt_faults({});
        ASSERT_TRUE(round(c[0]).empty());
        if (k.grow) ghost("bob", "d" + std::to_string(++n));
        const auto held = c[0].lock()->kt.head;
        server().set_kt_faults(k.faults);
        server().clear_requests();
        const auto events = round(c[0]);
        // Only the backwards text has placeholders, and fmt ignores arguments that are not used.
        // By then the log holds alice and one device of bob, so it becomes "tree head went
        // backwards: 2 -> 1".
        const std::string error = fmt::format(fmt::runtime(k.error), held->size, held->size - 1);
        EXPECT_EQ(details(events), std::vector<std::string>{head_warning(error)});
        // The warning is about the server's log as a whole, so it is tied to no account.
        EXPECT_FALSE(alerts(events).at(0).account.has_value());
        EXPECT_EQ(c[0].lock()->kt.head, held);
        // Neither the device proofs nor the monitor ran: with no trusted head there would be
        // nothing to prove a leaf against.
        EXPECT_EQ(requests_to("GET /v1/kt/index"), 0u);
        EXPECT_EQ(requests_to("GET /v1/kt/leaves"), 0u);
    }
}

// A device missing from the log is reported only if it was issued no earlier than the log's start
// and more than an hour ago. Each bound is tested on both sides.
TEST_F(KtRound, MissingEntriesWaitForTheLogStartAndAnHourOfGrace) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    const std::string me = c[0].device_id();
    // The clock has not moved since the sign-in, so this equals the second in which the
    // attestation was issued.
    const std::uint64_t issued = clock_.now_s();
    server().set_fault("GET /v1/kt/index", Fault{.status = 404, .body = R"({"error":"no such leaf"})"});

    EXPECT_TRUE(round(c[0]).empty());
    // An age of exactly 3600 s is still within the grace; the one second added below ends it.
    clock_.set_ms((issued + 3600) * 1000);
    EXPECT_TRUE(round(c[0]).empty());
    seconds(1);
    EXPECT_EQ(details(round(c[0])), std::vector<std::string>{missing(me)});
    EXPECT_EQ(alerts(round(c[0])).at(0).account, "alice@wexa.test");  // every round

    // Issued before the log started: never expected in it.
    c[0].lock()->endpoints.kt_start = issued + 1;
    // The attestation is now one second older than the log's start, so the same 404 is accepted in
    // silence.
    EXPECT_TRUE(round(c[0]).empty());

    // A body that does not parse counts as issued at 0.
    {
        // The inner block gives the lock back before the round takes it again.
        auto inner = c[0].lock();
        inner->endpoints.kt_start = 0;
        inner->attestation.body = "not json";
    }
    // Issued at 0 with a log start of 0 counts as expected, and its hour is long over. The warning
    // still names the device, so its id does not come from the unreadable body.
    EXPECT_EQ(details(round(c[0])), std::vector<std::string>{missing(me)});
    // A start of 1 lies after the assumed issue time of 0, so the device is no longer expected in
    // the log.
    c[0].lock()->endpoints.kt_start = 1;
    EXPECT_TRUE(round(c[0]).empty());
}

// Follows two devices through a bad proof, a failed fetch and a good proof, to show that success
// alone moves a device into `checked`.
TEST_F(KtRound, ProofsOfThisDeviceFirstThenContactsOnceEach) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    pin(c[0], "bob@wexa.test");
    const std::string me = c[0].device_id();
    const std::string bob = c[1].device_id();

    server().set_kt_faults({.bad_proof = true});
    auto found = alerts(round(c[0]));
    // Only the first two alerts are compared, own device before contact; later ones are allowed.
    ASSERT_GE(found.size(), 2u);
    EXPECT_EQ(found[0].detail, failed_check(me, "inclusion proof does not verify"));
    EXPECT_EQ(found[0].account, "alice@wexa.test");
    EXPECT_EQ(found[1].detail, failed_check(bob, "inclusion proof does not verify"));
    EXPECT_EQ(found[1].account, "bob@wexa.test");
    EXPECT_TRUE(c[0].lock()->kt.checked.empty());

    // Unlike a failed head fetch, a failed fetch of a proof does alert, because the device's key
    // stays unproven under a trusted head.
    server().set_fault("GET /v1/kt/proof/inclusion", Fault{.status = 500, .body = R"({"error":"x"})"});
    found = alerts(round(c[0]));
    ASSERT_GE(found.size(), 1u);
    EXPECT_EQ(found[0].detail, failed_check(me, "server error 500: x"));

    server().clear_faults();
    server().set_kt_faults({});
    EXPECT_TRUE(round(c[0]).empty());
    EXPECT_EQ(c[0].lock()->kt.checked, (std::set<std::string>{me, bob}));

    // Proven devices are never looked up again, whatever the server serves for them later; with the
    // monitor caught up the round costs the head request alone.
    server().set_kt_faults({.bad_proof = true});
    server().clear_requests();
    EXPECT_TRUE(round(c[0]).empty());
    // Neither an index lookup nor a proof nor a page of leaves was asked for, even though a bad
    // proof was waiting.
    EXPECT_EQ(log_requests(), 1u);
    EXPECT_EQ(requests_to("GET /v1/kt/cosigned"), 1u);
}

// A round looks up at most 20 contacts and the next one goes on after the last, wrapping at the
// end, so a long list cannot leave its tail unchecked.
TEST_F(KtRound, ContactsAfterTheFirstTwentyTakeTheirTurn) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    {
        auto inner = c[0].lock();
        // The numbers are padded to two digits so that the order by name is also the order by
        // number.
        for (int i = 0; i < 25; ++i) {
            const std::string account = fmt::format("u{:02}@wexa.test", i);
            inner->contacts[account] =
                Contact{account, {{account + "/d", PinnedDevice{"a2V5", 1, {}}}}, false};
        }
        // No pinned device: never selected.
        inner->contacts["a0@wexa.test"] = Contact{"a0@wexa.test", {}, false};
    }
    // Lists the contacts whose devices were asked for since the last call, then clears the record
    // so that the next call sees one round alone.
    auto fetched = [&] {
        std::vector<std::string> out;
        // "/v1/accounts/" is 13 characters long, so the three after it are the short name, such as
        // "u07".
        for (const auto& r : server().requests())
            if (r.route == "GET /v1/accounts/{account}/devices") out.push_back(r.target.substr(13, 3));
        server().clear_requests();
        return out;
    };
    // The range is half open: names(20, 25) gives u20 to u24.
    auto names = [](int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i < to; ++i) out.push_back(fmt::format("u{:02}", i));
        return out;
    };
    wexa_base::log::set_filter("warn");
    server().clear_requests();
    // The directory does not list them: they stay eligible and each failure is one line.
    const auto log = captured_log([&] { round(c[0]); });
    EXPECT_NE(log.find("kt: devices of u00@wexa.test: not found"), std::string::npos) << log;
    EXPECT_EQ(fetched(), names(0, 20));
    // The second round takes the 5 left over, u20 to u24, then u00 to u14, which makes 20 again.
    auto second = names(20, 25);
    for (auto& n : names(0, 15)) second.push_back(n);
    captured_log([&] { round(c[0]); });
    EXPECT_EQ(fetched(), second);
    captured_log([&] { round(c[0]); });
    // The third goes on at u15: 10 names to the end of the list and 10 from its start.
    auto third = names(15, 25);
    for (auto& n : names(0, 10)) third.push_back(n);
    EXPECT_EQ(fetched(), third);
}

// The leaves are alice's two devices at 0 and 1, bob's at 2 and the ghost at 3. The first device
// must report the ghost alone.
TEST_F(KtRound, AnUnlinkedDeviceOfTheOwnAccountIsReportedOnce) {
    auto c = sign_in({"alice", "alice", "bob"});
    ASSERT_EQ(c.size(), 3u);
    // The second device was linked: its key is known.
    const std::string linked_key = wexa_proto::read_attestation(c[1].lock()->attestation.body)->auth_key;
    // Known devices are kept by their auth key, not by their id, so this entry is what keeps the
    // linked device from being reported.
    c[0].lock()->kt.known.insert(linked_key);
    const auto envelope =
        wexa_proto::read_json<wexa_proto::SignedAttestation>(ghost("alice", "ghost-1")).value();
    const auto ghost_att = wexa_proto::read_attestation(envelope.body).value();

    // Through the sync round, whose batch the round's alerts open.
    auto events = c[0].sync(0);
    ASSERT_TRUE(events.ok()) << events.error().to_string();
    const std::string expected = fmt::format(
        "A new device \"alice@wexa.test/ghost-1\" was registered for your account (attested {}, key {}). If "
        "this wasn't you, change your wexa.test password now and contact help@wexa.test.",
        ghost_att.issued, envelope.kid);
    const auto found = alerts(*events);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].detail, expected);
    EXPECT_EQ(found[0].account, "alice@wexa.test");
    EXPECT_FALSE(found[0].conversation.has_value());
    {
        auto inner = c[0].lock();
        EXPECT_TRUE(inner->kt.known.contains(ghost_att.auth_key));
        EXPECT_TRUE(inner->kt.monitor_started);
        // The next index to read, one past the ghost's leaf at 3.
        EXPECT_EQ(inner->kt.monitor_next, 4u);
    }
    EXPECT_TRUE(round(c[0]).empty());

    // The second device, not told of the link, reports the first but never itself.
    const auto second = details(round(c[1]));
    ASSERT_EQ(second.size(), 1u);  // the ghost comes after its own leaf; the first device before
    EXPECT_NE(second[0].find("alice@wexa.test/ghost-1"), std::string::npos);
}

// The monitor meets a leaf signed with a key the client has not seen, and must fetch the home's
// keys before it can read the leaf as genuine.
TEST_F(KtRound, AKeyTheHomePublishedLaterIsFetchedForTheMonitor) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    ASSERT_TRUE(round(c[0]).empty());
    // Rotated after the first round and before the ghost is enrolled, so the ghost's attestation
    // is the first to carry the new key.
    server().rotate_key({{"test-2", wexa_crypto::random(32)}, clock_.now_s()});
    const auto envelope =
        wexa_proto::read_json<wexa_proto::SignedAttestation>(ghost("alice", "ghost-2")).value();
    ASSERT_EQ(envelope.kid, "test-2");
    server().clear_requests();
    const auto found = details(round(c[0]));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find("\"alice@wexa.test/ghost-2\""), std::string::npos);
    EXPECT_NE(found[0].find("key test-2)"), std::string::npos);
    // One fetch is enough for the new key.
    EXPECT_EQ(requests_to("GET /.well-known/wexa-home.json"), 1u);
}

// The monitor's position moves only past leaves it has accepted, so a bad page neither skips a
// device nor reports one twice.
TEST_F(KtRound, FeedLiesAndGapsInThePages) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    ASSERT_TRUE(round(c[0]).empty());
    const std::uint64_t next = c[0].lock()->kt.monitor_next;
    ghost("alice", "ghost-1");
    ghost("alice", "ghost-2");
    ghost("alice", "ghost-3");

    // An altered own-home leaf: one warning, and the same page is read again next round.
    server().set_kt_faults({.substituted = true});
    server().clear_requests();
    // None of the three ghosts is reported while the page cannot be proven.
    EXPECT_EQ(details(round(c[0])), std::vector<std::string>{kFeedWarning});
    EXPECT_EQ(alerts(round(c[0])).at(0).account, "alice@wexa.test");
    EXPECT_EQ(c[0].lock()->kt.monitor_next, next);
    // One page request for each of the two rounds: a refused page is not retried within its round.
    EXPECT_EQ(requests_to("GET /v1/kt/leaves"), 2u);

    // A gap after the first new leaf: that leaf's alert still comes, then the round stops.
    server().set_kt_faults({.gap = true});
    wexa_base::log::set_filter("warn");
    std::vector<UiEvent> events;
    const auto log = captured_log([&] { events = round(c[0]); });
    const auto found = details(events);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find("\"alice@wexa.test/ghost-1\""), std::string::npos);
    // With `next` at 1 the ghosts are leaves 1, 2 and 3. The page jumps from 1 to 3, so 3 is
    // refused where 2 was due.
    EXPECT_NE(log.find(fmt::format("kt: monitor: index {} out of range", next + 2)), std::string::npos)
        << log;
    // Only the accepted leaf was passed, so the missing one is the first to be read next time.
    EXPECT_EQ(c[0].lock()->kt.monitor_next, next + 1);

    server().set_kt_faults({});
    // The two ghosts behind the gap arrive now, and the first is not repeated.
    EXPECT_EQ(details(round(c[0])).size(), 2u);
    EXPECT_EQ(c[0].lock()->kt.monitor_next, next + 3);
}

// A device enrolled between the head and the leaves request: the page reaches past the trusted head,
// and the leaf beyond it waits for the next round's head, without a feed warning.
TEST_F(KtRound, ALeafPastTheHeadWaitsForTheNextRound) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    ASSERT_TRUE(round(c[0]).empty());
    const std::uint64_t next = c[0].lock()->kt.monitor_next;
    const std::string first = ghost("alice", "ghost-1");
    // Set between the two enrolments: the head served from here covers ghost-1 but not ghost-2.
    server().set_kt_faults({.stale = true});
    const std::string second = ghost("alice", "ghost-2");
    // The page is written by hand because it must hold both leaves while the head vouches for just
    // the first.
    server().set_fault(
        "GET /v1/kt/leaves",
        Fault{.status = 200,
              .body = fmt::format(R"([{{"index":{},"attestation":{}}},{{"index":{},"attestation":{}}}])",
                                  next, first, next + 1, second)});
    auto found = details(round(c[0]));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find("\"alice@wexa.test/ghost-1\""), std::string::npos) << found[0];
    EXPECT_EQ(c[0].lock()->kt.monitor_next, next + 1);
    server().set_kt_faults({});
    server().clear_faults();
    found = details(round(c[0]));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find("\"alice@wexa.test/ghost-2\""), std::string::npos) << found[0];
    EXPECT_EQ(c[0].lock()->kt.monitor_next, next + 2);
}

// Once a head is trusted, a home that stops showing its log or the proof that it grew is said once, not
// every round; once the checks work again a new lapse is said again.
TEST_F(KtRound, ALogThatGoesAwayAfterATrustedHeadIsSaidOnce) {
    // The warning is given when the checks lapse, not for each round of the lapse; a round that
    // works in between makes the next lapse new again.
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    ASSERT_TRUE(round(c[0]).empty());
    const std::string gone =
        "Key transparency checks stopped: the server no longer shows its key log. Compare safety numbers "
        "before trusting new contacts or new devices, and tell help@wexa.test.";
    // The same 404 is silent on a client that has no trusted head. Here the log was seen before,
    // so its absence is worth telling.
    server().set_fault("GET /v1/kt/cosigned", Fault{.status = 404, .body = R"({"error":"no log"})"});
    EXPECT_EQ(details(round(c[0])), std::vector<std::string>{gone});
    EXPECT_TRUE(round(c[0]).empty());
    server().clear_faults();
    EXPECT_TRUE(round(c[0]).empty());
    // A new leaf makes the served head differ from the held one, so the next round has to ask for
    // a consistency proof.
    ghost("bob", "phone-1");
    server().set_fault("GET /v1/kt/proof/consistency", Fault{.status = 404, .body = R"({"error":"none"})"});
    // The head itself is served again, so this lapse has its own text.
    const auto unproven = details(round(c[0]));
    ASSERT_EQ(unproven.size(), 1u);
    EXPECT_NE(unproven[0].find("no longer shows that its key log grew"), std::string::npos) << unproven[0];
    EXPECT_TRUE(round(c[0]).empty());
    server().clear_faults();
    // The proof is back, so the head catches up and the lapse ends before the next one begins.
    EXPECT_TRUE(round(c[0]).empty());
    server().set_fault("GET /v1/kt/cosigned", Fault{.status = 404, .body = R"({"error":"no log"})"});
    EXPECT_EQ(details(round(c[0])), std::vector<std::string>{gone});
}

// Many own-home leaves take a bounded number of proofs per round, under the client lock; the rest
// follow in later rounds, and every new device is still reported.
TEST_F(KtRound, OwnHomeLeavesAreProvenABoundedNumberPerRound) {
    // This device is proven in the first round, so the inclusion requests counted below belong to
    // the monitor alone.
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    ASSERT_TRUE(round(c[0]).empty());
    for (int i = 0; i < 250; ++i) ghost("alice", "g" + std::to_string(i));
    std::size_t reported = 0;
    std::vector<std::size_t> proofs;
    // Stops when all 250 are reported; the limit of 5 rounds keeps a monitor that is stuck from
    // looping for ever.
    for (int r = 0; r < 5 && reported < 250; ++r) {
        server().clear_requests();
        reported += details(round(c[0])).size();
        proofs.push_back(requests_to("GET /v1/kt/proof/inclusion"));
    }
    EXPECT_EQ(reported, 250u);
    // At 100 proofs a round, 250 leaves take three rounds, the last with the remaining 50.
    EXPECT_EQ(proofs, (std::vector<std::size_t>{100, 100, 50}));
}

// A valid signature by the home is not enough: a leaf must also be proven to be in the log,
// however its body is laid out.
TEST_F(KtRound, EveryLeafTheMonitorReadsAsTheOwnHomeIsProven) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    ASSERT_TRUE(round(c[0]).empty());
    const std::uint64_t next = c[0].lock()->kt.monitor_next;
    // Puts a real leaf at index `next` under the head, so the forged one has a logged leaf to
    // stand in for.
    ghost("bob", "phone-1");
    // A leaf of the own account, signed by the home, whose body spells the home with a blank; the
    // page serves it in place of the logged leaf at that index.
    const auto pair = wexa_crypto::ed25519::from_seed(wexa_crypto::random(32)).value();
    const std::string body = fmt::format(
        R"({{"v":1,"home": "wexa.test","user":"alice","user_id":100,"device":"spare","auth_key":"{}",)"
        R"("mls_key":"{}","issued":{},"expires":{}}})",
        wexa_proto::b64(pair.pub), wexa_proto::b64(wexa_crypto::random(32)), clock_.now_s(),
        clock_.now_s() + 86400);
    // Signed with the home's own key, so the signature holds and only the inclusion proof can show
    // the substitution.
    const auto& key = server().config().keys.front();
    const auto sig = wexa_crypto::ed25519::sign(key.seed, wexa_proto::attestation_signed_bytes(body)).value();
    const wexa_proto::SignedAttestation forged{body, key.kid, wexa_proto::b64(sig)};
    // Makes sure the home can still be read from a body with the blank; otherwise the leaf might
    // be refused for another reason.
    ASSERT_TRUE(forged.unverified_home().ok());
    server().set_fault("GET /v1/kt/leaves", Fault{.status = 200,
                                                  .body = fmt::format(R"([{{"index":{},"attestation":{}}}])",
                                                                      next, wexa_proto::write_json(forged))});
    // The feed warning comes instead of a new-device alert, since the leaf was never in the log.
    EXPECT_EQ(details(round(c[0])), std::vector<std::string>{kFeedWarning});
    EXPECT_EQ(c[0].lock()->kt.monitor_next, next);
}

// The monitor needs its own leaf's index to know where to begin, so it waits while the log does
// not show that leaf.
TEST_F(KtRound, TheMonitorStartsAtTheOwnLeaf) {
    auto c = sign_in({"alice", "alice"});
    ASSERT_EQ(c.size(), 2u);
    server().set_fault("GET /v1/kt/index", Fault{.status = 404, .body = R"({"error":"no such leaf"})"});
    // The line about the own leaf is below warning level, so debug is opened for this one module
    // and closed again after the round.
    wexa_base::log::set_filter("warn,wexa_client::kt=debug");
    std::vector<UiEvent> events;
    const auto log = captured_log([&] { events = round(c[1]); });
    wexa_base::log::set_filter("warn");
    EXPECT_NE(log.find("kt: own leaf not cosigned yet: not found"), std::string::npos) << log;
    // No page is read without a starting point, which would otherwise report devices older than
    // this one.
    EXPECT_EQ(requests_to("GET /v1/kt/leaves"), 0u);
    const std::uint64_t ran = clock_.now_s();
    EXPECT_FALSE(c[1].lock()->kt.monitor_started);
    // Saved: a restart finds the round's start.
    c.pop_back();
    c.push_back(restart(1));
    EXPECT_EQ(c[1].lock()->kt.last_round, ran);

    server().clear_faults();
    EXPECT_TRUE(round(c[1]).empty());
    EXPECT_TRUE(c[1].lock()->kt.monitor_started);
    EXPECT_EQ(c[1].lock()->kt.monitor_next, 2u);  // own leaf 1 plus one; the first device is older
}

// A device may be enrolled after the last head, so a leaf that is not found leads to one fresh
// round and one more lookup before the answer is no.
TEST_F(KtRound, IncludedAsksOneForcedRoundForALeafBeyondTheHead) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    ASSERT_TRUE(round(c[0]).empty());
    server().set_kt_faults({.stale = true});
    auto late = sign_in({"alice"});
    ASSERT_EQ(late.size(), 1u);
    const auto att = late[0].lock()->attestation;
    const auto checked = c[0].lock()->kt.checked;

    server().clear_requests();
    // The lock is kept to the end, and the calls below go straight to the locked state.
    auto inner = c[0].lock();
    EXPECT_FALSE(inner->kt_included(att));
    // One lookup before the forced round and one after it. The round adds none, as this device is
    // already proven and the monitor has started.
    EXPECT_EQ(requests_to("GET /v1/kt/index"), 2u);
    EXPECT_EQ(requests_to("GET /v1/kt/cosigned"), 1u);
    // The question leaves the set of proven devices as it was.
    EXPECT_EQ(inner->kt.checked, checked);

    server().set_kt_faults({});
    EXPECT_TRUE(inner->kt_included(att));
    EXPECT_TRUE(inner->kt_included(inner->attestation));
    server().set_kt_faults({.bad_proof = true});
    // The earlier yes for this attestation was not remembered: the proof is fetched again and
    // fails.
    EXPECT_FALSE(inner->kt_included(att));
}

// Shows how kt_get turns answers into errors: a 404 drops the server's message, a 500 keeps it,
// and a 200 of the wrong shape is a protocol error.
TEST_F(KtRound, LogRouteAnswersDecodeAsEveryAnswerDoes) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases{
        {404, R"({"error":"gone"})", "not found"},
        {500, R"({"error":"boom"})", "server error 500: boom"},
        {200, R"({"index":0,"proof":5})", "protocol: bad response: "},
    };
    auto inner = c[0].lock();
    for (const auto& k : cases) {
        server().set_fault("GET /v1/kt/proof/inclusion", Fault{.status = k.status, .body = k.body});
        auto r = inner->kt_get<wexa_kt::InclusionBundle>("/v1/kt/proof/inclusion?index=0");
        ASSERT_FALSE(r.ok());
        // Compares the beginning only, because the parser's own detail follows "bad response: ".
        EXPECT_EQ(r.error().to_string().substr(0, k.error.size()), k.error) << k.body;
    }
    server().clear_faults();
    auto ok = inner->kt_get<wexa_kt::InclusionBundle>("/v1/kt/proof/inclusion?index=0");
    ASSERT_TRUE(ok.ok()) << ok.error().to_string();
    EXPECT_EQ(ok->index, 0u);
    EXPECT_EQ(ok->proof, "");
}

// The demo home with the witness keys scripts/run builds the program with (the one file both read),
// trusted for the API base the program is pointed at, as a build for the demo does.
class DemoKt : public KtRound {
  protected:
    // Replaces the random witnesses of the base fixture, so `witnessed_` has no effect here. A
    // config that fails to load fails the test and yields an empty one.
    wexa_home::Config home_config() override {
        auto c = wexa_home::load_config(WEXA_HOME_DEMO_CONFIG);
        EXPECT_TRUE(c.ok()) << c.error();
        return c.ok() ? *c : wexa_home::Config{};
    }
};

TEST_F(DemoKt, TrustsTheCosignedHeadAndProvesTheOwnDevice) {
    std::ifstream file(WEXA_HOME_DEMO_WITNESS_KEYS);
    const std::string keys((std::istreambuf_iterator<char>(file)), {});
    net::Tables t = net::builtin_tables();
    t.local_api = base();
    t.local_witnesses = net::witnesses_from_text(keys);
    // The keys are those of the seeds the demo config gives its home.
    std::vector<net::Witness> served;
    for (auto& [kid, key] : server().witnesses()) served.push_back({kid, key});
    // Without this, two empty lists would compare as equal and the check would prove nothing.
    ASSERT_FALSE(served.empty());
    EXPECT_EQ(t.local_witnesses, served);

    auto e = net::Endpoints::assemble(base(), {{std::string(kHomeName), base()}}, t);
    // The assembled endpoints must carry exactly these keys, since the client signs in with them
    // and checks heads against them.
    EXPECT_EQ(e.witnesses, served);
    auto c = Client::sign_in(e, root() / "demo" / "data", kHomeName, "alice", "alice-demo", "laptop",
                             wexa_crypto::random(32));
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    auto inner = c->lock();
    EXPECT_TRUE(inner->kt_round(true).empty());
    ASSERT_TRUE(inner->kt.head.has_value());
    EXPECT_GT(inner->kt.head->size, 0u);
    // The silent round alone could also mean that nothing was checked; the head and this entry
    // show that the proof was really made.
    EXPECT_TRUE(inner->kt.checked.contains(inner->api.device_id()));
    EXPECT_TRUE(inner->kt_included(inner->attestation));
}

}  // namespace
}  // namespace wexa_client::testing
