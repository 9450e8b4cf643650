// The file commands end to end against the test home: staged bytes sent to two conversations with
// `keep`, fetched and read by the receiver, with progress events and no key reaching the page.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <future>

#include "app/src/client_commands.hpp"
#include "app/src/messaging/rich.hpp"
#include "app/tests/app_fixture.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/tests/home_clients.hpp"

namespace wexa_app_lib {
namespace {

// Two signed-in accounts, each with its own state and dispatcher, that share one recording
// application and one stage. Events of both sides therefore land in a single list, and the tests
// tell them apart by tag and direction.
struct AttachmentCommands : wexa_client::testing::HomeClients {
    std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>();
    rich::Stage stage;
    AppState alice, bob;
    commands::Dispatcher a{wexa_base::rt::jobs()}, b{wexa_base::rt::jobs()};

    // The slots give up their clients before the base class takes the home down.
    void TearDown() override {
        alice.slot.reset();
        bob.slot.reset();
        HomeClients::TearDown();
    }
    // Makes the asynchronous dispatch blocking: the callback fulfils the promise and get() waits
    // for it with no time limit. The callback holds the promise by reference, so this function
    // must not return before the reply.
    static commands::Reply call(commands::Dispatcher& d, std::string name, std::string args) {
        std::promise<commands::Reply> p;
        EXPECT_TRUE(d.dispatch({std::move(name), std::move(args), {}, {}},
                               [&p](commands::Reply r) { p.set_value(std::move(r)); }));
        return p.get_future().get();
    }
    // Stops at the first empty round and gives up quietly after six. A failed assertion leaves
    // just this helper, and the calling test runs on.
    static void drain(const wexa_client::Client& c) {
        for (int i = 0; i < 6; ++i) {
            auto r = c.sync(0);
            ASSERT_TRUE(r.ok()) << r.error().to_string();
            if (r->empty()) return;
        }
    }
};

TEST_F(AttachmentCommands, StagedBytesGoToTwoConversationsAndAreReadBack) {
    auto c = sign_in({"alice", "bob"});
    alice.slot = c[0];
    bob.slot = c[1];
    rich::attach_commands(a, alice, app, stage);
    rich::attach_commands(b, bob, app, stage);
    std::string convs[2];
    for (auto& conv : convs) {
        auto started = c[0].start_conversation({"bob@wexa.test"}, "");
        ASSERT_TRUE(started.ok());
        conv = *started;
    }
    drain(c[1]);

    const std::string text = "minutes of the meeting";
    auto staged = call(
        a, "attachment_stage_bytes",
        R"({"name":"minutes.txt","mime":"","data":")" + wexa_base::b64(wexa_base::to_bytes(text)) + R"("})");
    ASSERT_TRUE(staged.ok) << staged.text;
    const std::string token = wexa_base::json::parse(staged.text)->find("token")->as_string();
    // The keep flag decides whether the token survives the send. The first send keeps it for the
    // second conversation, the second uses it up, and a third attempt is refused.
    auto send = [&](const std::string& conv, bool keep) {
        return call(a, "attachment_send",
                    R"({"conversation":")" + conv + R"(","token":")" + token +
                        R"(","tag":"up-share","keep":)" + (keep ? "true" : "false") + "}");
    };
    auto first = send(convs[0], true);
    ASSERT_TRUE(first.ok) << first.text;
    // The reply still has the key field, but empty, so the page never sees the file's key.
    EXPECT_NE(first.text.find(R"("key":"")"), std::string::npos) << first.text;
    EXPECT_NE(first.text.find(R"("body":"[file: minutes.txt]")"), std::string::npos) << first.text;
    auto second = send(convs[1], false);
    ASSERT_TRUE(second.ok) << second.text;
    EXPECT_EQ(send(convs[1], false).text, "that file is no longer ready; attach it again");
    bool up = false;
    // Compares the start of the JSON text, so it depends on tag and dir being written first and in
    // this order.
    for (const auto& p : app->payloads(rich::kTransferEvent))
        up = up || p.starts_with(R"({"tag":"up-share","dir":"up")");
    EXPECT_TRUE(up);

    drain(c[1]);
    const std::string id = wexa_base::json::parse(second.text)->find("id")->as_string();
    // Left without its closing brace so that each call can append its own fields.
    const std::string where = R"({"conversation":")" + convs[1] + R"(","id":")" + id + R"(")";
    // Reading does not download by itself; before the fetch it is an error.
    EXPECT_EQ(call(b, "attachment_read", where + R"(,"offset":0,"len":100})").text,
              "this attachment has not been downloaded");
    auto fetched = call(b, "attachment_fetch", where + "}");
    ASSERT_TRUE(fetched.ok) << fetched.text;
    // The length asked for is far beyond the 22 bytes of the text, and the answer holds just
    // those.
    auto read = call(b, "attachment_read", where + R"(,"offset":0,"len":10000000})");
    ASSERT_TRUE(read.ok) << read.text;
    EXPECT_EQ(wexa_base::as_text(read.bytes), text);
    bool down = false;
    for (const auto& p : app->payloads(rich::kTransferEvent))
        down = down || p.starts_with(R"({"tag":"dl-)" + id);
    EXPECT_TRUE(down);

    auto fwd = call(a, "forward",
                    R"({"conversation":")" + convs[0] + R"(","id":")" +
                        wexa_base::json::parse(first.text)->find("id")->as_string() + R"(","targets":[")" +
                        convs[1] + R"("]})");
    ASSERT_TRUE(fwd.ok) << fwd.text;
    // One target was named, and the reply is the bare number 1.
    EXPECT_EQ(fwd.text, "1");
}

// A file sent again, and a file saved in WEXA before it was downloaded, fill the message's bar: the
// download's progress, then the new upload's, each up to its total.
TEST_F(AttachmentCommands, ForwardAndSaveInWexaOfA20MiBFileReportProgress) {
    auto c = sign_in({"alice", "bob"});
    alice.slot = c[0];
    bob.slot = c[1];
    rich::attach_commands(a, alice, app, stage);
    rich::attach_commands(b, bob, app, stage);
    // Serves message_save, which is called here and not on b; both dispatchers work on the same
    // state of bob.
    commands::Dispatcher bob_more{wexa_base::rt::jobs()};
    attach_client_commands(bob_more, bob, app);
    std::string convs[2];
    for (auto& conv : convs) {
        auto started = c[0].start_conversation({"bob@wexa.test"}, "");
        ASSERT_TRUE(started.ok());
        conv = *started;
    }
    // A timer in the target: the blob cannot be re-used, so the file is sent again.
    ASSERT_TRUE(c[0].set_disappearing(convs[0], 3600).ok());

    testing::TempDir tmp;
    // The scope closes the stream, so all 20 MiB are written out before the file is opened for
    // reading.
    const std::filesystem::path file = tmp.path / "big.bin";
    {
        std::ofstream out(file, std::ios::binary);
        const std::string mib(1 << 20, 'w');
        for (int i = 0; i < 20; ++i) out << mib;
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto staged = rich::stage_file(stage, fd, "big.bin", "", 20u << 20);
    ASSERT_TRUE(staged.ok()) << staged.error();
    std::string ids[2];
    for (int i = 0; i < 2; ++i) {
        auto sent = call(a, "attachment_send",
                         R"({"conversation":")" + convs[i] + R"(","token":")" + staged->token +
                             R"(","tag":"up","keep":true})");
        // Both sends keep the token, since the second needs the file the first one used. Each id
        // is stored at the index of its conversation.
        ASSERT_TRUE(sent.ok) << sent.text;
        ids[i] = wexa_base::json::parse(sent.text)->find("id")->as_string();
    }
    drain(c[1]);

    // Whether a bar got events of that direction and the last one reached its total.
    auto filled = [&](const std::string& tag, const std::string& dir) {
        std::optional<rich::Transfer> last;
        for (const auto& p : app->payloads(rich::kTransferEvent)) {
            auto t = wexa_base::json::read<rich::Transfer>(p);
            if (t && t->tag == tag && t->dir == dir) last = *t;
        }
        return last && last->total > (20u << 20) && last->done == last->total;
    };
    // Bob has not fetched this message, so saving it has to download the file first, which is what
    // fills the bar.
    auto saved =
        call(bob_more, "message_save", R"({"conversation":")" + convs[0] + R"(","id":")" + ids[0] + "\"}");
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_TRUE(filled("dl-" + ids[0], "down"));

    // The second message has not been fetched either. Forwarding it into the conversation with the
    // timer therefore takes a download followed by a fresh upload.
    auto fwd = call(b, "forward",
                    R"({"conversation":")" + convs[1] + R"(","id":")" + ids[1] + R"(","targets":[")" +
                        convs[0] + R"("]})");
    ASSERT_TRUE(fwd.ok) << fwd.text;
    EXPECT_TRUE(filled("dl-" + ids[1], "down"));
    // The upload reports under the message's own "dl-" tag with direction "up", so both phases
    // drive one bar. Alice's sends used the tag "up" and cannot satisfy this check.
    EXPECT_TRUE(filled("dl-" + ids[1], "up"));
}

}  // namespace
}  // namespace wexa_app_lib
