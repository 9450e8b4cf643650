/*
 * Checks the decisions made around start-up: command-line options, files handed over by a second
 * start, drops, permissions, navigation and the size of command bodies. Most are plain functions
 * compared with tables of cases. The setup, hand_over and on_drop tests pass in hooks from a
 * Recording, which logs the calls so that their order and arguments can be compared. Files from
 * all three reach the same take hook, marked "open" or "drop". The app slot behind calls::app() is
 * shared between tests, so the Setup tests reset it first.
 */
#include "app/src/startup.hpp"
#include "app/src/calls/calls.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/src/shell.hpp"
#include "wexa-base/src/version.hpp"

namespace wexa_app_lib {
namespace {

// One call of the take hook. The defaulted comparison lets a test compare whole lists of calls at
// once; position stays empty for files that were opened rather than dropped.
struct Take {
    std::vector<std::string> paths;
    std::string source;
    std::optional<Position> position;
    bool operator==(const Take&) const = default;
};

class FakeApp final : public AppHandle {
  public:
    // Tests change this between calls. While it is empty, on_drop uses the physical position
    // undivided.
    std::optional<double> scale;
    void emit(std::string_view, const nlohmann::json&) override {}
    std::optional<double> main_scale() const override { return scale; }
    std::filesystem::path data_dir() const override { return "/tmp"; }
};

// Hooks that log every call by name, and the take-ins with their arguments.
struct Recording {
    std::vector<std::string> calls;
    std::vector<Take> takes;
    // The returned hooks capture this object by pointer, so the Recording must outlive them.
    // Calling it again gives hooks that append to the same two lists.
    Hooks hooks() {
        Hooks h;
        auto named = [this](std::string n) { return [this, n](const App&) { calls.push_back(n); }; };
        h.share_init = named("share_init");
        h.share_clean = named("share_clean");
        h.push_init = named("push_init");
        h.rec_init = named("rec_init");
        h.calls_webview = named("calls_webview");
        h.start_updates = named("start_updates");
        h.install_on_exit = named("install_on_exit");
        // Logs twice: the name goes into calls, to show the order among the other hooks, and the
        // arguments go into takes.
        h.take = [this](const App&, std::vector<std::string> p, std::string s, std::optional<Position> pos) {
            calls.push_back("take");
            takes.push_back({std::move(p), std::move(s), pos});
        };
        return h;
    }
};

TEST(Setup, NoArgumentsTakesAnEmptyListInOrder) {
    // The slot keeps the first app it is given, so one left by an earlier test would make the last
    // check fail.
    calls::reset_app_for_tests();
    Recording r;
    auto app = std::make_shared<FakeApp>();
    std::vector<std::string> argv{"/usr/bin/wexa"};
    setup(app, r.hooks(), argv);
    // The take hook runs even without files, after share_clean and before push_init.
    // install_on_exit is among the hooks but setup does not call it.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"share_init", "share_clean", "take", "push_init", "rec_init",
                                                 "calls_webview", "start_updates"}));
    EXPECT_EQ(r.takes, (std::vector<Take>{{{}, "open", std::nullopt}}));
    EXPECT_EQ(calls::app(), app);
}

TEST(Setup, FileArgumentsInOrderWithoutTheProgramPath) {
    calls::reset_app_for_tests();
    Recording r;
    auto first = std::make_shared<FakeApp>();
    calls::set_app_once(first);
    std::vector<std::string> argv{"wexa", "a.txt", "/tmp/b c.png"};
    setup(std::make_shared<FakeApp>(), r.hooks(), argv);
    // A relative path is passed on as typed, because setup gets no working directory; hand_over
    // does get one and resolves against it.
    EXPECT_EQ(r.takes, (std::vector<Take>{{{"a.txt", "/tmp/b c.png"}, "open", std::nullopt}}));
    EXPECT_EQ(calls::app(), first);  // an occupied slot is kept
}

// --help and --version alone answer; a file of that name beside others is still a file to share.
TEST(Setup, HelpAndVersionAnswerOnlyAlone) {
    using V = std::vector<std::string>;
    // A returned text is what to print, with its newline included; nullopt means the arguments are
    // an ordinary start.
    EXPECT_EQ(info_text(V{"wexa", "--version"}), "wexa " + std::string(wexa_base::kVersion) + "\n");
    ASSERT_TRUE(info_text(V{"wexa", "--help"}));
    EXPECT_TRUE(info_text(V{"wexa", "--help"})->starts_with("Usage: wexa [FILE...]\n"));
    for (const V& files :
         {V{"wexa"}, V{"wexa", "a.txt"}, V{"wexa", "--help", "a.txt"}, V{"wexa", "a", "--version"}})
        EXPECT_EQ(info_text(files), std::nullopt);
}

TEST(HandOver, MinimisedWindowIsRestoredShownFocusedAndTheFileTaken) {
    Recording r;
    std::vector<std::string> steps;
    bool minimised = true;
    // The operations are filled in by position, so the three lambdas must stay in the order
    // unminimize, show, focus.
    MainWindowOps ops{[&] {
                          minimised = false;
                          steps.push_back("unminimize");
                      },
                      [&] { steps.push_back("show"); }, [&] { steps.push_back("focus"); }};
    std::vector<std::string> argv{"wexa", "notes/x.txt", "/abs/y.txt"};
    hand_over(std::make_shared<FakeApp>(), r.hooks(), ops, argv, "/home/u/docs");
    EXPECT_FALSE(minimised);
    EXPECT_EQ(steps, (std::vector<std::string>{"unminimize", "show", "focus"}));
    // Relative paths belong to the second start's working directory.
    EXPECT_EQ(r.takes,
              (std::vector<Take>{{{"/home/u/docs/notes/x.txt", "/abs/y.txt"}, "open", std::nullopt}}));
}

TEST(HandOver, WithoutAWindowTheFilesAreStillTaken) {
    Recording r;
    std::vector<std::string> argv{"wexa", "../up.txt"};
    // An empty window option skips the window steps but not the files. "../up.txt" is resolved
    // against "/a/b" and normalised, so the hook sees "/a/up.txt" with no ".." left in it.
    hand_over(std::make_shared<FakeApp>(), r.hooks(), std::nullopt, argv, "/a/b");
    EXPECT_EQ(r.takes, (std::vector<Take>{{{"/a/up.txt"}, "open", std::nullopt}}));
}

TEST(Drop, PhysicalPositionIsDividedByTheMainWindowScale) {
    Recording r;
    auto app = std::make_shared<FakeApp>();
    app->scale = 2.0;
    // With a scale of 2, the physical point (200, 100) becomes the logical (100, 50).
    on_drop(app, r.hooks(), {"/tmp/a.png"}, {200, 100});
    app->scale.reset();
    on_drop(app, r.hooks(), {"/tmp/b.png", "/tmp/c.png"}, {200, 100});
    EXPECT_EQ(r.takes, (std::vector<Take>{{{"/tmp/a.png"}, "drop", Position{100, 50}},
                                          {{"/tmp/b.png", "/tmp/c.png"}, "drop", Position{200, 100}}}));
    // 30 / 1.5 = 20 and 9 / 1.5 = 6. A scale of zero leaves the point unchanged instead of
    // dividing by it.
    EXPECT_EQ(logical_position({30, 9}, 1.5), (Position{20, 6}));
    EXPECT_EQ(logical_position({30, 9}, 0.0), (Position{30, 9}));
}

TEST(Permission, MediaForOwnPagesScreenOnlyInACall) {
    using K = PermissionKind;
    using A = PermissionAnswer;
    // Microphone and camera depend on the page alone: a foreign page gets Default even during a
    // call. For the app's own page, screen capture is denied outside a call and allowed in one.
    // Other kinds get Default whatever the two flags say.
    struct Case {
        K kind;
        bool own;
        bool in_call;
        A answer;
    };
    for (auto c :
         {Case{K::Microphone, true, false, A::Allow}, Case{K::Camera, true, false, A::Allow},
          Case{K::Microphone, false, true, A::Default}, Case{K::Camera, false, false, A::Default},
          Case{K::DisplayCapture, true, false, A::Deny}, Case{K::DisplayCapture, true, true, A::Allow},
          Case{K::Other, true, true, A::Default}, Case{K::Other, false, false, A::Default}})
        EXPECT_EQ(decide_permission(c.kind, c.own, c.in_call), c.answer)
            << static_cast<int>(c.kind) << c.own << c.in_call;
}

TEST(Options, AutomationOnlyInATestRun) {
    std::vector<std::string> argv{"wexa", "--automation", "f.txt"};
    // A null record path means this is not a test run. The flag then has no effect, but it is
    // still taken out of the arguments, so it is not mistaken for a file to share.
    auto plain = parse_options(argv, nullptr);
    EXPECT_FALSE(plain.automation);
    EXPECT_EQ(plain.args, (std::vector<std::string>{"wexa", "f.txt"}));
    auto test = parse_options(argv, "/tmp/rec.jsonl");
    EXPECT_TRUE(test.automation);
    EXPECT_EQ(test.test_record, "/tmp/rec.jsonl");
    // A record path alone does not switch automation on, and an empty path counts as none, even
    // with the flag present.
    EXPECT_FALSE(parse_options(std::vector<std::string>{"wexa"}, "/tmp/r").automation);
    EXPECT_FALSE(parse_options(std::vector<std::string>{"wexa", "--automation"}, "").automation);
    std::vector<std::string> notes{"wexa", "--note-test-sources"};
    EXPECT_FALSE(parse_options(notes, nullptr).note_test_sources);
    auto sources = parse_options(notes, "/tmp/r");
    EXPECT_TRUE(sources.note_test_sources);
    EXPECT_EQ(sources.args, std::vector<std::string>{"wexa"});
    // Only a whole positive number in range is accepted: zero, trailing letters, an empty value
    // and a number that is too large all leave the option unset.
    for (const auto& [flag, want] :
         std::vector<std::pair<std::string, std::optional<std::chrono::milliseconds>>>{
             {"--call-window-gone-ms=120000", std::chrono::milliseconds(120000)},
             {"--call-window-gone-ms=0", std::nullopt},
             {"--call-window-gone-ms=12x", std::nullopt},
             {"--call-window-gone-ms=", std::nullopt},
             {"--call-window-gone-ms=99999999999", std::nullopt}}) {
        std::vector<std::string> gone{"wexa", flag};
        EXPECT_EQ(parse_options(gone, "/tmp/r").call_window_gone, want) << flag;
        // The flag is removed from the arguments even when its value was rejected.
        EXPECT_EQ(parse_options(gone, "/tmp/r").args, std::vector<std::string>{"wexa"}) << flag;
        EXPECT_EQ(parse_options(gone, nullptr).call_window_gone, std::nullopt) << flag;
    }
}

TEST(Drop, FileUrisBecomeLocalPaths) {
    // Percent escapes are decoded to bytes: %20 becomes a space and %C3%A9 the two UTF-8 bytes of
    // one letter. Web addresses and text that is no URI are dropped, and the rest keep their
    // order.
    std::vector<std::string> uris{"file:///tmp/a%20b.png", "https://example.org/x",
                                  "file:///home/u/%C3%A9.txt", "not a uri"};
    EXPECT_EQ(dropped_paths(uris), (std::vector<std::string>{"/tmp/a b.png", "/home/u/\xC3\xA9.txt"}));
}

TEST(Navigation, TheMainViewStaysOnItsOwnOrigin) {
    struct Case {
        const char* uri;
        Navigation want;
    } cases[] = {
        {"wexa://localhost/index.html", Navigation::Stay},
        {"wexa://localhost/", Navigation::Stay},
        {"about:blank", Navigation::Stay},
        {"wexa://localhost.evil.example/index.html", Navigation::Refuse},
        {"wexa://localhost", Navigation::Refuse},
        {"wexa://other/index.html", Navigation::Refuse},
        {"https://example.org/a?b", Navigation::Browser},
        {"HTTP://example.org/", Navigation::Browser},
        {"mailto:bob@example.org", Navigation::Browser},
        {"file:///etc/passwd", Navigation::Refuse},
        {"data:text/html,<p>x</p>", Navigation::Refuse},
        {"blob:wexa://localhost/1", Navigation::Refuse},
        {"javascript:alert(1)", Navigation::Refuse},
        {"ipc://localhost/status", Navigation::Refuse},
        {"https", Navigation::Refuse},
        {"", Navigation::Refuse},
    };
    for (const auto& c : cases) EXPECT_EQ(navigation_for(c.uri), c.want) << c.uri;
    EXPECT_TRUE(own_origin("wexa://localhost/x"));
    EXPECT_FALSE(own_origin("wexa://localhostx/x"));
}

TEST(Navigation, LocalFilesAreNeverOpened) {
    EXPECT_FALSE(navigation_allowed("file:///etc/passwd"));
    // The scheme is matched without regard to case, so capitals do not get a local file through.
    EXPECT_FALSE(navigation_allowed("FILE:///tmp/a.png"));
    EXPECT_TRUE(navigation_allowed("wexa://localhost/index.html"));
    EXPECT_TRUE(navigation_allowed("about:blank"));
}

}  // namespace
// The cap follows the command the path names, spelled as the channel decodes it.
TEST(CommandBody, CapFollowsTheCommand) {
    struct Case {
        std::string_view path;
        std::size_t cap;
        std::string_view refusal;
    };
    constexpr std::string_view kPaste = "paste a smaller file, or attach it with the file picker";
    constexpr std::string_view kBody = "command body too large or unreadable";
    // 41943040 is the base64 length of 30 MiB (31457280 / 3 × 4), with 65536 bytes on top for this
    // command. "%61" decodes to "a", so the escaped spelling gets the same cap, while a longer
    // name that only starts alike gets the general one. "/call_rec_chunk" has a cap of its own but
    // the general refusal text.
    const Case cases[] = {{"/attachment_stage_bytes", 41943040 + 65536, kPaste},
                          {"/%61ttachment_stage_bytes", 41943040 + 65536, kPaste},
                          {"/attachment_stage_bytes2", kMaxCommandBody, kBody},
                          {"/call_rec_chunk", 8388608, kBody},
                          {"/ping", kMaxCommandBody, kBody},
                          {"", kMaxCommandBody, kBody}};
    for (const auto& c : cases) {
        EXPECT_EQ(command_body_cap(c.path), c.cap) << c.path;
        EXPECT_EQ(body_refusal(c.path), c.refusal) << c.path;
    }
}

// A command body is taken whole up to the cap; past it the window stops reading at the cap and takes
// none of it.
TEST(CommandBody, TakenUpToTheCap) {
    struct Case {
        std::size_t size;
        std::size_t cap;
        bool taken;
    };
    // A body of exactly the cap is taken and one byte more is not. An empty body is taken as an
    // empty value, which differs from a refusal.
    const Case cases[] = {{0, 10, true},        {10, 10, true},        {11, 10, false},
                          {40000, 40000, true}, {40001, 40000, false}, {1 << 20, 10, false}};
    for (const auto& c : cases) {
        // The stream does not copy this buffer, so the string must live until the stream is
        // released.
        const std::string data(c.size, 'x');
        GInputStream* in =
            g_memory_input_stream_new_from_data(data.data(), static_cast<gssize>(data.size()), nullptr);
        auto body = wexa_app_lib::read_command_body(in, c.cap);
        // The position tells how many bytes were consumed; it has to be read before the stream is
        // released.
        const auto read = static_cast<std::size_t>(g_seekable_tell(G_SEEKABLE(in)));
        g_object_unref(in);
        EXPECT_EQ(body.has_value(), c.taken) << c.size;
        if (body) {
            EXPECT_EQ(body->size(), c.size);
        }
        // One byte past the cap is enough to tell a body that is too large from one that just
        // fits. With 1 << 20 bytes and a cap of 10, at most 11 may be read.
        EXPECT_LE(read, c.cap + 1) << c.size;
    }
}

}  // namespace wexa_app_lib
