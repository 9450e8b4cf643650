// Linking a new device against the test home: the offer and its checks on the existing device, the
// answer and the bundle download on the new one, and the job step that adds the new device to the
// conversations and puts the sealed bundle.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/devices/link_job.hpp"
#include "wexa-client/src/net/poll_wake.hpp"
#include "wexa-client/src/records/devices/bundle.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/tests/clocked_home.hpp"
#include "wexa-client/tests/conv_test_util.hpp"
#include "wexa-client/tests/home_clients.hpp"
#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-drop/src/drop.hpp"
#include "wexa-kt/src/witness.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client {
namespace {

using testing::ClockedHomeClients;
using testing::HomeClients;
using testing::LogLines;
using wexa_home::Fault;

// Name under which LogLines captures the link step's log; the tests count lines by their prefix,
// so rewording a log text in the step breaks these counts.
constexpr std::string_view kLinkLog = "wexa_client::link";
// The route pattern as the test home records it, not a concrete path. The same string selects the
// requests in puts() and the route that a fault applies to.
constexpr std::string_view kDropPut = "PUT /v1/drops/{id}";

// Feeds the fixture's clock with its starting value; from then on now_s() reads that clock, which
// the tests move by hand.
std::uint64_t wall_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// A link id for jobs made without an offer, in the same hex form as the id inside a QR text.
std::string random_id() {
    return wexa_base::hex(wexa_drop::drop_id());
}

// Keeps the order in which the step emitted the events. The test with two jobs relies on this to
// match progress entries to jobs by index.
std::vector<UiEvent::LinkProgress> progress_of(const std::vector<UiEvent>& events) {
    std::vector<UiEvent::LinkProgress> out;
    for (const auto& e : events)
        if (const auto* p = std::get_if<UiEvent::LinkProgress>(&e.value)) out.push_back(*p);
    return out;
}
std::size_t done_count(const std::vector<UiEvent>& events) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const UiEvent& e) {
        return std::holds_alternative<UiEvent::LinkDone>(e.value);
    }));
}
// An alert is how a job reports a conversation it gave up or its own failed end, so tests check
// both the number of alerts and the device id in their detail text.
std::vector<UiEvent::Alert> alerts_of(const std::vector<UiEvent>& events) {
    std::vector<UiEvent::Alert> out;
    for (const auto& e : events)
        if (const auto* a = std::get_if<UiEvent::Alert>(&e.value)) out.push_back(*a);
    return out;
}

// Fixture for both sides of a link. By convention `a` is the device that makes the offer and `b`
// the one that answers it. lock() gives access to a client's inner state, which the tests read and
// also change to reach states the public calls would take longer to produce.
class Link : public ClockedHomeClients {
  protected:
    Link() : ClockedHomeClients(wall_ms()) {}

    // Offer, envelope and link expiries are in whole seconds while the clock counts milliseconds,
    // so the division drops the remainder.
    std::uint64_t now_s() const { return clock_.now_ms() / 1000; }
    void advance_s(std::uint64_t s) { clock_.advance_ms(s * 1000); }

    // Uses EXPECT because ASSERT macros need a function that returns void. On failure the caller
    // gets an empty offer and goes on. The streamed error text is evaluated just when the check
    // fails, so error() is not called on a good result.
    static link::LinkOffer offer(const Client& a) {
        auto o = a.lock()->link_offer();
        EXPECT_TRUE(o.ok()) << o.error().to_string();
        return o ? *o : link::LinkOffer{};
    }
    static std::string accept(const Client& b, std::string_view qr) {
        auto code = b.lock()->link_accept(qr);
        EXPECT_TRUE(code.ok()) << code.error().to_string();
        return code ? *code : std::string();
    }
    // Two outcomes share nullopt here: nothing to show yet, and an error, which has already been
    // recorded as a test failure. Tests that expect an error use poll_error instead.
    static std::optional<link::LinkRequest> poll(const Client& a) {
        auto r = a.lock()->link_poll();
        EXPECT_TRUE(r.ok()) << r.error().to_string();
        return r ? *r : std::nullopt;
    }
    // Returns a fixed text on success so that a comparison with an expected error fails with a
    // readable message.
    static std::string poll_error(const Client& a) {
        auto r = a.lock()->link_poll();
        return r ? std::string("no error") : r.error().to_string();
    }
    // The whole exchange up to the confirmation: A holds a job for B.
    static void confirm(const Client& a, const Client& b) {
        // The code is computed on both sides: B returns it from its answer, and A derives it from
        // the request it fetched. The two must agree before A may confirm.
        const std::string code = accept(b, offer(a).qr);
        auto answer = poll(a);
        // An ASSERT in this helper leaves the helper, not the calling test. Callers see a failed
        // exchange through their own later checks, such as a missing job.
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->code, code);
        ASSERT_TRUE(a.lock()->link_confirm(b.device_id(), code).ok());
    }
    // One sync of a client. A failed one records the failure and yields no events, so a done_count
    // on the result is then 0.
    static std::vector<UiEvent> round(const Client& c) {
        auto r = c.sync(0);
        EXPECT_TRUE(r.ok()) << r.error().to_string();
        return r ? *r : std::vector<UiEvent>{};
    }

    // A request sealed to the offer's key and stored where A polls.
    void put_request(const link::LinkOffer& o, const std::string& json, std::uint64_t expires) {
        // The QR text carries both things an answer needs: the key to seal to and the id under
        // which A polls. `expires` goes into the sealed envelope and is independent of the 600
        // second lifetime on the server, so a test can store an envelope that the server still
        // serves but A must refuse as expired.
        auto qr = link::parse_qr(o.qr).value();
        auto sealed =
            wexa_drop::seal(wexa_proto::unb64(qr.public_b64).value(), wexa_base::as_bytes(json), expires)
                .value();
        ASSERT_TRUE(net::drop_put(base(), qr.link_id, sealed, 600).ok());
    }

    // A link on B's side with a key the test holds, and A's job for it; bypasses the exchange.
    wexa_drop::DropKey pair(const Client& a, const Client& b, std::vector<std::string> todo = {}) {
        // The key is returned so that a test can open the stored chunks itself. B gets the secret
        // half through its incoming link, the job on A just the public half, as after a real
        // exchange.
        auto key = wexa_drop::DropKey::generate().value();
        const std::string id = random_id();
        const std::string pub = wexa_proto::b64(key.public_key());
        // Assigning replaces an earlier incoming link of B, so after several calls B follows the
        // latest one.
        b.lock()->link.incoming =
            link::Incoming{id, wexa_proto::b64(key.secret_view()), pub, a.device_id(), now_s() + 86'400};
        link::Job job{b.device_id(), pub, id, std::move(todo), 0, false};
        job.total = job.todo.size();
        // Appends without replacing a job for the same device, unlike link_confirm. A test that
        // calls pair() again reads the latest job with back() unless the earlier one has ended.
        a.lock()->link.jobs.push_back(job);
        return key;
    }

    // Puts one chunk of a bundle text for the incoming link of B.
    void put_chunk(const Client& b, std::uint16_t index, std::uint16_t total, std::string_view slice,
                   std::optional<wexa_base::Bytes> to = std::nullopt,
                   std::optional<std::uint16_t> at = std::nullopt) {
        const auto in = *b.lock()->link.incoming;
        // Four header bytes, index then total, both with the high byte first. Chunk 1 of 3 starts
        // with 00 01 00 03, and the slice of JSON follows.
        wexa_base::Bytes m{static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index),
                           static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total)};
        wexa_base::append(m, slice);
        // `to` replaces the receiving key and `at` the position used for the storage id. They let
        // a test store a chunk B cannot open, or one whose header disagrees with the place it was
        // read from.
        auto pub = to ? *to : wexa_proto::unb64(in.public_).value();
        auto sealed = wexa_drop::seal(pub, m, now_s() + 86'400).value();
        ASSERT_TRUE(
            net::drop_put(base(), link::chunk_id(in.link_id, at.value_or(index)), sealed, 86'400).ok());
    }

    // The bundle as B would read it from the stored chunks of a link.
    std::optional<link::Bundle> stored_bundle(const std::string& link_id, const wexa_drop::DropKey& key,
                                              std::vector<std::size_t>* sizes = nullptr) {
        // Reads the chunks without B's client, so a test can look at the bundle itself and not at
        // what an import made of it.
        std::string text;
        // Starting at 1 makes the loop read chunk 0, whose header then gives the real count. A
        // bundle of 3 chunks raises the bound from 1 to 3 after the first pass.
        std::uint16_t total = 1;
        for (std::uint16_t i = 0; i < total; ++i) {
            auto drop = server().stored_drop(link::chunk_id(link_id, i));
            // A missing chunk ends the read with nullopt, as does text that does not parse. Chunks
            // that cannot be opened are not handled here; value() is called on the result
            // directly.
            if (!drop) return std::nullopt;
            auto opened = wexa_drop::open(key, *drop, now_s()).value();
            auto chunk = link::parse_chunk(opened, i).value();
            total = chunk.total;
            // Sizes are those of the JSON slices, without the four header bytes.
            if (sizes) sizes->push_back(chunk.slice.size());
            text.append(wexa_base::as_text(chunk.slice));
        }
        auto b = wexa_base::json::read<link::Bundle>(text);
        if (!b) return std::nullopt;
        return std::move(b).value();
    }

    // Gives A's bundle exactly `size` bytes of JSON by the body of one extra message.
    static void pad_bundle(const Client& a, std::size_t size) {
        // The lock is held from the first measurement to the last, so nothing else can change the
        // bundle in between.
        auto in = a.lock();
        Message m;
        m.id = "pad";
        m.from = in->api.device_id();
        // Replaces the whole "pad" list, so the helper can be called again with another size on
        // the same client.
        in->messages["pad"] = {m};
        // Measured with an empty body. The letter 'a' needs no escaping in JSON, so every letter
        // added later grows the text by exactly one byte. With 300 bare bytes and a wanted size of
        // 450'000 the body gets 449'700 letters.
        const std::size_t bare = wexa_base::json::write(in->bundle(50)).size();
        // Without this check a bundle already larger than `size` would make the unsigned
        // subtraction below wrap round to a huge length.
        ASSERT_LE(bare, size);
        in->messages["pad"][0].body = std::string(size - bare, 'a');
        ASSERT_EQ(wexa_base::json::write(in->bundle(50)).size(), size);
    }

    // Covers the requests since the last clear_requests(), in the order the server logged them.
    // Puts that were answered with an error are in the list too, so retries count.
    std::vector<wexa_home::LoggedRequest> puts() {
        std::vector<wexa_home::LoggedRequest> out;
        for (auto& r : server().requests())
            if (r.route == kDropPut) out.push_back(r);
        return out;
    }
    // Decodes the logged bodies, which lets a test tell a commit from a Welcome and see who each
    // was addressed to.
    std::vector<wexa_proto::Send> sends() {
        std::vector<wexa_proto::Send> out;
        for (auto& r : server().requests())
            if (r.route == "POST /v1/send")
                out.push_back(wexa_base::json::read<wexa_proto::Send>(r.body).value());
        return out;
    }
};

// ---- The existing device ------------------------------------------------------------------

TEST_F(Link, OfferReplacesAndExpires) {
    auto c = sign_in({"alice", "alice"});
    ASSERT_EQ(c.size(), 2u);
    const Client& a = c[0];
    const Client& b = c[1];
    // Having no offer is an ordinary empty result, not an error; the same holds again after an
    // expired offer was dropped.
    EXPECT_EQ(poll(a), std::nullopt);  // no offer

    auto first = offer(a);
    EXPECT_EQ(first.expires, now_s() + 600);
    EXPECT_TRUE(first.qr.starts_with("wexa-link:v1:"));
    // The colons on both sides show that the device id is a whole field of the text and not part
    // of another one.
    EXPECT_NE(first.qr.find(":" + a.device_id() + ":"), std::string::npos);
    EXPECT_EQ(poll(a), std::nullopt);  // 404 at the link id

    // The second offer replaces the first: an answer to the first is never seen.
    auto second = offer(a);
    // This answer is stored under the first link id, while A now asks for the second one, so the
    // drop stays unseen although it exists on the server.
    accept(b, first.qr);
    EXPECT_EQ(poll(a), std::nullopt);
    const std::string code = accept(b, second.qr);
    EXPECT_EQ(poll(a), (link::LinkRequest{b.device_id(), code}));
    // A third offer drops the pending request.
    auto third = offer(a);
    // The request hangs on the offer it answered. Replacing the offer therefore discards it, and
    // the earlier answer cannot be confirmed under the new code.
    EXPECT_FALSE(a.lock()->link.offer->request.has_value());
    EXPECT_EQ(poll(a), std::nullopt);

    // Expiry counts only once now is strictly later.
    advance_s(600);
    // At exactly 600 seconds now equals `expires`, which still passes. The next second is the
    // first one past it.
    EXPECT_EQ(poll(a), std::nullopt);
    advance_s(1);
    EXPECT_EQ(poll_error(a), "link code expired; start again");
    // The poll that reports the expiry also removes the offer, so the error appears once and the
    // following poll finds nothing in progress.
    EXPECT_FALSE(a.lock()->link.offer.has_value());
    EXPECT_EQ(poll(a), std::nullopt);

    // An answered offer keeps answering without asking the server, also after its expiry.
    const std::string again = accept(b, offer(a).qr);
    // The first successful poll stores the request in the offer. This is what later polls return,
    // so the 700 seconds, past the 600 of the offer, no longer matter.
    ASSERT_TRUE(poll(a).has_value());
    advance_s(700);
    server().clear_requests();
    EXPECT_EQ(poll(a), (link::LinkRequest{b.device_id(), again}));
    EXPECT_TRUE(server().requests().empty());
}

// Each row breaks one part of the request, and the expected errors show which check speaks first.
// For instance, the "ghost" body carries a signature that was not made for it, yet the answer is
// about enrollment, so the lookup comes before the comparison.
TEST_F(Link, RequestChecksInOrder) {
    auto c = sign_in({"alice", "alice", "bob"});
    ASSERT_EQ(c.size(), 3u);
    const Client& a = c[0];
    const Client& b = c[1];
    const auto b_att = b.lock()->attestation;
    const auto a_att = a.lock()->attestation;
    const auto bob_att = c[2].lock()->attestation;
    // Any valid drop key will do. Its secret half is thrown away, as no bundle is opened in this
    // test.
    const std::string b_public = wexa_proto::b64(wexa_drop::DropKey::generate()->public_key());

    // Changes the device name inside B's attestation but keeps B's key id and signature, so the
    // body parses and the refusal has to come from a later check.
    auto body_with_device = [&](std::string device) {
        auto att = wexa_proto::read_attestation(b_att.body).value();
        att.device = std::move(device);
        return wexa_proto::SignedAttestation{wexa_base::json::write(att), b_att.kid, b_att.sig};
    };
    // B's own body with A's signature: the device is enrolled and of the right account, and just
    // the comparison with the enrolled attestation can tell the difference.
    auto other_sig = b_att;
    other_sig.sig = a_att.sig;
    const std::string me = "alice@wexa.test";

    struct Case {
        std::string what;
        // Takes the link id as an argument because it is known after the offer of the same loop
        // pass was made.
        std::function<std::string(const std::string& link_id)> json;
        std::string error;
        // Seconds relative to now, signed so that -1 can stand for an envelope that ran out a
        // second ago.
        std::int64_t expires = 600;
    };
    auto request = [&](std::uint8_t v, wexa_proto::SignedAttestation att) {
        // Captures by value: `v` and `att` are parameters of the outer lambda and are gone by the
        // time a row is run.
        return [=](const std::string& id) {
            return wexa_base::json::write(link::Request{v, id, att, b_public});
        };
    };
    std::string off_by_one;
    const std::vector<Case> cases = {
        {"expired drop", request(1, b_att), "security: link request: drop expired", -1},
        {"not a request", [](const std::string&) { return std::string(R"({"v":1})"); },
         "protocol: link request"},
        {"version 2", request(2, b_att), "security: link request does not belong to this code"},
        {"link id one digit off",
         [&](const std::string& id) {
             std::string other = id;
             // Swaps in a digit that surely differs: '0' becomes '1', and anything else becomes
             // '0'. The id keeps its length and stays valid hex, so only the comparison with the
             // offer can refuse it.
             other[10] = other[10] == '0' ? '1' : '0';
             return wexa_base::json::write(link::Request{1, other, b_att, b_public});
         },
         "security: link request does not belong to this code"},
        {"unreadable attestation", request(1, {"not json", b_att.kid, b_att.sig}), "protocol: attestation"},
        {"this device", request(1, a_att), "security: a device cannot link itself"},
        {"other account", request(1, bob_att), "security: " + c[2].device_id() + " is not a device of " + me},
        {"not enrolled", request(1, body_with_device("ghost")),
         "security: alice@wexa.test/ghost is not enrolled"},
        {"signature differs", request(1, other_sig),
         "security: " + b.device_id() + "'s link request does not match its enrollment"},
    };
    for (const auto& k : cases) {
        // A fresh offer per row gives a fresh link id, so the bad drop of the row before is not
        // fetched again.
        auto o = offer(a);
        const std::string id = link::parse_qr(o.qr)->link_id;
        put_request(o, k.json(id),
                    static_cast<std::uint64_t>(static_cast<std::int64_t>(now_s()) + k.expires));
        EXPECT_EQ(poll_error(a), k.error) << k.what;
        // A refused request must not be kept, otherwise it could be confirmed later or be returned
        // by the next poll.
        EXPECT_FALSE(a.lock()->link.offer->request.has_value()) << k.what;
    }

    // A device answering its own QR text passes the answer and is refused by the poll.
    auto own = offer(a);
    ASSERT_TRUE(a.lock()->link_accept(own.qr).ok());
    EXPECT_EQ(poll_error(a), "security: a device cannot link itself");
}

// A device that cannot yet be proven in the key log is a reason to wait, not an error: the poll
// gives nullopt and the user may keep the code on screen.
TEST_F(Link, UntilTheNewLeafIsLoggedThePollWaits) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    const Client& a = c[0];
    // The log stops growing before the new device enrols, and A trusts a witness that has not
    // cosigned any head.
    wexa_home::KtFaults stale;
    stale.stale = true;
    server().set_kt_faults(stale);
    const auto witness = wexa_crypto::ed25519::generate();
    a.lock()->endpoints.witnesses.push_back(
        {wexa_kt::key_id(witness.pub), wexa_proto::b64(wexa_base::ByteView(witness.pub))});
    // The second sign-in must come after the log was made stale. Enrolled earlier, the new device
    // would already be in the log and the poll would have nothing to wait for.
    auto more = sign_in({"alice"});
    ASSERT_EQ(more.size(), 1u);
    const Client& b = more[0];
    const std::string code = accept(b, offer(a).qr);
    EXPECT_EQ(poll(a), std::nullopt);
    // The second poll shows that waiting changes no state: the offer is still there and the drop
    // is fetched and judged again.
    EXPECT_EQ(poll(a), std::nullopt);
    EXPECT_FALSE(a.lock()->link.offer->request.has_value());

    // Without a witness policy the same drop passes at once.
    a.lock()->endpoints.witnesses.clear();
    EXPECT_EQ(poll(a), (link::LinkRequest{b.device_id(), code}));
}

// Follows a confirmation through its three refusals, which depend on how far the exchange got: no
// offer, an offer without an answer, and an answer that does not match what was typed.
TEST_F(Link, ConfirmAndCancel) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    const Client& a = c[0];
    auto conv = a.start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    {
        // Two records the device no longer takes part in.
        auto in = a.lock();
        for (std::string id : {"00aa", "ffee"}) {
            auto rec = in->conversations.at(*conv);
            rec.id = id;
            rec.active = false;
            in->conversations[id] = rec;
        }
    }
    auto more = sign_in({"alice"});
    ASSERT_EQ(more.size(), 1u);
    const Client& b = more[0];

    EXPECT_EQ(a.lock()->link_confirm(b.device_id(), "123456").error().to_string(), "no link in progress");
    auto o = offer(a);
    EXPECT_EQ(a.lock()->link_confirm(b.device_id(), "123456").error().to_string(),
              "no device has answered the link code yet");
    const std::string code = accept(b, o.qr);
    ASSERT_TRUE(poll(a).has_value());
    // A code that is sure to be wrong: "000000", unless that happens to be the real one.
    const std::string other = code == "000000" ? "000001" : "000000";
    // Both halves have to match. The first pair is the right device with a wrong code, the second
    // a wrong device with the right code.
    for (auto [device, given] : {std::pair{b.device_id(), other}, std::pair{a.device_id(), code}})
        EXPECT_EQ(a.lock()->link_confirm(device, given).error().to_string(),
                  "security: the codes do not match; nothing was linked");
    // A mismatch keeps offer and request, so a mistyped code can be entered again without a new QR
    // text.
    EXPECT_EQ(poll(a), (link::LinkRequest{b.device_id(), code}));

    // Read before the confirmation, because confirming removes the offer that holds it.
    const std::string auth_key = a.lock()->link.offer->request->auth_key;
    // Spaces, tabs and newlines around a pasted code are ignored.
    ASSERT_TRUE(a.lock()->link_confirm(b.device_id(), " \t" + code + " \n").ok());
    // The job starts with a round at once: a poll that would wait ends.
    EXPECT_TRUE(net::PollWake(a.device_id(), clock_.now_ms() + 50'000).cut());
    {
        auto in = a.lock();
        EXPECT_FALSE(in->link.offer.has_value());
        ASSERT_EQ(in->link.jobs.size(), 1u);
        const auto& job = in->link.jobs[0];
        EXPECT_EQ(job.device, b.device_id());
        EXPECT_EQ(job.b_public, b.lock()->link.incoming->public_);
        EXPECT_EQ(job.link_id, link::parse_qr(o.qr)->link_id);
        EXPECT_EQ(job.todo, std::vector<std::string>{*conv});
        EXPECT_EQ(job.total, 1u);
        EXPECT_FALSE(job.bundle_sent);
        // Confirming also records the new device's key among the known ones, so the comparison of
        // codes by the user counts for that key.
        EXPECT_TRUE(in->kt.known.count(auth_key));
    }

    // A new confirmation for the same device replaces its job; cancelling drops only the offer.
    confirm(a, b);
    auto again = offer(a);
    // Recognisable values that no exchange would produce. They prove that cancelling on A leaves a
    // link in which A itself is the new device untouched.
    const link::Incoming kept{"x", "s", "p", "d", 1};
    a.lock()->link.incoming = kept;
    ASSERT_TRUE(a.lock()->link_cancel().ok());
    auto in = a.lock();
    ASSERT_EQ(in->link.jobs.size(), 1u);
    // The job now carries the id of the second exchange, so the first one was replaced and not
    // merely kept.
    EXPECT_NE(in->link.jobs[0].link_id, link::parse_qr(o.qr)->link_id);
    EXPECT_FALSE(in->link.offer.has_value());
    EXPECT_EQ(in->link.incoming, std::optional(kept));
}

// ---- The new device -------------------------------------------------------------------------

TEST_F(Link, AcceptSealsTheRequestWhereTheOfferPolls) {
    auto c = sign_in({"alice", "alice", "bob"});
    ASSERT_EQ(c.size(), 3u);
    const Client& a = c[0];
    const Client& b = c[1];

    // Another account's QR text is refused before anything is sent.
    server().clear_requests();
    // Bob's offer is well formed and current, so the account is what makes alice's device refuse
    // it.
    auto bobs = c[2].lock()->link_offer().value();
    auto refused = b.lock()->link_accept(bobs.qr);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(),
              "security: " + c[2].device_id() + " is not a device of alice@wexa.test");
    EXPECT_TRUE(puts().empty());

    auto o = offer(a);
    const std::string id = link::parse_qr(o.qr)->link_id;
    // A failed put, a conflict included, keeps nothing.
    Fault conflict;
    conflict.status = 409;
    // Applies to one put, so the next attempt in this test reaches the server normally.
    conflict.times = 1;
    server().set_fault(std::string(kDropPut), conflict);
    EXPECT_EQ(b.lock()->link_accept(o.qr).error().to_string(), "conflict");
    EXPECT_FALSE(b.lock()->link.incoming.has_value());

    const std::string code = accept(b, "  \n" + o.qr + "\t ");
    // The failed put is in the log as well, hence the last entry.
    const auto put = puts().back();
    EXPECT_EQ(put.target, "/v1/drops/" + id);
    EXPECT_EQ(put.headers.find("x-wexa-ttl")->second, "600");
    // Copies the offer with its secret, so that the test can open the drop the way A does.
    const auto offered = *a.lock()->link.offer;
    auto key = link::drop_key_of(offered.secret, offered.public_).value();
    const auto drop = server().stored_drop(id).value();
    // The envelope runs out together with the offer: it opens at 600 seconds and is refused at
    // 601, the same strict comparison that the offer uses.
    EXPECT_TRUE(wexa_drop::open(key, drop, now_s() + 600).ok());
    EXPECT_EQ(wexa_drop::open(key, drop, now_s() + 601).error().to_string(), "drop expired");
    {
        auto in = b.lock();
        ASSERT_TRUE(in->link.incoming.has_value());
        EXPECT_EQ(in->link.incoming->link_id, id);
        EXPECT_EQ(in->link.incoming->a_device, a.device_id());
        // The link waits a day for its bundle, far longer than the 600 seconds for answering the
        // code, because the job on A may need many rounds first.
        EXPECT_EQ(in->link.incoming->expires, now_s() + 86'400);
    }
    EXPECT_EQ(poll(a)->code, code);

    // An upper-cased link id in the pasted text links with equal codes.
    auto next = offer(a);
    std::string upper = next.qr;
    // "wexa-link:v1:" has 13 characters and the link id after it 64 hex digits. The letters a to f
    // in that range are raised and the rest of the text, keys included, stays as it was.
    for (std::size_t i = 13; i < 13 + 64; ++i)
        if (upper[i] >= 'a' && upper[i] <= 'f') upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
    // Without a letter from a to f in the id the text would be unchanged and the check below would
    // prove nothing.
    ASSERT_NE(upper, next.qr);
    const std::string same = accept(b, upper);
    EXPECT_EQ(poll(a)->code, same);
}

// The bundle is cut and stored by hand here, so the test controls which chunks are present when B
// asks.
TEST_F(Link, FinishWaitsForEveryChunkThenImports) {
    auto c = sign_in({"alice", "alice"});
    ASSERT_EQ(c.size(), 2u);
    const Client& a = c[0];
    const Client& b = c[1];
    // With no incoming link at all the answer is Expired rather than an error, the same state that
    // a link past its day ends in.
    EXPECT_EQ(b.lock()->link_finish().value(), link::LinkStatus{link::LinkStatus::State::Expired});

    link::Bundle bundle;
    ConversationInfo rec;
    rec.id = "0a0b";
    rec.title = "Plans";
    bundle.conversations[rec.id] = rec;
    for (std::string id : {"m1", "m2"}) {
        Message m;
        m.id = id;
        m.from = a.device_id();
        m.body = "hello " + id;
        bundle.messages[rec.id].push_back(m);
    }
    const std::string text = wexa_base::json::write(bundle);
    // Integer division leaves a remainder, which goes to the last slice: 100 bytes would give 33,
    // 33 and 34.
    const std::size_t third = text.size() / 3;

    pair(a, b);
    put_chunk(b, 0, 3, std::string_view(text).substr(0, third));
    put_chunk(b, 1, 3, std::string_view(text).substr(third, third));
    // Two of three chunks are there. B learns the total from the first header, finds a gap and
    // imports nothing, and the link stays open for another try.
    EXPECT_EQ(b.lock()->link_finish().value(), link::LinkStatus{link::LinkStatus::State::Waiting});
    put_chunk(b, 2, 3, std::string_view(text).substr(2 * third));
    server().clear_requests();
    EXPECT_EQ(b.lock()->link_finish().value(), (link::LinkStatus{link::LinkStatus::State::Done, 1, 2}));
    // All three are fetched again, so the chunks read during the waiting call were not kept.
    EXPECT_EQ(requests_to("GET /v1/drops/{id}"), 3u);
    EXPECT_FALSE(b.lock()->link.incoming.has_value());
    EXPECT_EQ(b.lock()->messages.at(rec.id).size(), 2u);
    // The clients must be released before the device is opened again. `a` and `b` refer into `c`
    // and must not be used from here on.
    c.clear();
    EXPECT_FALSE(restart(1).lock()->link.incoming.has_value());
}

// Every row stores a bundle B must refuse. Afterwards the link is still in place and no
// conversation was imported, so a refusal happens before any state is changed.
TEST_F(Link, FinishRefusesBrokenBundles) {
    auto c = sign_in({"alice", "alice"});
    ASSERT_EQ(c.size(), 2u);
    const Client& a = c[0];
    const Client& b = c[1];
    link::Bundle v2;
    v2.v = 2;
    // One conversation makes a wrongly accepted bundle visible in the check for an empty
    // conversation list; an empty bundle would slip through it.
    v2.conversations["0a0b"] = ConversationInfo{};
    const std::string good = wexa_base::json::write(link::Bundle{});
    const auto stranger = wexa_drop::DropKey::generate()->public_key();

    struct Case {
        std::string what;
        std::function<void()> put;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"index 1 first", [&] { put_chunk(b, 1, 2, good, std::nullopt, 0); }, "protocol: link bundle order"},
        {"sealed to another key", [&] { put_chunk(b, 0, 1, good, stranger); },
         "security: link bundle: cannot open: wrong key or tampered envelope"},
        {"not a bundle", [&] { put_chunk(b, 0, 1, "{\"v\":1}"); }, "protocol: link bundle"},
        {"version 2", [&] { put_chunk(b, 0, 1, wexa_base::json::write(v2)); },
         "protocol: link bundle version"},
        {"totals differ",
         [&] {
             // The headers claim 2 and then 3 chunks. B goes by the first total and must notice
             // that the second chunk belongs to a different division of the text.
             put_chunk(b, 0, 2, std::string_view(good).substr(0, 4));
             put_chunk(b, 1, 3, std::string_view(good).substr(4));
         },
         "protocol: link bundle order"},
    };
    for (const auto& k : cases) {
        // A new link id per row keeps the chunks stored by earlier rows out of reach.
        pair(a, b);
        k.put();
        auto r = b.lock()->link_finish();
        ASSERT_FALSE(r.ok()) << k.what;
        EXPECT_EQ(r.error().to_string(), k.error) << k.what;
        EXPECT_TRUE(b.lock()->link.incoming.has_value()) << k.what;
        EXPECT_TRUE(b.lock()->conversations.empty()) << k.what;
    }
}

TEST_F(Link, IncomingLinkExpiresAndIsReplaced) {
    auto c = sign_in({"alice", "alice"});
    ASSERT_EQ(c.size(), 2u);
    const Client& a = c[0];
    const Client& b = c[1];
    const std::string good = wexa_base::json::write(link::Bundle{});

    // A second answer replaces the first, whose chunks are no longer fetched.
    accept(b, offer(a).qr);
    const auto first = *b.lock()->link.incoming;
    accept(b, offer(a).qr);
    EXPECT_NE(b.lock()->link.incoming->link_id, first.link_id);
    auto current = *b.lock()->link.incoming;
    // put_chunk takes both address and key from B's incoming link, so the old link is put back for
    // a moment to store a complete bundle under it.
    b.lock()->link.incoming = first;
    put_chunk(b, 0, 1, good);
    b.lock()->link.incoming = current;
    // The old link's bundle is complete and readable with the old key, yet B waits, which shows
    // that it asks for the current link's chunks alone.
    EXPECT_EQ(b.lock()->link_finish().value(), link::LinkStatus{link::LinkStatus::State::Waiting});

    advance_s(86'400);
    EXPECT_EQ(b.lock()->link_finish().value(), link::LinkStatus{link::LinkStatus::State::Waiting});
    advance_s(1);
    EXPECT_EQ(b.lock()->link_finish().value(), link::LinkStatus{link::LinkStatus::State::Expired});
    // The first Expired removes the link. The call after it gives the same answer for the other
    // reason, that there is none.
    EXPECT_FALSE(b.lock()->link.incoming.has_value());
    EXPECT_EQ(b.lock()->link_finish().value(), link::LinkStatus{link::LinkStatus::State::Expired});
}

// ---- The job step ---------------------------------------------------------------------------

class LinkJob : public Link {
  protected:
    // A (0) and bob (1) with `n` conversations, then alice's new devices (2, ...).
    std::vector<Client> with_conversations(std::size_t n, std::size_t new_devices = 1) {
        // The order of sign-ins matters. Devices that enrol after the conversations were started
        // are not members of them, which leaves the job something to add.
        auto c = sign_in({"alice", "bob"});
        EXPECT_EQ(c.size(), 2u);
        for (std::size_t i = 0; i < n; ++i) {
            auto id = c[0].start_conversation({"bob@wexa.test"}, "c" + std::to_string(i));
            EXPECT_TRUE(id.ok()) << id.error().to_string();
            if (id) ids.push_back(*id);
        }
        std::sort(ids.begin(), ids.end());
        for (std::size_t i = 0; i < new_devices; ++i) {
            auto more = sign_in({"alice"});
            EXPECT_EQ(more.size(), 1u);
            c.insert(c.end(), more.begin(), more.end());
        }
        return c;
    }
    // Filled by with_conversations and empty until then; a test that passes it to pair() has to
    // call that first.
    std::vector<std::string> ids;
};

// One step adds at most five conversations per job, so 12 take three rounds with 5, 10 and 12
// done. The bundle goes out in the round that empties the list, and with it comes the single done
// event.
TEST_F(LinkJob, TwelveConversationsInThreeRounds) {
    auto c = with_conversations(12);
    ASSERT_EQ(c.size(), 3u);
    const Client& a = c[0];
    const Client& b = c[2];
    pair(a, b, ids);
    std::vector<std::uint64_t> done;
    std::size_t finished = 0;
    for (int r = 0; r < 3; ++r) {
        auto events = a.lock()->link_step();
        auto p = progress_of(events);
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(p[0].total, 12u);
        done.push_back(p[0].done);
        finished += done_count(events);
        EXPECT_EQ(done_count(events), r == 2 ? 1u : 0u);
        // While there is more to do, the next round does not wait in its poll.
        EXPECT_EQ(net::PollWake(a.device_id(), clock_.now_ms() + 50'000).cut(), r < 2) << r;
    }
    EXPECT_EQ(done, (std::vector<std::uint64_t>{5, 10, 12}));
    EXPECT_EQ(finished, 1u);
    EXPECT_TRUE(a.lock()->link.jobs.empty());
    auto group = a.lock()->device.conversation(wexa_base::unhex(ids[11]).value()).value();  // last added
    const auto members = group.members();
    EXPECT_NE(std::find(members.begin(), members.end(), b.device_id()), members.end());

    // A conversation that already holds the device costs no commit.
    server().clear_requests();
    a.lock()->link.jobs.push_back(
        link::Job{b.device_id(), b.lock()->link.incoming->public_, random_id(), {ids[0]}, 1, true});
    auto events = a.lock()->link_step();
    EXPECT_EQ(progress_of(events).size(), 1u);
    EXPECT_EQ(progress_of(events)[0].done, 1u);
    EXPECT_EQ(requests_to("POST /v1/send"), 0u);
    EXPECT_TRUE(puts().empty());  // bundle_sent already: removed without a send

    c.clear();
    EXPECT_TRUE(restart(0).lock()->link.jobs.empty());
}

// Two kinds of failure are told apart. A conflict or a busy server leaves the conversation at the
// front for the next round; anything like "not found" removes it, so one bad entry cannot block
// the rest.
TEST_F(LinkJob, ConflictsPauseOtherFailuresGiveUp) {
    auto c = with_conversations(3);
    ASSERT_EQ(c.size(), 3u);
    const Client& a = c[0];
    const Client& b = c[2];
    std::vector<std::string> todo = ids;
    todo.insert(todo.begin() + 1, "zz");  // sorts anywhere: the step takes the list as it is
    pair(a, b, todo);
    LogLines log(kLinkLog);

    // The first conversation's commit and Welcome pass; the second one's ("zz") is given up; the
    // third's commit meets a 409.
    Fault conflict;
    conflict.status = 409;
    // Adding a device takes two sends, a commit and a Welcome. Skipping two lets the first
    // conversation through and hits the commit of the next real one, since "zz" fails before it
    // sends anything.
    conflict.skip = 2;
    conflict.times = 1;
    server().set_fault("POST /v1/send", conflict);
    server().clear_requests();
    auto events = a.lock()->link_step();
    // The step stops at the conflict and does not try the conversation behind it, so both are left
    // in their old order.
    EXPECT_EQ(a.lock()->link.jobs.at(0).todo, (std::vector<std::string>{ids[1], ids[2]}));
    EXPECT_EQ(log.count("link: adding " + b.device_id() + " to zz: not found"), 1u);
    EXPECT_EQ(log.count("link: adding"), 1u);
    // `done` is the total less what is left, 4 - 2, and so includes the given-up "zz".
    EXPECT_EQ(progress_of(events).at(0).done, 2u);

    // The commit went to the members but this device, the Welcome to the new device alone.
    auto s = sends();
    // At least two, because the commit that met the 409 may also be in the log.
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s[0].to, (std::vector<std::string>{c[1].device_id()}));
    EXPECT_TRUE(s[0].commit.has_value());
    EXPECT_EQ(s[1].to, (std::vector<std::string>{b.device_id()}));
    EXPECT_FALSE(s[1].commit.has_value());

    // A transient failure of the claim pauses as well.
    Fault busy;
    busy.status = 503;
    busy.times = 1;
    server().set_fault("GET /v1/keys/{account}", busy);
    a.lock()->link_step();
    // The pause came before a commit, at the claim of the new device's keys, and the list is again
    // unchanged. No log line is added either, as a pause is not a failure to report.
    EXPECT_EQ(a.lock()->link.jobs.at(0).todo, (std::vector<std::string>{ids[1], ids[2]}));
    EXPECT_EQ(log.count("link: adding"), 1u);

    // The next round goes on with the paused conversation and ends the job; the given-up
    // conversation is reported then.
    events = a.lock()->link_step();
    EXPECT_EQ(done_count(events), 1u);
    auto alerts = alerts_of(events);
    // The alert was held back in the earlier rounds and comes with the end of the job, once for
    // the one conversation that was given up.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].conversation, std::optional<std::string>("zz"));
    EXPECT_NE(alerts[0].detail.find(b.device_id()), std::string::npos);
    EXPECT_NE(alerts[0].detail.find("not found"), std::string::npos);
}

// A commit that passed while its Welcome failed leaves a group that counts the new device as a
// member without the device knowing it. The job must not go on until that Welcome is delivered.
TEST_F(LinkJob, ALostWelcomeHoldsItsConversationFirst) {
    auto c = with_conversations(2);
    ASSERT_EQ(c.size(), 3u);
    const Client& a = c[0];
    const Client& b = c[2];
    pair(a, b, ids);

    Fault lost;
    lost.status = 500;
    lost.skip = 1;  // the commit passes, its Welcome fails
    lost.times = 1;
    server().set_fault("POST /v1/send", lost);
    auto events = a.lock()->link_step();
    // The commit alone does not count: nothing is done and the conversation keeps its place at the
    // front.
    EXPECT_EQ(progress_of(events).at(0).done, 0u);
    EXPECT_EQ(a.lock()->link.jobs.at(0).todo, ids);
    ASSERT_EQ(a.lock()->rich.lost_welcomes.size(), 1u);
    EXPECT_EQ(a.lock()->rich.lost_welcomes[0].conversation, ids[0]);

    // While the Welcome is kept nothing moves; once the retry step delivers it, the job goes on.
    server().clear_requests();
    a.lock()->link_step();
    EXPECT_EQ(requests_to("POST /v1/send"), 0u);
    EXPECT_EQ(a.lock()->link.jobs.at(0).todo, ids);
    // This step delivers the kept Welcome. Run before link_step, it clears the way, and both
    // conversations and the bundle are then finished in one round.
    a.lock()->welcome_step();
    EXPECT_TRUE(a.lock()->rich.lost_welcomes.empty());
    events = a.lock()->link_step();
    EXPECT_EQ(done_count(events), 1u);
    EXPECT_TRUE(alerts_of(events).empty());

    // The new device joins both groups from its inbox.
    round(b);
    // Both groups open on B, including the one whose Welcome came through the retry.
    for (const auto& id : ids) EXPECT_TRUE(b.lock()->device.conversation(wexa_base::unhex(id).value()).ok());
}

// Jobs are served in the order they were added, and each has its own allowance of five
// conversations per step: with six apiece both report 5 of 6 in the same round.
TEST_F(LinkJob, TwoJobsInOrderAndTheEndOfTheStep) {
    auto c = with_conversations(6, 2);
    ASSERT_EQ(c.size(), 4u);
    const Client& a = c[0];
    pair(a, c[2], ids);
    pair(a, c[3], ids);
    auto p = progress_of(a.lock()->link_step());
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0], (UiEvent::LinkProgress{c[2].device_id(), 5, 6}));
    EXPECT_EQ(p[1], (UiEvent::LinkProgress{c[3].device_id(), 5, 6}));

    // A job whose bundle went already reports once and leaves without a send; a failed save is
    // logged and the events still come back.
    LogLines log(kLinkLog);
    {
        auto in = a.lock();
        // Six in total with nothing left to do and the bundle sent. The "p" in place of a key does
        // not matter because a job in this state seals nothing.
        in->link.jobs = {link::Job{c[2].device_id(), "p", random_id(), {}, 6, true}};
        // Makes the save at the end of the step fail. It is set back right after the step.
        in->closed = true;
    }
    server().clear_requests();
    auto events = a.lock()->link_step();
    a.lock()->closed = false;
    // The finished job reports 6 of 6 and is removed, but without a done event, as no bundle was
    // sent in this step.
    EXPECT_EQ(progress_of(events), (std::vector<UiEvent::LinkProgress>{{c[2].device_id(), 6, 6}}));
    EXPECT_EQ(done_count(events), 0u);
    EXPECT_TRUE(puts().empty());
    EXPECT_TRUE(a.lock()->link.jobs.empty());
    EXPECT_EQ(log.count("link: save: "), 1u);
}

// Goes through the real exchange and a sync round, not a direct call of the step. With no
// conversations the progress is 0 of 0, and a bundle still has to be sent, or the new device would
// wait for it until its link expired.
TEST_F(LinkJob, AJobWithoutConversations) {
    auto c = sign_in({"carol", "carol"});
    ASSERT_EQ(c.size(), 2u);
    confirm(c[0], c[1]);
    auto events = round(c[0]);
    auto p = progress_of(events);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0], (UiEvent::LinkProgress{c[1].device_id(), 0, 0}));
    EXPECT_EQ(done_count(events), 1u);
    EXPECT_TRUE(c[0].lock()->link.jobs.empty());
    EXPECT_EQ(c[1].lock()->link_finish().value(), (link::LinkStatus{link::LinkStatus::State::Done, 0, 0}));
}

// ---- The bundle -----------------------------------------------------------------------------

TEST_F(Link, BundleChunksAndTheirHeaders) {
    auto c = sign_in({"alice", "alice"});
    ASSERT_EQ(c.size(), 2u);
    const Client& a = c[0];
    const Client& b = c[1];
    auto key = pair(a, b);
    // A chunk holds 200'000 bytes of JSON, so 450'000 make two full ones and a last one of 50'000.
    pad_bundle(a, 450'000);
    const std::string id = a.lock()->link.jobs[0].link_id;
    server().clear_requests();
    auto events = a.lock()->link_step();
    EXPECT_EQ(done_count(events), 1u);
    auto p = puts();
    ASSERT_EQ(p.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(p[i].target, "/v1/drops/" + link::chunk_id(id, i));
        EXPECT_EQ(p[i].headers.find("x-wexa-ttl")->second, "86400");
        EXPECT_EQ(p[i].headers.find("content-type")->second, "application/octet-stream");
        auto opened = wexa_drop::open(key, *server().stored_drop(link::chunk_id(id, i)), now_s()).value();
        // Puts the two header bytes together again, high byte first: 0 * 256 + 2 for the last
        // chunk.
        EXPECT_EQ(opened[0] * 256 + opened[1], static_cast<int>(i));
        EXPECT_EQ(opened[2] * 256 + opened[3], 3);
        EXPECT_EQ(opened.size() - 4, i == 2 ? 50'000u : 200'000u);
    }
    EXPECT_EQ(b.lock()->link_finish()->state, link::LinkStatus::State::Done);
    // The kept chunks leave with the job.
    EXPECT_TRUE(a.lock()->link_chunks.empty());
    // The sealed chunks live in memory and in this file, so both have to be gone once the job has
    // ended.
    EXPECT_FALSE(std::filesystem::exists(devices()[0].dir / ("link-" + id + ".chunks")));
}

// The limit is 64 chunks of 200'000 bytes, which is 12'800'000. One bundle of exactly that size
// must pass whole, and one a single byte larger must be made smaller.
TEST_F(Link, BundleLimitAndShrinking) {
    auto c = sign_in({"alice", "alice"});
    ASSERT_EQ(c.size(), 2u);
    const Client& a = c[0];
    const Client& b = c[1];
    {
        // One list of four messages and one of one.
        auto in = a.lock();
        for (int i = 0; i < 4; ++i) {
            Message m;
            m.id = "x" + std::to_string(i);
            m.from = a.device_id();
            // Four of these take about 12 of the 12.8 million bytes, so dropping two of them is
            // enough to get under the limit in one pass.
            m.body = std::string(3'000'000, 'b');
            in->messages["0a"].push_back(m);
        }
        Message one;
        one.id = "y0";
        one.from = a.device_id();
        in->messages["0b"].push_back(one);
    }
    // Exactly the limit: 64 chunks, nothing shrunk; a drop already there counts as stored.
    auto key = pair(a, b);
    std::string id = a.lock()->link.jobs.back().link_id;
    pad_bundle(a, 12'800'000);
    // Takes the place of chunk 1 in advance, so the put for it meets a conflict. The step must go
    // on as if its own put had succeeded, since a retry after a lost answer looks just the same.
    ASSERT_TRUE(net::drop_put(base(), link::chunk_id(id, 1), wexa_base::to_bytes("x"), 600).ok());
    server().clear_requests();
    EXPECT_EQ(done_count(a.lock()->link_step()), 1u);
    EXPECT_EQ(puts().size(), 64u);
    auto last = wexa_drop::open(key, *server().stored_drop(link::chunk_id(id, 63)), now_s()).value();
    EXPECT_EQ(last.size(), 4u + 200'000u);
    // The low bytes of index and total; the high bytes are 0 for numbers this small.
    EXPECT_EQ(last[1], 63);
    EXPECT_EQ(last[3], 64);

    // One byte more: the older half of every list of two or more goes.
    key = pair(a, b);
    id = a.lock()->link.jobs.back().link_id;
    // The padding is measured anew with the messages still in place, which puts the whole bundle
    // one byte over the limit.
    pad_bundle(a, 12'800'001);
    server().clear_requests();
    ASSERT_EQ(done_count(a.lock()->link_step()), 1u);
    std::vector<std::size_t> sizes;
    auto bundle = stored_bundle(id, key, &sizes);
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ(puts().size(), sizes.size());
    // Two bodies of 3'000'000 bytes less leave just under 6'800'000, which is 34 chunks.
    EXPECT_LT(sizes.size(), 64u);
    ASSERT_EQ(bundle->messages.at("0a").size(), 2u);
    // The list runs from old to new, so x0 and x1 went and x2 is now the first. Lists with a
    // single message, "0b" and "pad", are kept whole.
    EXPECT_EQ(bundle->messages.at("0a")[0].id, "x2");
    EXPECT_EQ(bundle->messages.at("0b").size(), 1u);
    EXPECT_EQ(bundle->messages.at("pad").size(), 1u);
}

// Shrinking takes messages away, never conversations. When the rest alone is too large, the job
// ends with an alert instead of being tried again in every round.
TEST_F(Link, AnUnshrinkableBundleEndsTheJob) {
    auto c = sign_in({"alice", "alice"});
    ASSERT_EQ(c.size(), 2u);
    const Client& a = c[0];
    const Client& b = c[1];
    pair(a, b);
    {
        auto in = a.lock();
        ConversationInfo big;
        big.id = "0c";
        // This title by itself is longer than the 12'800'000 bytes a bundle may have.
        big.title = std::string(12'900'000, 't');
        in->conversations[big.id] = big;
    }
    LogLines log(kLinkLog);
    auto events = a.lock()->link_step();
    EXPECT_EQ(done_count(events), 0u);
    auto alerts = alerts_of(events);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].detail.find(b.device_id()), std::string::npos);
    EXPECT_EQ(log.count("link: bundle for " + b.device_id() + ": protocol: "), 1u);
    EXPECT_TRUE(a.lock()->link.jobs.empty());
    EXPECT_TRUE(puts().empty());
}

// A request whose key is not a drop key ends its job in the round that would seal to it, before any
// bundle is built; a put the drop refuses ends the job after a few rounds. Each with one alert.
TEST_F(Link, JobsThatCannotFinishEnd) {
    auto c = sign_in({"alice", "alice"});
    ASSERT_EQ(c.size(), 2u);
    const Client& a = c[0];
    const Client& b = c[1];
    pair(a, b);
    const std::string first = a.lock()->link.jobs.at(0).link_id;
    // Proper base64, but 32 bytes where a drop key has 1216, so it is the length check that
    // refuses it.
    a.lock()->link.jobs.at(0).b_public = wexa_proto::b64(wexa_base::Bytes(32, 7));
    auto events = a.lock()->link_step();
    auto alerts = alerts_of(events);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].detail.find(b.device_id()), std::string::npos);
    EXPECT_NE(alerts[0].detail.find("not a 1216-byte drop key"), std::string::npos) << alerts[0].detail;
    EXPECT_TRUE(a.lock()->link.jobs.empty());
    EXPECT_FALSE(std::filesystem::exists(devices()[0].dir / ("link-" + first + ".chunks")));
    EXPECT_TRUE(puts().empty());

    pair(a, b);
    Fault refused;
    // No `times` is set here, and the refusal holds for every round of the loop below.
    refused.status = 400;
    refused.body = R"({"error":"refused"})";
    server().set_fault(std::string(kDropPut), refused);
    std::size_t rounds = 0;
    // The bound of ten keeps the test from running forever should the job not end.
    for (; rounds < 10 && !a.lock()->link.jobs.empty(); ++rounds) {
        alerts = alerts_of(a.lock()->link_step());
        // The rounds before the last are silent; the alert comes in the round that removes the
        // job.
        EXPECT_EQ(alerts.size(), a.lock()->link.jobs.empty() ? 1u : 0u) << rounds;
    }
    EXPECT_EQ(rounds, 5u);
    EXPECT_TRUE(a.lock()->link.jobs.empty());
}

// A retry puts the bytes of the first attempt again, even after new messages and a restart; with
// those bytes lost after a chunk was stored, the job ends instead of mixing two bundles.
TEST_F(Link, RetriesPutTheSameSealedChunks) {
    auto c = sign_in({"alice", "alice"});
    ASSERT_EQ(c.size(), 2u);
    // A copy, not a reference, because `c` is cleared further down while B is still needed.
    const Client b = c[1];
    pair(c[0], b);
    pad_bundle(c[0], 450'000);
    const std::string id = c[0].lock()->link.jobs[0].link_id;
    Fault down;
    down.status = 500;
    // Chunk 0 is stored and chunk 1 meets the error, which leaves a bundle half on the server.
    // This is the state in which sealing a new bundle would do harm.
    down.skip = 1;
    down.times = 1;
    server().set_fault(std::string(kDropPut), down);
    LogLines log(kLinkLog);
    EXPECT_EQ(done_count(c[0].lock()->link_step()), 0u);
    EXPECT_EQ(log.count("link: bundle for " + b.device_id() + ": server error 500"), 1u);
    // The flag on the job records that chunks were sealed. A later round then knows that it must
    // use those bytes or give up.
    EXPECT_TRUE(c[0].lock()->link.jobs.at(0).sealed);
    {
        // New messages move the chunk boundaries of a bundle built now.
        auto in = c[0].lock();
        in->messages["pad"].push_back(in->messages["pad"][0]);
        in->messages["pad"].back().id = "later";
        // Saved so that the restarted client sees the longer list; otherwise it would build the
        // same bundle as before and the test would show nothing.
        ASSERT_TRUE(in->save().ok());
    }
    c.clear();
    Client a = restart(0);
    EXPECT_EQ(done_count(a.lock()->link_step()), 1u);

    // Collects for every address the different bodies put there, as size and hash. Exactly one
    // entry means that each attempt sent the same bytes.
    std::map<std::string, std::set<std::pair<std::size_t, std::string>>> bodies;
    for (const auto& r : puts()) bodies[r.target].insert({r.body_size, r.body_sha256});
    ASSERT_EQ(bodies.size(), 3u);
    for (const auto& [target, seen] : bodies) EXPECT_EQ(seen.size(), 1u) << target;
    EXPECT_EQ(requests_to(kDropPut), 5u);  // 0, 1 failed; 0 (409), 1, 2
    // B reads chunk 0 from the first attempt and the others from after the restart. They join into
    // one readable bundle because all come from the same sealing.
    auto done = b.lock()->link_finish();
    ASSERT_TRUE(done.ok()) << done.error().to_string();
    EXPECT_EQ(done->state, link::LinkStatus::State::Done);

    // Kept chunks lost after the first was stored.
    pair(a, b);
    server().set_fault(std::string(kDropPut), down);
    a.lock()->link_step();
    const std::string lost = a.lock()->link.jobs.at(0).link_id;
    // Both copies have to go, the one in memory and the file below, or the step would find the
    // bytes again.
    a.lock()->link_chunks.clear();
    std::filesystem::remove(devices()[0].dir / ("link-" + lost + ".chunks"));
    server().clear_requests();
    auto events = a.lock()->link_step();
    auto alerts = alerts_of(events);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].detail.find(b.device_id()), std::string::npos);
    EXPECT_TRUE(a.lock()->link.jobs.empty());
    // The job ends before it puts anything, so the chunk already on the server is not joined by
    // parts of another bundle.
    EXPECT_TRUE(puts().empty());
}

// ---- The whole link -----------------------------------------------------------------------

TEST_F(Link, ANewDeviceJoinsAndTalks) {
    auto c = sign_in({"alice", "bob", "carol"});
    ASSERT_EQ(c.size(), 3u);
    const Client& a = c[0];
    const Client& bob = c[1];
    const Client& carol = c[2];
    auto direct = a.start_conversation({"bob@wexa.test"}, "");
    auto group = a.start_conversation({"bob@wexa.test", "carol@wexa.test"}, "Trip");
    ASSERT_TRUE(direct.ok() && group.ok());
    // Bob and carol first take in their Welcomes, so that they are members before messages and the
    // commit for the new device arrive.
    round(bob);
    round(carol);
    // Sent before the new device exists, so the bundle is the one way it can reach B.
    ASSERT_TRUE(a.send_text(*direct, "before the link").ok());
    round(bob);
    auto more = sign_in({"alice"});
    ASSERT_EQ(more.size(), 1u);
    const Client& b = more[0];

    confirm(a, b);
    std::size_t linked = 0;
    // Stops at the first round that reports the link as done. The bound of five leaves room for
    // rounds that pause.
    for (int i = 0; i < 5 && !linked; ++i) linked = done_count(round(a));
    ASSERT_EQ(linked, 1u);
    round(b);  // the Welcomes
    auto finished = b.lock()->link_finish();
    ASSERT_TRUE(finished.ok()) << finished.error().to_string();
    EXPECT_EQ(finished->state, link::LinkStatus::State::Done);
    EXPECT_EQ(finished->conversations, 2u);
    EXPECT_GE(finished->messages, 1u);
    for (const auto& id : {*direct, *group}) EXPECT_TRUE(b.lock()->conversations.at(id).active) << id;

    // The members take in the commits that added B before B sends, so that they can read what it
    // writes.
    round(bob);
    round(carol);
    round(a);
    for (const auto& id : {*direct, *group}) {
        auto sent = b.send_text(id, "from the new device");
        ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    }
    round(a);
    round(bob);
    round(carol);
    EXPECT_EQ(carol.messages(*group).back().body, "from the new device");
    // A belongs to the same account as the sender and still has to receive the message, as a
    // device of its own.
    for (const auto* who : {&a, &bob}) {
        auto m = who->messages(*direct);
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m.back().body, "from the new device");
        EXPECT_EQ(who->messages(*group).back().body, "from the new device");
    }
    ASSERT_TRUE(bob.send_text(*direct, "hi both").ok());
    round(a);
    round(b);
    EXPECT_EQ(a.messages(*direct).back().body, "hi both");
    EXPECT_EQ(b.messages(*direct).back().body, "hi both");
    // The imported message stands before those B received itself, so the import and the live
    // messages share one history in the right order.
    EXPECT_EQ(b.messages(*direct).front().body, "before the link");
}

}  // namespace
}  // namespace wexa_client
