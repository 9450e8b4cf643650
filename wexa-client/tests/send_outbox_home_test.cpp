// Outbox attempts, the outbox task and the commands, against a test home.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "wexa-client/src/messaging/not_sent.hpp"
#include "wexa-client/tests/send_fixture.hpp"

namespace wexa_client::testing {
namespace {

namespace fs = std::filesystem;

// Drives the outbox of a whole client against a test home, with the blob upload replaced by a
// callback that the tests steer. Items enter through the client's state or by a send that fails,
// and are then attempted by one send, a retry, the outbox task or a kick. Results are read from
// the outbox list, the stored messages, the files in the attachment directory and the home's
// request log. Alice's laptop owns the client under test, and Bob's phone is the other member of
// its one conversation.
const std::string kBlob(64, 'c');

class Outbox : public SendHome {
  protected:
    void SetUp() override {
        SendHome::SetUp();
        Peer a = peer("alice", "laptop");
        b_ = peer("bob", "phone");
        id_ = group(a, {&b_});
        ops_ = std::move(a.ops);
        // The uploader reads the fixture's members when it is called, not when it is installed, so
        // a test can still change the blob id, the error or the hook after the client exists. It
        // must be set before the state is moved into the client below.
        a.inner->blob_uploader =
            [this](const outbox::BlobUpload& u) -> Result<std::pair<std::string, std::uint64_t>> {
            ++uploads_;
            uploaded_path_ = u.path;
            // The hook runs before the result is chosen, so a test can hold an attempt in the
            // middle of its upload.
            if (upload_hook_) upload_hook_();
            if (upload_error_) return fail(*upload_error_);
            return std::pair{blob_id_, std::uint64_t{1234}};
        };
        // The state moves into the client here, so tests reach it through client_->lock() from now
        // on.
        client_ = std::make_unique<Client>(Client::assemble(std::move(*a.inner), base_).value());
        dir_ = client_->lock()->att_dir();
        fs::create_directories(dir_);
        // Drops the requests logged during set-up, so that a test reading the log sees only its
        // own.
        server_->clear_requests();
    }
    void TearDown() override {
        // The client goes first, because the base then waits for background jobs to end before it
        // takes the home down.
        client_.reset();
        SendHome::TearDown();
    }

    // Puts the item straight into the outbox as if one attempt had failed: created at 1, one try,
    // a network error. With next_try at 0 it is due at once. One more failure therefore gives two
    // tries, which several tests count on.
    void queue_text(const std::string& id, std::uint64_t next_try = 0) {
        auto inner = client_->lock();
        inner->rich.outbox.push_back({id, id_, 1, 1, next_try, "network: x", "text " + id});
    }
    // Goes through the state's own queueing, so the item starts with no tries, unlike queue_text.
    // With staged false the item names a file that does not exist. The ct of 10 is the length of
    // the word written as ciphertext.
    void queue_upload(const std::string& id, bool staged = true) {
        std::string tmp = ".up-" + id;
        if (staged) std::ofstream(dir_ / tmp) << "ciphertext";
        outbox::PendingUpload up{.tmp = tmp,
                                 .key = "k",
                                 .digest = "d",
                                 .ct = 10,
                                 .name = "cat.png",
                                 .mime = "image/png",
                                 .size = 4};
        auto inner = client_->lock();
        // A failed assertion here leaves only this helper, and the calling test carries on.
        ASSERT_TRUE(inner->queue_upload(id, id_, std::nullopt, up).ok());
    }
    // Whether the outbox task ends within 30 s.
    bool task_ends() { return client_->outbox_idle_within(30000); }
    std::vector<std::string> ids() {
        std::vector<std::string> v;
        for (const auto& i : client_->outbox_list()) v.push_back(i.id);
        return v;
    }
    const outbox::Progress none_ = [](std::uint64_t, std::uint64_t) {};

    std::unique_ptr<Client> client_;
    std::shared_ptr<WatchedOps> ops_;
    Peer b_;
    std::string id_;
    fs::path dir_;
    // Atomic because an upload may run on another thread than the one that reads the count.
    std::atomic<int> uploads_{0};
    fs::path uploaded_path_;
    std::string blob_id_ = kBlob;
    std::optional<Error> upload_error_;
    std::function<void()> upload_hook_;
};

// A retry has three kinds of result: true when the message went, false when it failed but stays
// queued for later, and an error when the id is unknown or the failure is final.
TEST_F(Outbox, RetryOutcomes) {
    queue_text("00000000000000a1", outbox::now() + 3600);  // not due: retry sends it anyway
    auto sent = client_->outbox_retry("00000000000000a1");
    ASSERT_TRUE(sent.ok()) << fmt::format("{}", sent.error());
    EXPECT_TRUE(*sent);
    EXPECT_TRUE(ids().empty());
    EXPECT_EQ(client_->lock()->messages.at(id_).back().id, "00000000000000a1");

    queue_text("00000000000000a2");
    // A message may travel by either route, so both close the connection once.
    server_->set_fault(std::string(kSealed), {.close = true, .times = 1});
    server_->set_fault(std::string(kSend), {.close = true, .times = 1});
    auto later = client_->outbox_retry("00000000000000a2");
    ASSERT_TRUE(later.ok());
    EXPECT_FALSE(*later);
    // One try came with queue_text and this failure adds the second.
    EXPECT_EQ(client_->outbox_list().at(0).tries, 2u);

    EXPECT_EQ(client_->outbox_retry("nope").error().to_string(), "not found");

    server_->set_fault(std::string(kSend), {.status = 403, .body = R"({"error":"no"})", .times = 1});
    EXPECT_EQ(client_->outbox_retry("00000000000000a2").error().to_string(), "server error 403: no");
    // Kept with its text as not sent, and never tried again.
    auto kept = client_->outbox_list();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(outbox::not_sent(client_->lock()->rich.outbox.at(0)));
    EXPECT_EQ(kept[0].error, "server error 403: no");
    EXPECT_EQ(kept[0].text, "text 00000000000000a2");
    server_->clear_requests();
    // An item marked as not sent answers with its stored error. The log was cleared just before,
    // so the two empty checks prove that no send went out.
    EXPECT_EQ(client_->outbox_retry("00000000000000a2").error().to_string(), "server error 403: no");
    EXPECT_TRUE(log_of(kSend).empty());
    EXPECT_TRUE(log_of(kSealed).empty());
    ASSERT_TRUE(client_->outbox_discard("00000000000000a2").ok());
    EXPECT_TRUE(ids().empty());
}

TEST_F(Outbox, AResendKeepsTheFirstAttemptsIdAndTime) {
    // The first attempt may have reached the home before the answer was lost: the resend must be the
    // same message, which its receivers then take for the one they have.
    server_->set_fault(std::string(kSealed), {.close = true, .times = 1});
    server_->set_fault(std::string(kSend), {.close = true, .times = 1});
    auto first = client_->send_message(id_, "once", std::nullopt);
    ASSERT_FALSE(first.ok());
    // The caller gets an error even though the message is kept. Its kind, Queued, tells this apart
    // from a final failure.
    EXPECT_TRUE(first.error().is<Error::Queued>()) << first.error().to_string();
    auto queued = client_->outbox_list();
    ASSERT_EQ(queued.size(), 1u);
    auto sent = client_->outbox_retry(queued[0].id);
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    EXPECT_TRUE(*sent);
    // Copied while the state is locked, as the lock ends with this statement.
    const Message m = client_->lock()->messages.at(id_).back();
    EXPECT_EQ(m.id, queued[0].id);
    EXPECT_EQ(m.ts, queued[0].created);
    EXPECT_EQ(m.body, "once");
}

TEST_F(Outbox, APermanentFailureRaisesAnAlert) {
    queue_text("00000000000000b1");
    // Archiving makes the attempt fail for good by the client's own rule, without any fault set on
    // the home.
    client_->lock()->conversations.at(id_).archived = true;
    std::string out =
        captured_log([&] { EXPECT_FALSE(client_->outbox_send("00000000000000b1", none_).ok()); });
    EXPECT_NE(out.find("outbox: message not sent: this conversation is archived"), std::string::npos) << out;
    {
        // The block lets go of the state before outbox_list is called below.
        auto inner = client_->lock();
        ASSERT_EQ(inner->pending_events.size(), 1u);
        auto* alert = std::get_if<UiEvent::Alert>(&inner->pending_events[0].value);
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->conversation, id_);
        EXPECT_NE(alert->detail.find("text 00000000000000b1"), std::string::npos) << alert->detail;
    }
    // Kept, with its text, as not sent.
    auto kept = client_->outbox_list();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].text, "text 00000000000000b1");
    EXPECT_TRUE(outbox::not_sent(client_->lock()->rich.outbox.at(0)));
}

TEST_F(Outbox, DiscardSavesAlwaysAndDeletesTheStagedFile) {
    // Emptied so that the count below is the number of saves made by the discard alone.
    ops_->saved_at.clear();
    // An unknown id is no error, and the state is still saved once.
    EXPECT_TRUE(client_->outbox_discard("nope").ok());
    EXPECT_EQ(ops_->saved_at.size(), 1u);
    queue_upload("u1");
    ASSERT_TRUE(fs::exists(dir_ / ".up-u1"));
    EXPECT_TRUE(client_->outbox_discard("u1").ok());
    EXPECT_FALSE(fs::exists(dir_ / ".up-u1"));
    EXPECT_TRUE(ids().empty());
}

TEST_F(Outbox, AnUploadIsUploadedSavedRenamedAndComposed) {
    queue_upload("00000000000000c1");
    std::size_t saves_before = ops_->saved_at.size();
    upload_hook_ = [] {};
    auto m = client_->outbox_send("00000000000000c1", none_);
    ASSERT_TRUE(m.ok()) << fmt::format("{}", m.error());
    EXPECT_EQ(uploads_, 1);
    EXPECT_EQ(uploaded_path_, dir_ / ".up-00000000000000c1");
    EXPECT_EQ(m->id, "00000000000000c1");
    ASSERT_TRUE(m->att);
    EXPECT_EQ(m->att->id, kBlob);
    EXPECT_EQ(m->att->expires, 1234u);
    EXPECT_TRUE(m->att->downloaded);
    EXPECT_TRUE(m->att->owner);
    EXPECT_EQ(m->body, "[photo]");
    // The staged file was renamed to the blob's id and is now the sender's own copy, which is why
    // the attachment counts as downloaded.
    EXPECT_TRUE(fs::exists(dir_ / kBlob));
    EXPECT_FALSE(fs::exists(dir_ / ".up-00000000000000c1"));
    // The blob was saved before compose saved the message (and the outcome was saved last).
    EXPECT_GE(ops_->saved_at.size(), saves_before + 3);
    EXPECT_TRUE(ids().empty());
}

TEST_F(Outbox, TheBlobIsKeptWhenComposeFailsSoItIsNotUploadedAgain) {
    queue_upload("00000000000000c2");
    server_->set_fault(std::string(kSealed), {.close = true, .times = 1});
    server_->set_fault(std::string(kSend), {.close = true, .times = 1});
    auto r = client_->outbox_send("00000000000000c2", none_);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().to_string().starts_with("queued: network: ")) << r.error().to_string();
    {
        auto inner = client_->lock();
        ASSERT_EQ(inner->rich.outbox.size(), 1u);
        // The blob id and its expiry now sit on the queued item. The next attempt finds them there
        // and skips the upload.
        EXPECT_EQ(inner->rich.outbox[0].upload->blob, (std::pair{kBlob, std::uint64_t{1234}}));
    }
    // The rename is already done, so the second attempt starts without a staged file and must
    // manage from the stored blob.
    EXPECT_TRUE(fs::exists(dir_ / kBlob));
    auto m = client_->outbox_send("00000000000000c2", none_);
    ASSERT_TRUE(m.ok()) << fmt::format("{}", m.error());
    EXPECT_EQ(uploads_, 1);
    EXPECT_EQ(m->att->id, kBlob);
}

TEST_F(Outbox, UploadEdgeCases) {
    // No staged file and no blob: gone for good.
    queue_upload("00000000000000d1", false);
    // With neither ciphertext nor blob there is nothing left to send, so the item is dropped
    // instead of being kept as not sent like a refused text.
    EXPECT_EQ(client_->outbox_send("00000000000000d1", none_).error().to_string(),
              "the encrypted file for this upload is gone");
    EXPECT_TRUE(ids().empty());
    EXPECT_EQ(uploads_, 0);

    // A blob already uploaded: no second upload, a missing file is fine.
    queue_upload("00000000000000d2", false);
    // Sets by hand what a finished upload leaves on the item.
    client_->lock()->rich.outbox[0].upload->blob = std::pair{kBlob, std::uint64_t{9}};
    auto m = client_->outbox_send("00000000000000d2", none_);
    ASSERT_TRUE(m.ok()) << fmt::format("{}", m.error());
    EXPECT_EQ(uploads_, 0);
    EXPECT_EQ(m->att->id, kBlob);

    // A blob id that is no file name: a protocol error, the item and its staged file removed.
    for (std::string bad : {std::string("../../etc/passwd"), std::string(63, 'a'), std::string(64, 'g')}) {
        // The first id holds path separators, the second is one character short, and the third has
        // the right length but 'g' is no hex digit. The id becomes a file name in the attachment
        // directory, so it has to be checked before the rename. The item id can be used again each
        // round because the failed attempt removed the item.
        blob_id_ = bad;
        queue_upload("00000000000000d3");
        auto r = client_->outbox_send("00000000000000d3", none_);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_TRUE(r.error().to_string().starts_with("protocol: ")) << r.error().to_string();
        EXPECT_FALSE(fs::exists(dir_ / ".up-00000000000000d3")) << bad;
        EXPECT_TRUE(ids().empty()) << bad;
    }
}

TEST_F(Outbox, AFailedRenameIsAStorageError) {
    queue_upload("00000000000000e1");
    fs::create_directories(dir_ / kBlob / "occupied");  // a non-empty directory cannot be replaced
    // The upload succeeds and the rename fails. The error comes back without the "queued: "
    // prefix, as a storage error is not one that waiting mends.
    auto r = client_->outbox_send("00000000000000e1", none_);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().to_string().starts_with("storage: ")) << r.error().to_string();
}

TEST_F(Outbox, TransientUploadFailureKeepsTheItem) {
    queue_upload("00000000000000e2");
    upload_error_ = Error::Server{503, "later"};
    auto r = client_->outbox_send("00000000000000e2", none_);
    // The cause is wrapped, so the caller sees both that the item is kept and why the attempt
    // failed.
    EXPECT_EQ(r.error().to_string(), "queued: server error 503: later");
    auto list = client_->outbox_list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].tries, 1u);
    // No blob exists yet, so the next attempt needs this file to upload from.
    EXPECT_TRUE(fs::exists(dir_ / ".up-00000000000000e2"));
}

TEST_F(Outbox, TheTaskStopsAtTheFirstPassingFailure) {
    queue_text("00000000000000f1");
    queue_text("00000000000000f2");
    server_->set_fault(std::string(kSealed), {.close = true, .times = 1});
    server_->set_fault(std::string(kSend), {.close = true, .times = 1});
    // Set by hand because outbox_run is called directly here. The run clears the flag when it
    // ends.
    client_->outbox_running() = true;
    client_->outbox_run();
    EXPECT_FALSE(client_->outbox_running());
    auto list = client_->outbox_list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].tries, 2u);
    // Still the one try from queue_text: after the first item failed, the second was not attempted
    // in this run.
    EXPECT_EQ(list[1].tries, 1u);
}

TEST_F(Outbox, TheTaskGoesOnAfterAPermanentFailure) {
    queue_text("00000000000000f3");
    queue_text("00000000000000f4");
    server_->set_fault(std::string(kSend), {.status = 403, .body = "{}", .times = 1});
    client_->outbox_running() = true;
    client_->outbox_run();
    EXPECT_FALSE(client_->outbox_running());
    // The refused text stays listed but does not hold back the later text of the same
    // conversation.
    EXPECT_EQ(ids(), std::vector<std::string>{"00000000000000f3"});
    const auto& sent = client_->lock()->messages.at(id_);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, "00000000000000f4");
}

// One chain per conversation: a text waits behind an earlier one that is not due, then both go in the
// order written, each at its written place (stamp and arrival).
TEST_F(Outbox, TextsOfAConversationGoInTheOrderWritten) {
    queue_text("00000000000000e1", outbox::now() + 3600);
    queue_text("00000000000000e2");
    client_->outbox_running() = true;
    client_->outbox_run();
    // The second text was due, yet it stayed, because sending it would have overtaken the first.
    EXPECT_EQ(ids(), (std::vector<std::string>{"00000000000000e1", "00000000000000e2"}));
    // Makes the first text due without waiting an hour.
    client_->lock()->rich.outbox[0].next_try = 0;
    client_->outbox_running() = true;
    client_->outbox_run();
    EXPECT_TRUE(ids().empty());
    const auto& sent = client_->lock()->messages.at(id_);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].id, "00000000000000e1");
    EXPECT_EQ(sent[1].id, "00000000000000e2");
    for (const auto& m : sent) EXPECT_EQ(m.arrival, m.ts);
}

TEST_F(Outbox, TheKickStartsOneTaskForADueItem) {
    queue_text("00000000000000f5", outbox::now() + 3600);
    client_->outbox_kick();
    EXPECT_FALSE(client_->outbox_running());
    // The flag alone keeps a second task from starting, so the item is still there after the kick
    // although it is now due.
    client_->outbox_running() = true;  // a task runs already
    client_->lock()->rich.outbox[0].next_try = 0;
    client_->outbox_kick();
    EXPECT_EQ(ids().size(), 1u);
    // No task really ran, so nothing else would clear the flag.
    client_->outbox_running() = false;
    client_->outbox_kick();
    // The kicked task works in the background, so the test must wait before it looks at the
    // outbox.
    EXPECT_TRUE(task_ends());
    EXPECT_TRUE(ids().empty());
}

TEST_F(Outbox, ASendTheHomeTookTakesTheWaitingItemsAlong) {
    // Retry now, then a new text: each sends what waits for its back-off, but not what was refused.
    const std::vector<std::function<bool(const std::string&)>> triggers = {
        [&](const std::string& first) { return client_->outbox_retry(first).value_or(false); },
        [&](const std::string&) { return client_->send_message(id_, "new", std::nullopt).ok(); },
    };
    for (std::size_t t = 0; t < triggers.size(); ++t) {
        SCOPED_TRACE(t);
        // Each round has its own id prefix, so a message stored by the first round cannot satisfy
        // the checks of the second.
        const std::string p = t == 0 ? "0000000000000h" : "0000000000000k";
        client_->lock()->rich.outbox.clear();
        // Both items are an hour from being due, so only the trigger can explain that they went.
        queue_text(p + "0", outbox::now() + 3600);
        queue_text(p + "1", outbox::now() + 3600);
        // A refused item is marked by a special value in next_try, not by a separate field.
        queue_text(p + "2", outbox::kNotSent);
        ASSERT_TRUE(triggers[t](p + "0"));
        ASSERT_TRUE(task_ends());
        EXPECT_EQ(ids(), std::vector<std::string>{p + "2"});
        for (const std::string& sent : {p + "0", p + "1"})
            EXPECT_NE(client_->lock()->find_message(id_, sent), nullptr) << sent;
    }
}

TEST_F(Outbox, AnItemBeingAttemptedIsNotAttemptedAgain) {
    queue_upload("00000000000000g1");
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
    // Holds the first attempt inside its upload. Waiting on the condition variable releases the
    // mutex, so the test's thread can take it to set release.
    upload_hook_ = [&] {
        std::unique_lock l(mu);
        entered = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
    };
    std::thread first([&] { EXPECT_TRUE(client_->outbox_send("00000000000000g1", none_).ok()); });
    {
        std::unique_lock l(mu);
        // Without this wait the retry below could come before the first attempt and become the one
        // that sends.
        cv.wait(l, [&] { return entered; });
    }
    auto again = client_->outbox_retry("00000000000000g1");
    ASSERT_TRUE(again.ok());
    // False, not an error: the item is simply left to the attempt that already has it.
    EXPECT_FALSE(*again);
    client_->outbox_running() = true;
    client_->outbox_run();  // the task skips it too
    {
        std::lock_guard l(mu);
        release = true;
    }
    cv.notify_all();
    first.join();
    EXPECT_EQ(uploads_, 1);
    EXPECT_EQ(client_->lock()->messages.at(id_).size(), 1u);
}

// A text costs one sync, made before its ciphertext goes to the home; the save after the home's answer
// waits for the next one. A crash before that save reaches the disk leaves the text queued under its
// id and time, and sent again the receiver keeps the one copy.
TEST_F(Outbox, ATextIsSyncedOnceBeforeItGoesAndACrashAfterItLosesNothing) {
    const fs::path dir = client_->lock()->vault.path().parent_path();
    const fs::path journal = dir / vault::kJournalName;
    ASSERT_TRUE(client_->lock()->save());
    auto synced = std::make_shared<std::atomic<std::uintmax_t>>(0);
    // Called at each finished save, so synced holds the journal's length at the latest sync. It is
    // shared because the file calls may outlive this test's locals, and the error code keeps a
    // missing file from throwing.
    ops_->requests_so_far = [this, synced, journal] {
        std::error_code ec;
        *synced = fs::file_size(journal, ec);
        return server_->requests().size();
    };
    ops_->saved_at.clear();
    auto sent = client_->send_text(id_, "hello");
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    ASSERT_EQ(ops_->saved_at.size(), 1u);
    const auto requests = server_->requests();
    // Becomes the position of the first send in the log. A sync noted after 2 requests, with the
    // send at position 2, gives 2 <= 2: the two earlier requests came first, then the sync, then
    // the send. A sync after the send would have noted at least 3.
    std::size_t delivered = requests.size();
    for (std::size_t i = 0; i < requests.size(); ++i)
        if (requests[i].route == kSealed || requests[i].route == kSend) delivered = std::min(delivered, i);
    EXPECT_LE(ops_->saved_at[0], delivered);
    // The save after the home's answer is written but not yet synced, which is why the journal has
    // grown past the noted length.
    ASSERT_TRUE(client_->lock()->saving.unsynced);
    ASSERT_GT(fs::file_size(journal), synced->load());

    // What the disk holds after a crash: the files as last synced.
    TempDir crashed;
    fs::copy_file(dir / vault::kFileName, crashed.path / vault::kFileName);
    fs::copy_file(journal, crashed.path / vault::kJournalName);
    // Cuts off what was written after the last sync, so the copy still has the text in its outbox
    // and knows nothing of the home's answer.
    fs::resize_file(crashed.path / vault::kJournalName, synced->load());
    outbox::OutboxItem left;
    {
        auto reopened = Client::open(crashed.path, kVaultKey);
        ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
        auto inner = reopened->lock();
        ASSERT_EQ(inner->rich.outbox.size(), 1u);
        left = inner->rich.outbox[0];
    }
    EXPECT_EQ(left.id, sent->id);
    EXPECT_EQ(left.text, "hello");
    EXPECT_EQ(left.created, sent->ts);
    EXPECT_FALSE(outbox::not_sent(left));
    // Nothing of it stays in the live client's outbox.
    EXPECT_TRUE(ids().empty());

    // Plays the resend after the crash with the live client, which has already delivered a message
    // under this id.
    client_->lock()->rich.outbox.push_back(left);
    auto again = client_->outbox_retry(left.id);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(client_->lock()->messages.at(id_).size(), 1u);
    // Bob's client is made only now, so a single sync brings him both deliveries, and he must end
    // with one message.
    Client b = Client::assemble(std::move(*b_.inner), base_).value();
    auto got = b.sync(0);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    const auto& list = b.lock()->messages.at(id_);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, sent->id);
    EXPECT_EQ(list[0].body, "hello");
    // Later saves, in tear-down or a background job, no longer measure the journal.
    ops_->requests_so_far = {};
}

}  // namespace
}  // namespace wexa_client::testing
