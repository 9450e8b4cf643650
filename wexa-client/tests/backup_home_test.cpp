// Backup against the test home: alice turns it on, loses her device, restores on a new one, bob
// re-admits her, and she turns backup off again; bad phrases and blobs end in their texts.
#include <gtest/gtest.h>

#include <set>

#include "home_clients.hpp"
#include "received_texts.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/backup/backup.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/messaging/outbox.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client::testing {
namespace {

// These tests run whole clients against a test home whose request log, stored blobs and answers
// they can read and alter. What one client does reaches another only when that other fetches, so
// the texts() calls between steps belong to each scenario: they carry key announcements, rejoin
// requests and revocations across. Backup state is checked on both sides, in the client's own
// backup record and in what the home holds or was asked. Faults stay set until cleared unless they
// carry a count, so their order against the calls matters.
constexpr std::string_view kAlice = "alice@wexa.test";

class Backup : public HomeClients {
  protected:
    std::vector<std::string> texts(const Client& c) { return received_texts(c); }
    // Joins the words with single spaces, the form in which the tests hand a phrase to restore.
    static std::string words(const backup::RecoveryPhrase& p) {
        std::string s;
        for (const auto& w : p.words) s += (s.empty() ? "" : " ") + w;
        return s;
    }
    // Gives the header names of the latest request to a route, or an empty list if there was none.
    // Values are left out, since nonces, times and signatures differ on each run.
    std::vector<std::string> header_names(std::string_view route) {
        std::vector<std::string> names;
        for (const auto& r : server().requests())
            if (r.route == route) {
                // Each further match starts the list over, so an earlier upload does not mix with
                // the one under test.
                names.clear();
                for (const auto& [k, v] : r.headers)
                    if (k.starts_with("x-wexa-") || k == "content-type") names.push_back(k);
            }
        return names;
    }
};

// The whole life of a backup. Alice's first device counts as lost simply because nothing uses it
// after the backup is made; her second sign-in is a new device of the same account.
TEST_F(Backup, RestoreOnANewDeviceAndReadmission) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    auto conv = c[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    // Bob takes in the new conversation first, so the next call returns the text alone.
    texts(c[1]);
    ASSERT_TRUE(c[0].send_message(*conv, "before the loss", std::nullopt).ok());
    EXPECT_EQ(texts(c[1]), std::vector<std::string>{"before the loss"});

    EXPECT_EQ(c[0].lock()->upload(true, nullptr).error().to_string(), "backup is not turned on");
    auto phrase = c[0].lock()->backup_enable(false);
    ASSERT_TRUE(phrase.ok()) << phrase.error().to_string();
    // With false, a second call hands back the phrase already on the device; only true makes a new
    // one.
    EXPECT_EQ(*c[0].lock()->backup_enable(false), *phrase);
    // One upload in all: the refused upload before enabling and the repeated enable sent nothing.
    EXPECT_EQ(requests_to("PUT /v1/backup"), 1u);
    auto status = c[0].lock()->backup_status();
    EXPECT_TRUE(status.enabled && status.phrase_on_device && status.last_backup);
    EXPECT_TRUE(server().backup_of(std::string(kAlice)));
    // Turning backup on announces alice's recovery key in the conversation. Bob must hold it under
    // her account before she loses the device, because her rejoin request is checked against it.
    texts(c[1]);
    EXPECT_FALSE(c[1].lock()->conversations.at(*conv).recovery.at(std::string(kAlice)).empty());

    // Another valid phrase, a changed blob, an account without a backup.
    auto fresh = try_sign_in("alice", "new");
    ASSERT_TRUE(fresh.ok());
    Client n = *fresh;
    auto other = words(backup::generate());
    EXPECT_EQ(n.lock()->restore(other).error().to_string(), "this recovery phrase does not open the backup");
    // The intact blob is kept aside and put back after the check, since the real restore below
    // needs it. Byte 40 lies past the eight header bytes, so the change shows only on opening and
    // reads the same as a wrong phrase.
    auto blob = *server().backup_of(std::string(kAlice));
    auto changed = blob;
    changed[40] ^= 1;
    server().set_backup(std::string(kAlice), changed);
    EXPECT_EQ(n.lock()->restore(words(*phrase)).error().to_string(),
              "this recovery phrase does not open the backup");
    server().set_backup(std::string(kAlice), blob);
    auto carol = try_sign_in("carol");
    ASSERT_TRUE(carol.ok());
    // Carol enters alice's valid phrase, yet the error names carol: the backup is looked up by the
    // signed-in account, not by the phrase.
    EXPECT_EQ(carol->lock()->restore(words(*phrase)).error().to_string(), "carol@wexa.test has no backup");
    // None of the refused restores left a conversation behind on the new device.
    EXPECT_TRUE(n.lock()->conversations.empty());

    auto summary = n.lock()->restore(words(*phrase));
    ASSERT_TRUE(summary.ok()) << summary.error().to_string();
    EXPECT_EQ(summary->conversations, 1u);
    // Restoring brings the conversation back but not membership for the new device, so one request
    // goes out for a remaining member to act on.
    EXPECT_EQ(summary->rejoin_requested, 1u);
    EXPECT_GT(summary->backup_created, 0u);
    EXPECT_TRUE(n.lock()->backup_status().phrase_on_device);

    // Bob queues the request in one round and re-admits her in the next.
    texts(c[1]);
    texts(c[1]);
    EXPECT_TRUE(c[1].lock()->backup.rejoins.empty());
    // The new device has to take in its re-admission before it can send to the conversation.
    texts(n);
    ASSERT_TRUE(n.send_message(*conv, "I'm back", std::nullopt).ok());
    EXPECT_EQ(texts(c[1]), std::vector<std::string>{"I'm back"});

    // Turning off deletes the copy and tells bob the key is void.
    texts(n);
    ASSERT_TRUE(n.lock()->backup_disable().ok());
    // The exact set is compared, so a header added or dropped fails here. Unlike the upload after
    // a phrase change, the delete carries a recovery signature but no recovery key and no content
    // type.
    EXPECT_EQ(header_names("DELETE /v1/backup"),
              (std::vector<std::string>{"x-wexa-device", "x-wexa-nonce", "x-wexa-recovery-sig", "x-wexa-sig",
                                        "x-wexa-time"}));
    EXPECT_FALSE(server().backup_of(std::string(kAlice)));
    EXPECT_FALSE(n.lock()->backup_status().enabled);
    texts(c[1]);
    EXPECT_FALSE(c[1].lock()->conversations.at(*conv).recovery.contains(std::string(kAlice)));
}

// Two devices of one account: only the first makes the phrase, and the second must not replace it
// silently.
TEST_F(Backup, PhraseFromAnotherDeviceAndRotation) {
    auto c = sign_in({"alice", "alice"});
    ASSERT_EQ(c.size(), 2u);
    auto first = c[0].lock()->backup_enable(false);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    EXPECT_EQ(c[1].lock()->backup_enable(false).error().to_string(),
              "this account already has a backup made with another recovery phrase: restore from it (or turn "
              "backup off on a device that has that phrase) first");
    // A refused enable leaves neither phrase nor keys, so the second device does not take backup
    // to be on.
    EXPECT_FALSE(c[1].lock()->backup.phrase);
    EXPECT_FALSE(c[1].lock()->backup.keys);

    // Forgetting drops the words only. Backup stays on, and the change of phrase below still sends
    // x-wexa-recovery-prev-sig although the old phrase is gone from the device.
    ASSERT_TRUE(c[0].lock()->backup_forget_phrase().ok());
    EXPECT_FALSE(c[0].lock()->backup.phrase);
    EXPECT_TRUE(c[0].lock()->backup_status().enabled);
    EXPECT_EQ(
        c[0].lock()->backup_enable(false).error().to_string(),
        "backup is on, but its recovery phrase was removed from this device; make a new phrase to see one");
    // True makes a new phrase without needing the old one, and the blob on the home is replaced by
    // one that only the new phrase opens.
    auto second = c[0].lock()->backup_enable(true);
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    EXPECT_NE(*second, *first);
    EXPECT_EQ(header_names("PUT /v1/backup"),
              (std::vector<std::string>{"content-type", "x-wexa-device", "x-wexa-nonce",
                                        "x-wexa-recovery-key", "x-wexa-recovery-prev-sig",
                                        "x-wexa-recovery-sig", "x-wexa-sig", "x-wexa-time"}));
    auto fresh = try_sign_in("alice", "new");
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh->lock()->restore(words(*first)).error().to_string(),
              "this recovery phrase does not open the backup");
    EXPECT_TRUE(fresh->lock()->restore(words(*second)).ok());
}

// Drives bob's handling of a rejoin request by hand, one refusal at a time, and ends with a member
// whose view of the conversation no longer includes alice.
TEST_F(Backup, RejoinRequestsAreCheckedBeforeAnyCommit) {
    auto c = sign_in({"alice", "bob", "carol"});
    ASSERT_EQ(c.size(), 3u);
    auto conv = c[0].start_conversation({"bob@wexa.test", "carol@wexa.test"}, "trio");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    texts(c[1]);
    texts(c[2]);
    auto phrase = c[0].lock()->backup_enable(false);
    ASSERT_TRUE(phrase.ok()) << phrase.error().to_string();
    texts(c[1]);
    texts(c[2]);
    auto fresh = try_sign_in("alice", "new");
    ASSERT_TRUE(fresh.ok());
    ASSERT_EQ(fresh->lock()->restore(words(*phrase))->rejoin_requested, 1u);

    // Bob's round queues the request; the next would act on it.
    ASSERT_TRUE(c[1].sync(0).ok());
    backup::Rejoin r;
    {
        auto bob = c[1].lock();
        ASSERT_EQ(bob->backup.rejoins.size(), 1u);
        // Copied because the queue is emptied below, while carol is given the same genuine request
        // at the end.
        r = bob->backup.rejoins[0];
        const std::string magic(backup::kRejoinMagic);
        // Builds an item as it arrives from a peer: the magic prefix, then the JSON record.
        auto item = [&](const std::string& json) { return wexa_base::to_bytes(magic + json); };
        auto queued = bob->backup.rejoins.size();
        bob->on_other(item("{broken"));
        bob->on_other(
            item(R"({"conversation":"ffff","attestation":{"body":"","kid":"","sig":""},"sig":""})"));
        // Neither item was queued: the first is broken JSON, the second parses but names a
        // conversation bob does not have.
        EXPECT_EQ(bob->backup.rejoins.size(), queued);
        backup::Rejoin again = r;
        // The count of tries belongs to the receiver. A request arriving with 3 is queued with 0,
        // so the sender cannot use up its attempts. An equal request already waiting does not stop
        // it being queued.
        again.tries = 3;
        bob->on_other(item(wexa_base::json::write(again)));
        ASSERT_EQ(bob->backup.rejoins.size(), 2u);
        EXPECT_EQ(bob->backup.rejoins[1].tries, 0);
        // Back to one entry, which the loop over the attempts below relies on.
        bob->backup.rejoins.pop_back();

        const std::string device = fresh->device_id();
        backup::Rejoin forged = r;
        // The message signed is the right one and only the key is wrong, so the refusal can come
        // from nothing but the check against the announced key.
        auto other = backup::keys(backup::generate());
        forged.sig = other->sign_b64(backup::rejoin_message(forged.conversation, forged.attestation));
        EXPECT_EQ(
            bob->try_rejoin(forged).error().to_string(),
            "security: rejoin request for " + device + " is not signed by alice@wexa.test's recovery key");
        // Without an announced key there is nothing to check a signature against, so even the
        // genuine request is refused. The entry is put back afterwards so that the loop below
        // fails on the network and not on this.
        auto& rec = bob->conversations.at(*conv).recovery;
        auto kept = rec.at(std::string(kAlice));
        rec.erase(std::string(kAlice));
        EXPECT_EQ(bob->try_rejoin(r).error().to_string(),
                  "security: alice@wexa.test never announced a recovery key in this conversation");
        rec[std::string(kAlice)] = kept;

        // Passing failures keep the request for five attempts in all.
        server().set_fault("GET /v1/accounts/{account}/devices", wexa_home::Fault{.close = true});
        // Tries reads 0, 1, 2, 3 and 4 before the five steps; each failure adds one, and the fifth
        // removes the request.
        for (std::uint8_t i = 0; i < 5; ++i) {
            ASSERT_EQ(bob->backup.rejoins.size(), 1u) << int(i);
            EXPECT_EQ(bob->backup.rejoins[0].tries, i);
            EXPECT_TRUE(bob->rejoin_step().empty());
        }
        EXPECT_TRUE(bob->backup.rejoins.empty());
        server().clear_faults();
    }

    // Once carol removed alice, alice's recovery key brings nobody back.
    ASSERT_TRUE(c[2].remove_members(*conv, {std::string(kAlice)}).ok());
    EXPECT_EQ(c[2].lock()->try_rejoin(r).error().to_string(),
              "security: alice@wexa.test is no longer a member of this conversation");
    // The refusal must also leave no trace: the new device is not recorded among alice's devices
    // in carol's contacts.
    EXPECT_FALSE(c[2].lock()->contacts.at(std::string(kAlice)).devices.contains(fresh->device_id()));
}

TEST_F(Backup, FailedRequestsKeepWhatWasThere) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    auto first = c[0].lock()->backup_enable(false);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    // The time of the last upload, compared after each failure to show that a failed request did
    // not move it.
    const auto last = c[0].lock()->backup.last;

    // A new phrase that never reaches the server leaves the old one, which still opens the backup.
    server().set_fault("PUT /v1/backup", wexa_home::Fault{.close = true, .times = 1});
    EXPECT_TRUE(c[0].lock()->backup_enable(true).error().is<Error::Network>());
    EXPECT_EQ(*c[0].lock()->backup.phrase, *first);
    // Opens the home's blob directly with keys made from the old phrase, so the check does not
    // depend on what the client believes.
    auto keys = backup::keys(*first);
    ASSERT_TRUE(keys.ok());
    EXPECT_TRUE(backup::open(keys->enc.view(), kAlice, *server().backup_of(std::string(kAlice))).ok());

    // A refused delete keeps phrase, keys and the last upload.
    server().set_fault("DELETE /v1/backup",
                       wexa_home::Fault{.status = 401, .body = R"({"error":"no"})", .times = 1});
    EXPECT_FALSE(c[0].lock()->backup_disable().ok());
    EXPECT_EQ(*c[0].lock()->backup.phrase, *first);
    EXPECT_EQ(c[0].lock()->backup.last, last);
    EXPECT_TRUE(c[0].lock()->backup_status().enabled);
    // No blob on the server counts as deleted.
    server().set_fault("DELETE /v1/backup",
                       wexa_home::Fault{.status = 404, .body = R"({"error":"no"})", .times = 1});
    ASSERT_TRUE(c[0].lock()->backup_disable().ok());
    // One comparison of the written status covers the enabled flag, the phrase, the time and the
    // size together.
    EXPECT_EQ(wexa_base::json::write(c[0].lock()->backup_status()),
              R"({"enabled":false,"phrase_on_device":false,"last_backup":null,"bytes":0})");
}

// A backup that a restore would not read back is refused, naming its size, and the last one stays.
TEST_F(Backup, ABackupOverTheRestoreLimitIsRefused) {
    auto c = sign_in({"alice"});
    ASSERT_EQ(c.size(), 1u);
    ASSERT_TRUE(c[0].lock()->backup_enable(false).ok());
    const auto last = c[0].lock()->backup.last;
    const auto puts = requests_to("PUT /v1/backup");
    ConversationInfo big;
    big.id = "0big";
    // The title alone is as long as the limit, so the JSON around it pushes the backup just over:
    // the size begins with 67, like the limit of 67108864.
    big.title = std::string(net::kBackupAnswerLimit, 't');
    c[0].lock()->conversations[big.id] = std::move(big);
    auto up = c[0].lock()->upload(true, nullptr);
    // Removed before anything is asserted, so the made-up conversation cannot reach a later call.
    c[0].lock()->conversations.erase("0big");
    ASSERT_FALSE(up.ok());
    const std::string text = up.error().to_string();
    EXPECT_TRUE(text.starts_with("this backup would be 67")) << text;
    EXPECT_NE(text.find("more than the 67108864 bytes a restore reads"), std::string::npos) << text;
    // The size is checked before sending: the home saw no further upload.
    EXPECT_EQ(requests_to("PUT /v1/backup"), puts);
    EXPECT_EQ(c[0].lock()->backup.last, last);
}

// Turning backup off tells each conversation the old key is void, and a telling is never given up:
// one out of step waits until it is back, one that fails is tried again after the outbox's wait for
// as many tries (kept across a restart), and the user hears of a failure that is no passing fault.
TEST_F(Backup, ARevocationIsHeldUntilItGoes) {
    auto c = sign_in({"alice", "bob", "carol"});
    ASSERT_EQ(c.size(), 3u);
    auto with_bob = c[0].start_conversation({"bob@wexa.test"}, "");
    auto with_carol = c[0].start_conversation({"carol@wexa.test"}, "");
    ASSERT_TRUE(with_bob.ok() && with_carol.ok());
    ASSERT_TRUE(c[0].lock()->backup_enable(false).ok());
    ASSERT_EQ(c[0].lock()->backup.announced.size(), 2u);
    texts(c[1]);
    ASSERT_TRUE(c[1].lock()->conversations.at(*with_bob).recovery.contains(std::string(kAlice)));
    // Both send routes are counted, so the result does not depend on which one a revocation takes.
    auto sends = [&] { return requests_to("POST /v1/send") + requests_to("POST /v1/sealed/send"); };
    auto alerts = [&] {
        // Empties the pending events on each call, so a result holds only alerts raised since the
        // last one. Other kinds of event are dropped.
        std::vector<std::string> out;
        for (const auto& e : std::exchange(c[0].lock()->pending_events, {}))
            if (const auto* a = std::get_if<UiEvent::Alert>(&e.value)) out.push_back(a->detail);
        return out;
    };

    c[0].lock()->conversations.at(*with_carol).out_of_step = true;
    for (const char* route : {"POST /v1/send", "POST /v1/sealed/send"})
        server().set_fault(route, wexa_home::Fault{.status = 503, .body = R"({"error":"busy"})"});
    ASSERT_TRUE(c[0].lock()->backup_disable().ok());
    // Turning off already made the first try, so the first pass finds a count of 1. Each pass ends
    // with one more failure, which leaves ten after the ninth.
    for (std::uint32_t tries = 1; tries <= 9; ++tries) {
        {
            auto in = c[0].lock();
            EXPECT_EQ(in->backup.announced.size(), 2u) << tries;
            EXPECT_EQ(in->backup.revoke_tries.at(*with_bob), tries);
            const std::uint64_t next = in->backup.revoke_next.at(*with_bob), now = outbox::now();
            // The wait was set a moment before now is read, so the clock may have moved on by a
            // second; the window allows for that and no more.
            EXPECT_GE(next, now + outbox::delay_s(tries) - 1) << tries;
            EXPECT_LE(next, now + outbox::delay_s(tries)) << tries;
            // Out of step: not tried, not counted.
            EXPECT_FALSE(in->backup.revoke_tries.contains(*with_carol));
        }
        // Not tried again before its time.
        const auto before = sends();
        c[0].lock()->revoke_recovery();
        EXPECT_EQ(sends(), before) << tries;
        if (tries == 2) {
            // Both are kept across a restart.
            const auto next = c[0].lock()->backup.revoke_next;
            { Client gone = std::move(c[0]); }
            // The old client is moved into a block and destroyed first, so two clients never run
            // for this device at once.
            c[0] = restart(0);
            EXPECT_EQ(c[0].lock()->backup.revoke_next, next);
            EXPECT_EQ(c[0].lock()->backup.revoke_tries.at(*with_bob), 2u);
        }
        c[0].lock()->backup.revoke_next[*with_bob] = 0;  // its time has come
        c[0].lock()->revoke_recovery();
        EXPECT_GT(sends(), before) << tries;
    }
    // A passing fault: told only once it has lasted.
    const std::vector<std::string> lasted{
        "This conversation has not yet been told that your old recovery key is void (server error 503: "
        "busy); "
        "this device keeps telling it every few minutes until it takes it"};
    // Exactly one alert, although ten tries have failed by now.
    EXPECT_EQ(alerts(), lasted);

    // Back in step, the home answering: both are told, and bob's side forgets the old key.
    server().clear_faults();
    // Carol's conversation was never tried, so clearing the flag is enough for it; bob's still has
    // a wait to cut short.
    c[0].lock()->conversations.at(*with_carol).out_of_step = false;
    c[0].lock()->backup.revoke_next[*with_bob] = 0;
    c[0].lock()->revoke_recovery();
    {
        auto in = c[0].lock();
        // Success clears the announcement along with its count and its wait, so nothing is left to
        // tell.
        EXPECT_TRUE(in->backup.announced.empty());
        EXPECT_TRUE(in->backup.revoke_tries.empty());
        EXPECT_TRUE(in->backup.revoke_next.empty());
    }
    texts(c[1]);
    EXPECT_FALSE(c[1].lock()->conversations.at(*with_bob).recovery.contains(std::string(kAlice)));
    EXPECT_TRUE(alerts().empty());

    // Refused outright: told at once, and still tried again.
    ASSERT_TRUE(c[0].lock()->backup_enable(true).ok());
    // The new key has been announced to both conversations again, which gives the next turning off
    // two tellings to make.
    ASSERT_EQ(c[0].lock()->backup.announced.size(), 2u);
    for (const char* route : {"POST /v1/send", "POST /v1/sealed/send"})
        server().set_fault(route, wexa_home::Fault{.status = 403, .body = R"({"error":"no"})"});
    ASSERT_TRUE(c[0].lock()->backup_disable().ok());
    // A 403 is no passing fault, so each conversation raises its alert on the first try, yet both
    // stay listed for another.
    EXPECT_EQ(c[0].lock()->backup.announced.size(), 2u);
    EXPECT_EQ(alerts().size(), 2u);
    EXPECT_EQ(c[0].lock()->backup.revoke_tries.at(*with_carol), 1u);
}

}  // namespace
}  // namespace wexa_client::testing
