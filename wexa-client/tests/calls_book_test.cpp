/*
 * Checks the call rules that need no client and no network: the JSON of signals and joins, the
 * frame keys of each epoch, the text of end lines, the expiry tick and the id helpers. The tests
 * build a Call or a Book by hand and pass the time in as a plain number, so a limit can be hit to
 * the millisecond. For the key tests call_with stores epochs through keep_epoch, and keys_response
 * turns them into keys, a sending index and a verify code. Those keys are compared with OpenSSL's
 * own HKDF rather than with stored results.
 */
#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/calls/book.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <regex>

namespace calls = wexa_client::calls;
namespace json = wexa_base::json;
using calls::Call;
using calls::CallState;
using calls::Signal;
using calls::SignalKind;

namespace {

const std::string kPidA(32, 'a');
const std::string kPidB(32, 'b');

// All 32 bytes equal `fill`, so a test can rebuild the secret of epoch 3 as 32 bytes of 3.
wexa_crypto::SecretBuffer base_of(std::uint8_t fill) {
    return wexa_crypto::SecretBuffer(wexa_base::Bytes(32, fill));
}

// HKDF-SHA256 with a zero salt from OpenSSL itself, so the derivation is checked by a second hand.
std::string openssl_hkdf(const wexa_base::Bytes& ikm, const wexa_base::Bytes& info) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // A writable array, because the parameter constructor takes a char*; the size 0 passed with it
    // means the length is found by strlen.
    char digest[] = "SHA256";
    wexa_base::Bytes salt(32, 0);
    // The parameters point at these buffers and do not copy them, so salt, digest, ikm and info
    // must live until EVP_KDF_derive returns. The const_casts are there because the constructors
    // take non-const pointers. No mode is set, so HKDF does both its extract and its expand step.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_octet_string(
                               OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
                           OSSL_PARAM_construct_octet_string(
                               OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
                           OSSL_PARAM_construct_end()};
    wexa_base::Bytes out(32);
    EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return wexa_base::b64(out);
}

// Takes pairs of epoch and capture time. Going through keep_epoch applies its pruning too, so more
// than three pairs leave only the newest three.
Call call_with(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> epochs_at) {
    Call c;
    c.info.id = std::string(32, '1');
    c.pid = kPidA;
    for (auto [e, at] : epochs_at) calls::keep_epoch(c, e, base_of(static_cast<std::uint8_t>(e)), at);
    return c;
}

}  // namespace

TEST(CallSignal, WritesAndReadsStrictly) {
    Signal ring{SignalKind::ring, "c", 5, true, "r", "p", true};
    EXPECT_EQ(json::write(ring),
              R"({"kind":"ring","call":"c","ts":5,"video":true,"room":"r","pid":"p","rec":true})");
    // An unset room or pid is left out of the text, while video and rec are written even when
    // false.
    Signal hangup{.kind = SignalKind::hangup, .call = "c", .ts = 6};
    EXPECT_EQ(json::write(hangup), R"({"kind":"hangup","call":"c","ts":6,"video":false,"rec":false})");

    struct Case {
        const char* text;
        const char* error;
    };
    // Kinds match by exact case, and a repeated field is an error instead of the last one winning.
    for (auto [text, error] : std::initializer_list<Case>{
             {R"({"call":"c","ts":1})", "missing field `kind`"},
             {R"({"kind":"ring","call":"c"})", "missing field `ts`"},
             {R"({"kind":"ring","call":"c","ts":1,"ts":2})", "duplicate field `ts`"},
             {R"({"kind":"Ring","call":"c","ts":1})",
              "unknown variant `Ring`, expected one of `ring`, `accept`, `decline`, `busy`, `hangup`"},
             {R"({"kind":"ring","call":"c","ts":"1"})", ""}}) {
        auto r = json::read<Signal>(text);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().find(error), std::string::npos) << text << ": " << r.error();
    }
    // Reading forgives what a newer or terser sender may write: null counts as absent, the unknown
    // `x` is skipped, and missing video and rec become false.
    auto loose = json::read<Signal>(R"({"kind":"busy","call":"c","ts":1,"room":null,"pid":null,"x":[1]})");
    ASSERT_TRUE(loose) << loose.error();
    EXPECT_EQ(*loose, (Signal{SignalKind::busy, "c", 1, false, std::nullopt, std::nullopt, false}));
}

TEST(CallRecords, WriteTheirKeysInOrder) {
    calls::CallInfo info{.id = "i", .conversation = "c", .ring_until = 45'000};
    calls::CallJoin join{.call = info,
                         .url = "u",
                         .token = "t",
                         .pid = "p",
                         .keys = {.epoch = 3, .send_index = 3, .keys = {{"p", 3, "k"}}, .verify = "v"}};
    // The comparison is on the whole text, so moving a field breaks it. Unlike in a Signal, an
    // unset reason is written here, as null.
    EXPECT_EQ(
        json::write(join),
        R"({"call":{"id":"i","conversation":"c","title":"","video":false,"group":false,"state":"outgoing",)"
        R"("reason":null,"initiator":"","participants":[],"ring_until":45000,"connected_at":0,"recording":[]},)"
        R"("url":"u","token":"t","pid":"p","keys":{"epoch":3,"send_index":3,)"
        R"("keys":[{"pid":"p","index":3,"key":"k"}],"verify":"v"}})");
}

TEST(CallKeys, KeepsTheThreeNewestEpochsAndTheFirstCapture) {
    Call c = call_with({{5, 1}, {6, 1}, {7, 1}, {8, 1}});
    std::vector<std::uint64_t> kept;
    for (const auto& [e, _] : c.epochs) kept.push_back(e);
    EXPECT_EQ(kept, (std::vector<std::uint64_t>{6, 7, 8}));
    // A second capture of epoch 8 changes neither its secret nor its time. The time matters
    // because the wait before sending with a new epoch is measured from it, and a later value
    // would start that wait again.
    calls::keep_epoch(c, 8, base_of(99), 50);
    EXPECT_EQ(c.epochs.at(8).at, 1u);
    EXPECT_EQ(c.epochs.at(8).base, base_of(8));
}

TEST(CallKeys, SendIndexWaitsHalfASecondForANewEpoch) {
    Call two = call_with({{6, 0}, {7, 1000}});
    // Epoch 7 was captured at 1000, so at 1499 it is 499 ms old and epoch 6 still sends; at 1500
    // it takes over. At 900 an unsigned age would wrap to a huge number and look long past the
    // wait, so that case must keep 6.
    EXPECT_EQ(calls::keys_response(two, {}, 1499)->send_index, 6);
    EXPECT_EQ(calls::keys_response(two, {}, 1500)->send_index, 7);
    EXPECT_EQ(calls::keys_response(two, {}, 900)->send_index, 6);  // clock went back
    // With no older epoch to fall back on, a 10 ms old one is used at once.
    EXPECT_EQ(calls::keys_response(call_with({{10, 1000}}), {}, 1010)->send_index, 10);
    // The index is the low four bits of the epoch: 17 & 15 is 1, for the sending index and for the
    // key alike.
    auto seventeen = calls::keys_response(call_with({{17, 0}}), {}, 1000);
    EXPECT_EQ(seventeen->send_index, 1);
    EXPECT_EQ(seventeen->keys.at(0).index, 1);
    auto none = calls::keys_response(Call{}, {}, 0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "protocol: no key yet");
}

TEST(CallKeys, IdsAndDerivationMatchOpenSsl) {
    Call c = call_with({{2, 0}, {3, 0}});
    const std::string pid_c(32, 'c');
    c.info.participants = {{kPidB, "b@h/x", "b@h", true}, {pid_c, "c@h/x", "c@h", true}};
    auto upper = std::string(32, 'B');
    // The upper-case id and those of 31 and 33 characters are dropped, while the repeated kPidB
    // stays. After the requested ids come this device's own pid and then the participants not yet
    // listed, which leaves the four ids below.
    auto keys =
        calls::keys_response(c, {kPidB, upper, std::string(31, 'd'), std::string(33, 'd'), kPidB}, 10'000);
    ASSERT_TRUE(keys) << keys.error().to_string();
    std::vector<std::string> ids = {kPidB, kPidB, kPidA, pid_c};
    // Two epochs times four ids make eight keys, the older epoch first: places 0 to 3 belong to
    // epoch 2 and 4 to 7 to epoch 3.
    ASSERT_EQ(keys->keys.size(), 2 * ids.size());
    for (std::size_t i = 0; i < keys->keys.size(); ++i) {
        const auto& k = keys->keys[i];
        std::uint64_t epoch = i < ids.size() ? 2 : 3;
        EXPECT_EQ(k.pid, ids[i % ids.size()]);
        EXPECT_EQ(k.index, epoch);
        std::string label = "WEXA call v1 frame key";
        wexa_base::Bytes info(label.begin(), label.end());
        // The zero byte separates label and pid, so the info is 22 + 1 + 32 = 55 bytes. With the
        // pid in it, each participant gets a different key from the same secret.
        info.push_back(0);
        info.insert(info.end(), k.pid.begin(), k.pid.end());
        ASSERT_EQ(info.size(), 55u);
        EXPECT_EQ(k.key, openssl_hkdf(wexa_base::Bytes(32, static_cast<std::uint8_t>(epoch)), info));
    }
    EXPECT_EQ(keys->epoch, 3u);

    // The verify code comes from the newest epoch's secret, and its info holds no pid, so it does
    // not depend on which device asks.
    std::string vlabel = "WEXA call v1 verify";
    wexa_base::Bytes vinfo(vlabel.begin(), vlabel.end());
    vinfo.push_back(0);
    auto raw = wexa_base::unb64(openssl_hkdf(wexa_base::Bytes(32, 3), vinfo));
    std::uint64_t v = 0;
    // Reads the first eight bytes as a big-endian number, the first byte ending up highest.
    for (int i = 0; i < 8; ++i) v = (v << 8) | (*raw)[i];
    EXPECT_EQ(keys->verify, calls::code_text(v));
    EXPECT_TRUE(std::regex_match(keys->verify, std::regex(R"(^\d{4} \d{4} \d{4}$)")));
    // The number is taken modulo 10^12 and padded to twelve digits, so 1,000,000,000,007 shows as
    // 7 with zeros before it.
    EXPECT_EQ(calls::code_text(123456), "0000 0012 3456");
    EXPECT_EQ(calls::code_text(1'000'000'000'000ULL + 7), "0000 0000 0007");
}

TEST(CallKeys, DepartedDevicesLeaveButNeverThisOne) {
    Call c;
    c.info.participants = {{kPidA, "me@h/a", "me@h", true}, {kPidB, "gone@h/b", "gone@h", true}};
    c.info.recording = {{"gone@h/b", "gone@h"}, {"me@h/a", "me@h"}};
    // Neither participant is in the list of present devices, yet this device stays in both
    // participants and recording; only the other one goes.
    calls::drop_departed(c, "me@h/a", {"other@h/c"});
    ASSERT_EQ(c.info.participants.size(), 1u);
    EXPECT_EQ(c.info.participants[0].device, "me@h/a");
    ASSERT_EQ(c.info.recording.size(), 1u);
    EXPECT_EQ(c.info.recording[0].device, "me@h/a");
}

TEST(CallBook, EndLines) {
    struct Case {
        bool video;
        const char* reason;
        std::uint64_t connected_at;
        const char* line;
    };
    const std::uint64_t now = 10'000'000;
    // A nonzero connected_at gives a duration whatever the reason is, rounded down: 59,999 ms is
    // 59s and 185,000 ms is 3m 05s. From one hour on the seconds are dropped. At 0 the reason
    // picks the words, and an unknown reason falls back to "ended".
    for (auto [video, reason, connected, line] : std::initializer_list<Case>{
             {false, "hangup", now - 59'999, "Voice call \u00b7 59s"},
             {false, "busy", now - 60'000, "Voice call \u00b7 1m 00s"},
             {false, "missed", now - 3'600'000, "Voice call \u00b7 1h 00m"},
             {true, "hangup", now - 185'000, "Video call \u00b7 3m 05s"},
             {false, "busy", 0, "Voice call: busy"},
             {false, "missed", 0, "Missed voice call"},
             {true, "missed", 0, "Missed video call"},
             {false, "removed", 0, "Voice call ended: you left this conversation"},
             {false, "declined", 0, "Voice call declined"},
             {false, "no_answer", 0, "Voice call: no answer"},
             {true, "cancelled", 0, "Video call cancelled"},
             {false, "answered_elsewhere", 0, "Voice call answered on another device"},
             {true, "declined_elsewhere", 0, "Video call declined on another device"},
             {false, "hangup", 0, "Voice call ended"},
             {true, "whatever", 0, "Video call ended"}}) {
        EXPECT_EQ(calls::end_line(video, reason, connected, now), line) << reason;
    }
}

TEST(CallBook, TickExpiresRingsAndForgetsOldCalls) {
    calls::Book book;
    const std::uint64_t now = 1'000'000;
    auto add = [&](std::string id, CallState state, std::uint64_t ring_until, std::uint64_t ended_at) {
        Call c;
        c.info.id = id;
        c.info.state = state;
        c.info.video = true;
        c.info.ring_until = ring_until;
        c.ended_at = ended_at;
        book.calls.emplace(id, std::move(c));
    };
    // A ring deadline equal to now has already passed, and one a millisecond later has not. The
    // active call has a deadline of 0 and must survive, since deadlines bind only calls that are
    // still ringing or outgoing.
    add("out", CallState::outgoing, now, 0);
    add("ring", CallState::ringing, now - 1, 0);
    add("later", CallState::outgoing, now + 1, 0);
    add("active", CallState::active, 0, 0);
    // An ended call is kept for just under 300,000 ms: at 299,999 it is still there, at 300,000 it
    // is forgotten.
    add("kept", CallState::ended, 0, now - 299'999);
    add("gone", CallState::ended, 0, now - 300'000);
    book.calls.at("kept").info.reason = "hangup";
    book.calls.at("gone").info.reason = "hangup";
    auto expired = calls::tick(book, now);
    std::sort(expired.begin(), expired.end(), [](auto& a, auto& b) { return a.call < b.call; });
    ASSERT_EQ(expired.size(), 2u);
    EXPECT_EQ(expired[0].call, "out");
    EXPECT_EQ(expired[0].reason, "no_answer");
    // Only the caller's side gets a hang-up to send; a ring that expires on the called device
    // carries no signal.
    EXPECT_EQ(expired[0].signal,
              (Signal{SignalKind::hangup, "out", now, true, std::nullopt, std::nullopt, false}));
    EXPECT_EQ(expired[1].call, "ring");
    EXPECT_EQ(expired[1].reason, "missed");
    EXPECT_FALSE(expired[1].signal);
    EXPECT_TRUE(book.calls.contains("kept"));
    EXPECT_FALSE(book.calls.contains("gone"));
    EXPECT_TRUE(book.in_a_call());
}

TEST(CallBook, RegistryGroupsAndIds) {
    // Lookups with one device id share a single book, while another device of the same account has
    // its own.
    EXPECT_EQ(calls::book("a@h/x"), calls::book("a@h/x"));
    EXPECT_NE(calls::book("a@h/x"), calls::book("a@h/y"));
    calls::Book b;
    b.calls["r"].info.state = CallState::ringing;
    b.calls["e"].info.state = CallState::ended;
    // A ringing call does not count as being in a call, so further rings can still come in.
    EXPECT_FALSE(b.in_a_call());

    // Accounts are counted, not devices: three devices of b and one of a are two people, and an
    // entry without an account adds nobody.
    EXPECT_FALSE(calls::is_group({"a@x.test/1", "b@x.test/1", "b@x.test/2", "b@x.test/3", "junk"}));
    EXPECT_TRUE(calls::is_group({"a@x.test/1", "b@x.test/1", "c@x.test/1"}));
    // An entry whose account cannot be read differs from a known account and stays. With no own
    // account given it compares equal and is dropped.
    EXPECT_EQ(calls::other_accounts({"a@x.test/1", "b@x.test/1", "junk"}, std::string("a@x.test")),
              (std::vector<std::string>{"b@x.test/1", "junk"}));
    EXPECT_EQ(calls::other_accounts({"a@x.test/1", "junk"}, std::nullopt),
              (std::vector<std::string>{"a@x.test/1"}));

    auto id = calls::hexed(16);
    EXPECT_TRUE(calls::is_hex(id, 32));
    EXPECT_NE(id, calls::hexed(16));
    // Only lower-case digits of exactly the given length pass.
    EXPECT_FALSE(calls::is_hex(std::string(31, 'a') + "A", 32));
    EXPECT_FALSE(calls::is_hex(std::string(31, 'a'), 32));
    EXPECT_TRUE(calls::is_hex("", 0));
}
