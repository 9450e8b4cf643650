/*
 * Runs the page's commands from end to end: clients are signed in to a test home, one of them is
 * put in state.slot, and call() sends a command name with JSON arguments and returns the reply.
 * The commands act for the client in the slot, while the tests drive the other clients directly to
 * play the far side. Replies are compared as text, because that text is what the page receives.
 * The slot is filled and the commands are attached before the first call. Where a test needs the
 * application's cache, its emitted events or its opened links, it attaches a RecordingApp too.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>

#include "app/src/client_commands.hpp"
#include "app/src/messaging/rich.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/commands_home.hpp"
#include "app/tests/fake_desktop.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/calls/book.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/tests/home_clients.hpp"
#include "wexa-client/tests/save_watch.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_app_lib {
namespace {

struct ClientCommandsHome : testing::CommandsHome {
    // Alice signed in as the application's client, the commands attached with an application whose
    // cache lies under the test's root.
    std::shared_ptr<testing::RecordingApp> alice_with_cache() {
        auto c = sign_in({"alice"});
        // The ASSERT macros return without a value and cannot be used in a function that returns
        // one, so a failed sign-in leaves the slot empty and the callers assert on state.slot.
        EXPECT_EQ(c.size(), 1u);
        if (!c.empty()) state.slot = c[0];
        auto app = std::make_shared<testing::RecordingApp>();
        app->cache = root() / "cache";
        attach_client_commands(d, state, app);
        return app;
    }
};

TEST_F(ClientCommandsHome, StartSendAndListThroughTheCommands) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    state.slot = c[0];
    // Drops the test's own handles, Bob's included; Alice's client lives on through the copy in
    // state.slot.
    c.clear();
    attach_client_commands(d, state);

    auto started = call("start_conversation", R"({"accounts":["bob@wexa.test"],"title":"Plans"})");
    ASSERT_TRUE(started.ok) << started.text;
    // The reply is a bare JSON string holding the conversation id, not an object.
    auto id = wexa_base::json::parse(started.text);
    ASSERT_TRUE(id.ok() && id->is_string()) << started.text;
    const std::string conv = id->as_string();

    wexa_base::json::Writer w;
    w.begin_object();
    w.key("conversation");
    w.string(conv);
    w.key("text");
    w.string("hello bob");
    w.end_object();
    auto sent = call("send_message", w.take());
    ASSERT_TRUE(sent.ok) << sent.text;
    EXPECT_NE(sent.text.find("hello bob"), std::string::npos) << sent.text;

    // The id is pasted between quotes without escaping, which works as long as ids hold no quote
    // or backslash.
    auto listed = call("messages", R"({"conversation":")" + conv + R"("})");
    ASSERT_TRUE(listed.ok) << listed.text;
    auto msgs = wexa_base::json::parse(listed.text);
    ASSERT_TRUE(msgs.ok() && msgs->is_array()) << listed.text;
    EXPECT_NE(listed.text.find("hello bob"), std::string::npos) << listed.text;

    auto convs = call("conversations", "{}");
    ASSERT_TRUE(convs.ok) << convs.text;
    EXPECT_NE(convs.text.find(conv), std::string::npos) << convs.text;
    EXPECT_NE(convs.text.find("Plans"), std::string::npos) << convs.text;

    // An unknown conversation is the client's error, passed on as its text.
    auto bad = call("send_message", R"({"conversation":"nope","text":"hi"})");
    EXPECT_FALSE(bad.ok);
    // Any text but this one shows that the command got past the sign-in check and reached the
    // client.
    EXPECT_NE(bad.text, "not signed in");
}

TEST_F(ClientCommandsHome, LinkThroughTheCommands) {
    // Naming Alice twice gives two devices of one account: c[0] offers the link through the
    // commands and c[1] accepts it directly.
    auto c = sign_in({"alice", "alice"});
    ASSERT_EQ(c.size(), 2u);
    state.slot = c[0];
    attach_client_commands(d, state);

    // With no offer made yet, polling answers null and finishing answers that the link expired;
    // neither is an error.
    EXPECT_EQ(call("link_poll", "{}").text, "null");
    EXPECT_EQ(call("link_finish", "{}").text, R"({"state":"expired"})");
    auto offered = call("link_offer", "{}");
    ASSERT_TRUE(offered.ok) << offered.text;
    auto offer = wexa_base::json::read<wexa_client::link::LinkOffer>(offered.text);
    ASSERT_TRUE(offer.ok()) << offered.text;
    // The accepting device gets the code from the offer's QR text. The poll below must show the
    // same code next to that device's id, so that a person can compare the two.
    auto code = c[1].lock()->link_accept(offer->qr);
    ASSERT_TRUE(code.ok()) << code.error().to_string();
    auto polled = call("link_poll", "{}");
    EXPECT_EQ(polled.text, wexa_base::json::write(wexa_client::link::LinkRequest{c[1].device_id(), *code}));

    // Written as JSON already, quotes and all, so it can be pasted into the arguments as a value.
    const std::string device = wexa_base::json::write(c[1].device_id());
    auto wrong = call("link_confirm", R"({"device":)" + device + R"(,"code":"x"})");
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.text, "security: the codes do not match; nothing was linked");
    // A refused code must not start the period of fast polling. It does not use up the request
    // either: the right code is accepted right after.
    EXPECT_EQ(state.fast_until.load(), 0u);
    auto confirmed = call("link_confirm", R"({"device":)" + device + R"(,"code":")" + *code + R"("})");
    ASSERT_TRUE(confirmed.ok) << confirmed.text;
    // The clock is read again after the command has returned, so the period must be longer than
    // 120 by at least the time that passed in between.
    EXPECT_GE(state.fast_until.load(), wexa_proto::now() + 120);
    EXPECT_EQ(call("link_cancel", "{}").text, "null");
    // Cancelling after the confirmation does not take back the job that the confirmation queued on
    // the client.
    EXPECT_EQ(c[0].lock()->link.jobs.size(), 1u);
}

TEST_F(ClientCommandsHome, BackupThroughTheCommands) {
    auto app = alice_with_cache();
    ASSERT_TRUE(state.slot);
    // No desktop portal answers here, whatever the machine runs.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/wexa-test-bus", 1);

    auto status = call("backup_status", "{}");
    EXPECT_EQ(status.text, R"({"enabled":false,"phrase_on_device":false,"last_backup":null,"bytes":0})");
    // While backup is off the commands answer with plain reasons. For the e-mail the missing
    // phrase is reported before the bad address is looked at.
    EXPECT_EQ(call("backup_now", "{}").text, "backup is not turned on");
    EXPECT_EQ(call("backup_email", R"({"to":"not an address"})").text,
              "the recovery phrase is not on this device");

    auto on = call("backup_enable", "{}");
    ASSERT_TRUE(on.ok) << on.text;
    // Asking for the phrase gives the very reply that turning backup on gave, so the page can show
    // the words again later.
    EXPECT_EQ(call("backup_phrase", "{}").text, on.text);
    EXPECT_EQ(call("backup_email", R"({"to":"a b@x.test"})").text, "that is not an email address");
    // The words never go into a link for the desktop (a mail program gets it on its command line);
    // without the portal's e-mail hand-over the answer says so and no copy of the words stays behind.
    auto mailed = call("backup_email", R"({"to":"  "})");
    EXPECT_FALSE(mailed.ok);
    EXPECT_EQ(
        mailed.text,
        "this desktop offers no way to hand an e-mail with an attachment to the mail program, so nothing "
        "was sent: copy the words or print the sheet instead");
    EXPECT_TRUE(app->opened.empty());
    std::error_code ec;
    // is_empty answers false when the directory cannot be read, so this also proves that share-out
    // was made and that the sheet was removed from it.
    EXPECT_TRUE(std::filesystem::is_empty(app->cache / "share-out", ec)) << ec.message();
    // A sheet that cannot be written says so, not that the desktop lacks a hand-over.
    const auto cache = app->cache;
    { std::ofstream(root() / "a file") << "x"; }
    app->cache = root() / "a file" / "cache";
    EXPECT_EQ(call("backup_email", R"({"to":""})").text,
              "the recovery sheet could not be written, so nothing was sent: Not a directory");
    app->cache = cache;

    // Forgetting removes only the words from this device; backup itself stays on, as the status
    // below shows.
    EXPECT_EQ(call("backup_forget_phrase", "{}").text, "null");
    EXPECT_EQ(call("backup_phrase", "{}").text, "null");
    EXPECT_NE(call("backup_status", "{}").text.find(R"("enabled":true,"phrase_on_device":false)"),
              std::string::npos);

    // The words come from the reply kept above, since the device can no longer tell them.
    auto words = wexa_base::json::parse(on.text);
    ASSERT_TRUE(words.ok());
    std::string phrase;
    // This leaves a space after the last word, which the restore accepts.
    for (const auto& w : words->find("words")->as_array()) phrase += w.as_string() + " ";
    auto restored = call("backup_restore", R"({"phrase":")" + phrase + R"("})");
    ASSERT_TRUE(restored.ok) << restored.text;
    EXPECT_NE(restored.text.find(R"("rejoin_requested":0)"), std::string::npos) << restored.text;
    // The restore starts a longer period of fast polling than the link does: more than 200 from
    // now.
    EXPECT_GT(state.fast_until.load(), wexa_proto::now() + 200);
}

// The sheet with the words lives only while the portal hands it over: gone once the portal has
// answered, whatever it answered, and the answer's cause reaches the page.
TEST_F(ClientCommandsHome, TheRecoverySheetGoesOnceThePortalHasAnswered) {
    auto app = alice_with_cache();
    ASSERT_TRUE(state.slot);
    testing::FakeDesktop desktop;
    desktop.start(true);
    auto on = call("backup_enable", "{}");
    ASSERT_TRUE(on.ok) << on.text;
    const auto words = nlohmann::json::parse(on.text)["words"];

    // The temporary stream closes at the end of the statement, so the portal's answer is on disk
    // before the command runs. Here 0 makes the hand-over succeed, and 2 further down makes it
    // fail.
    std::ofstream(desktop.choose) << R"({"email":0})";
    auto mailed = call("backup_email", R"({"to":"alice@example.org"})");
    ASSERT_TRUE(mailed.ok) << mailed.text;
    auto got = desktop.calls();
    ASSERT_EQ(got.size(), 1u);
    // The fake desktop keeps the text of the attachment, so the words can still be checked after
    // the sheet itself is gone.
    const std::string sheet = got[0]["attachments"][0];
    EXPECT_NE(sheet.find(words[0].get<std::string>()), std::string::npos);
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(app->cache / "share-out", ec)) << ec.message();

    // Opening the file anew empties it, so this answer replaces the first one.
    std::ofstream(desktop.choose) << R"({"email":2})";
    EXPECT_EQ(call("backup_email", R"({"to":""})").text,
              "the mail program did not take the e-mail, so nothing was sent: the desktop could not open a "
              "mail program");
    EXPECT_TRUE(std::filesystem::is_empty(app->cache / "share-out", ec)) << ec.message();
}

// An answer whose save fails after the accept went out: the command fails with the save error, the
// page gets the call's end at once, the others learn it ended, and this device is in no call: a third
// member's ring rings (not answered busy) and a new call can start.
TEST_F(ClientCommandsHome, AnAcceptWhoseSaveFailsLeavesNoCallBehind) {
    auto c = sign_in({"alice", "bob", "carol"});
    ASSERT_EQ(c.size(), 3u);
    state.slot = c[1];
    auto app = std::make_shared<testing::RecordingApp>();
    attach_client_commands(d, state, app);
    // Syncs until a round brings nothing or fails, six rounds at most, and keeps the last state
    // seen for a call id. A call that rang and then ended within these rounds is reported as
    // ended. Looking up an id that was not seen gives a default CallInfo, not an error.
    auto drain = [](const wexa_client::Client& who) {
        std::map<std::string, wexa_client::calls::CallInfo> seen;
        for (int i = 0; i < 6; ++i) {
            auto r = who.sync(0);
            if (!r.ok() || r->empty()) break;
            for (const auto& e : *r)
                if (const auto* call = std::get_if<wexa_client::UiEvent::Call>(&e.value))
                    seen[call->call.id] = call->call;
        }
        return seen;
    };
    auto with_alice = c[0].start_conversation({"bob@wexa.test"}, "");
    auto with_carol = c[2].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(with_alice.ok() && with_carol.ok());
    // Takes the events of the two new conversations out of the way before the ring.
    drain(c[1]);
    auto ring = c[0].call_start(*with_alice, false);
    ASSERT_TRUE(ring.ok()) << ring.error().to_string();
    const std::string id = ring->call.id;
    ASSERT_EQ(drain(c[1])[id].state, wexa_client::calls::CallState::ringing);

    wexa_client::testing::FailFirstSent failing;
    // Counts the requests the home has received on routes ending in "/send", which shows from
    // outside whether a message has left a client.
    auto sends = [this] {
        std::size_t n = 0;
        for (const auto& r : server().requests()) n += r.route.ends_with("/send");
        return n;
    };
    // The count is taken here, when the lambda is made, so the condition turns true with the first
    // message sent after this point, which is the accept.
    failing.sent = [&sends, from = sends()] { return sends() > from; };
    wexa_client::vault::Vault good = c[1].lock()->vault;
    // The same directory and key as before, but with saves going through the failing double. The
    // good vault is kept as a copy to put back.
    c[1].lock()->vault = wexa_client::vault::Vault(good.path().parent_path(), good.key(), &failing);
    auto answered = call("call_accept", R"({"call":")" + id + R"("})");
    // Put back before the first assertion: an ASSERT that fails returns from the test, and the
    // client would keep a pointer to the local that has gone.
    c[1].lock()->vault = good;
    ASSERT_FALSE(answered.ok);
    // rfind with position 0 looks only at the start, so the error must begin with "storage: ".
    EXPECT_EQ(answered.text.rfind("storage: ", 0), 0u) << answered.text;
    bool shown = false;
    // The end has to be in what the command itself emitted, because Bob's client has not synced
    // since the accept.
    for (const auto& e : app->emitted())
        shown = shown || (e.event == "wexa://events" && e.payload.find(id) != std::string::npos &&
                          e.payload.find(R"("state":"ended")") != std::string::npos);
    EXPECT_TRUE(shown) << "the page shows the call's end";
    // Alice had been sent the accept already, so only a further message can tell her that the call
    // is over.
    EXPECT_EQ(drain(c[0])[id].state, wexa_client::calls::CallState::ended);

    auto other = c[2].call_start(*with_carol, false);
    ASSERT_TRUE(other.ok()) << other.error().to_string();
    EXPECT_EQ(drain(c[1])[other->call.id].state, wexa_client::calls::CallState::ringing);
    auto carol_sees = drain(c[2]);
    // Bob's device would answer a second ring with "busy" if it still believed it was in the first
    // call.
    EXPECT_NE(carol_sees[other->call.id].reason, "busy");
    auto again = call("call_start", R"({"conversation":")" + *with_alice + R"(","video":false})");
    EXPECT_TRUE(again.ok) << again.text;
}

// A home with one GIF of the catalogue, rendered as an MP4 and a GIF.
struct GifCommandsHome : ClientCommandsHome {
    wexa_home::Config home_config() override {
        auto c = ClientCommandsHome::home_config();
        const wexa_home::GifFile gif{"image/gif", wexa_base::to_bytes("GIF89a\x01\x01\x01\x01")};
        const wexa_home::GifFile mp4{"video/mp4", wexa_base::to_bytes("\x01\x01\x01\x18"
                                                                      "ftypmp42....")};
        // The GIF fills the first and the last of the three file places and the MP4 the middle
        // one. The test below expects the preview to be the GIF and the sent file to be the MP4.
        c.gifs = {true, "demo", {{"wave", "Waving hello", 480, 270, gif, mp4, gif}}};
        return c;
    }
};

TEST_F(GifCommandsHome, GifsAndSearchThroughTheCommands) {
    auto c = sign_in({"alice", "bob"});
    ASSERT_EQ(c.size(), 2u);
    state.slot = c[0];
    c.clear();
    auto app = std::make_shared<testing::RecordingApp>();
    attach_client_commands(d, state, app);
    auto started = call("start_conversation", R"({"accounts":["bob@wexa.test"],"title":""})");
    ASSERT_TRUE(started.ok) << started.text;
    const std::string conv = wexa_base::json::parse(started.text)->as_string();

    auto service = call("gif_service", "{}");
    ASSERT_TRUE(service.ok) << service.text;
    EXPECT_EQ(service.text, R"({"enabled":true,"provider":"demo"})");
    // A blank query is no error: it still brings the one GIF of the catalogue.
    auto page = call("gif_search", R"({"q":" ","pos":null})");
    ASSERT_TRUE(page.ok) << page.text;
    auto parsed = wexa_base::json::parse(page.text);
    ASSERT_TRUE(parsed.ok()) << page.text;
    // A reference into parsed, which therefore has to live as long as results is used, down to the
    // item written for gif_send.
    const auto& results = parsed->find("results")->as_array();
    ASSERT_EQ(results.size(), 1u);
    const std::string preview = results[0].find("preview")->as_string();
    auto media = call("gif_media", R"({"path":")" + preview + R"("})");
    ASSERT_TRUE(media.ok) << media.text;
    // Media comes back as raw bytes in the reply's bytes field instead of as JSON text.
    EXPECT_TRUE(media.raw);
    EXPECT_EQ(media.bytes, wexa_base::to_bytes("GIF89a\x01\x01\x01\x01"));

    wexa_base::json::Writer w;
    w.begin_object();
    w.key("conversation");
    w.string(conv);
    w.key("item");
    // The search result goes back unchanged as the item to send, the way the page hands it over.
    w.value(results[0]);
    w.key("tag");
    w.string("gif-1");
    w.key("replyTo");
    w.null();
    w.end_object();
    auto sent = call("gif_send", w.take());
    ASSERT_TRUE(sent.ok) << sent.text;
    EXPECT_NE(sent.text.find(R"("name":"gif.mp4")"), std::string::npos) << sent.text;
    EXPECT_NE(sent.text.find(R"("note":"gif")"), std::string::npos) << sent.text;
    EXPECT_NE(sent.text.find(R"("key":"")"), std::string::npos) << sent.text;
    bool up = false;
    // Only the start of the payload is compared: the tag given to gif_send and the direction. What
    // follows in the payload is left open.
    for (const auto& p : app->payloads(rich::kTransferEvent))
        up = up || p.starts_with(R"({"tag":"gif-1","dir":"up")");
    EXPECT_TRUE(up);

    // The file name is searched, the key stays home.
    auto hits = call("search_messages", R"({"query":"GIF.MP4","conversation":null})");
    ASSERT_TRUE(hits.ok) << hits.text;
    EXPECT_NE(hits.text.find(R"({"conversation":")" + conv + R"(","message":{)"), std::string::npos)
        << hits.text;
    EXPECT_NE(hits.text.find(R"("key":"")"), std::string::npos) << hits.text;
    EXPECT_EQ(call("search_messages", R"({"query":"nothing like it"})").text, "[]");
}

}  // namespace
}  // namespace wexa_app_lib
