// Files taken in from the desktop: arguments, takes and the pending payload.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/src/channel/commands.hpp"
#include "app/src/messaging/desktop_in.hpp"
#include "app/src/messaging/share.hpp"
#include "app/tests/app_fixture.hpp"

namespace wexa_app_lib::desktop_in {
namespace {

using testing::TempDir;

TEST(ShareIn, ArgumentsBecomePaths) {
    const std::vector<std::string> argv = {"prog", "-v",    "file:///home/u/a%20b", "file:///home/u/x%zz",
                                           "",     "plain", "file:///p%",           "file:///q%C3%A9%2"};
    EXPECT_EQ(from_args(argv),
              (std::vector<std::string>{"/home/u/a b", "/home/u/x%zz", "", "plain", "/p%", "/q\u00e9%2"}));
    // 0xFF can't occur in UTF-8, so the decoded byte becomes the replacement character, and %41
    // still decodes to "A" after it.
    EXPECT_EQ(pct_decode("%FF%41"), "\uFFFDA");
    // The bytes after this percent sign belong to a two-byte character, not to hex digits, so the
    // text must come back unsplit.
    EXPECT_EQ(pct_decode("%\u00e9"), "%\u00e9");
    EXPECT_TRUE(from_args(std::vector<std::string>{}).empty());
}

TEST(ShareIn, ATakeStagesTenFilesAndWaitsForThePage) {
    TempDir dir;
    auto app = std::make_shared<testing::RecordingApp>();
    rich::Stage stage;
    std::vector<std::string> paths;
    // The folder, the empty file and the empty path go in after f1.txt, so paths holds 15 entries
    // and f2.txt sits at index 5.
    for (int i = 0; i < 12; ++i) {
        auto p = dir.path / ("f" + std::to_string(i) + ".txt");
        std::ofstream(p) << "data " << i;
        paths.push_back(p.string());
        if (i == 1) {
            std::filesystem::create_directory(dir.path / "folder");
            paths.push_back((dir.path / "folder").string());
            std::ofstream(dir.path / "empty.txt").close();
            paths.push_back((dir.path / "empty.txt").string());
            paths.push_back("");
        }
    }
    (void)share::take_pending();
    // Entries that can't be staged don't use up the limit of ten: the take skips three, stages f0
    // to f9, and leaves out f10 and f11.
    EXPECT_EQ(take(app, stage, paths, "drop", std::pair{12.5, 40.0}), 10u);
    // The event carries no items, only "null"; the files themselves are fetched through
    // take_pending.
    EXPECT_EQ(app->payloads(share::kShareEvent), std::vector<std::string>{"null"});
    auto pending = share::take_pending();
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->items.size(), 10u);
    EXPECT_EQ(pending->items[0].name, "f0.txt");
    EXPECT_EQ(pending->items[0].mime, "text/plain");
    EXPECT_EQ(pending->items[9].name, "f9.txt");
    const std::string json = share::to_json(*pending);
    EXPECT_TRUE(json.starts_with(R"({"text":"","items":[{"token":")")) << json;
    EXPECT_TRUE(json.ends_with(R"(],"source":"drop","at":[12.5,40]})")) << json;
    // Reading the pending payload empties it, so a second read finds nothing.
    EXPECT_FALSE(share::take_pending());

    // Of two takes only the later one waits; nothing stageable puts nothing up.
    take(app, stage, {paths[0]}, "open", std::nullopt);
    take(app, stage, {paths[5], paths[6]}, "open", std::nullopt);
    // A take that stages nothing returns 0 and must leave the earlier payload of f2.txt and f3.txt
    // in place.
    EXPECT_EQ(take(app, stage, {"", (dir.path / "folder").string()}, "open", std::nullopt), 0u);
    pending = share::take_pending();
    ASSERT_TRUE(pending);
    // Two items, not three, show that the later take replaced the first one instead of adding to
    // it.
    EXPECT_EQ(pending->items.size(), 2u);
    EXPECT_EQ(share::to_json(*pending).substr(share::to_json(*pending).find("\"source\"")),
              R"("source":"open","at":null})");
    EXPECT_FALSE(share::take_pending());
}

TEST(ShareIn, TheCommandsNeedNoClient) {
    TempDir dir;
    std::ofstream(dir.path / "copied.png") << "png";
    auto app = std::make_shared<testing::RecordingApp>();
    // The slot of this state is never filled, so both commands have to answer without a signed-in
    // client.
    AppState state;
    commands::Dispatcher d{wexa_base::rt::jobs()};
    rich::Stage stage;
    rich::attach_commands(d, state, app, stage);
    // Waiting on the future keeps p alive until the reply arrives, which is why the callback may
    // hold it by reference.
    auto call = [&](std::string name) {
        std::promise<commands::Reply> p;
        d.dispatch({std::move(name), "{}", {}, {}}, [&p](commands::Reply r) { p.set_value(std::move(r)); });
        return p.get_future().get();
    };
    (void)share::take_pending();
    EXPECT_EQ(call("share_pending").text, "null");
    EXPECT_EQ(call("clipboard_files").text, "0");
    app->clipboard = {(dir.path / "copied.png").string()};
    EXPECT_EQ(call("clipboard_files").text, "1");
    auto r = call("share_pending");
    // A paste has no drop point, so "at" is null.
    EXPECT_NE(r.text.find(R"("source":"paste","at":null)"), std::string::npos) << r.text;
    EXPECT_EQ(call("share_pending").text, "null");
}

}  // namespace
}  // namespace wexa_app_lib::desktop_in
