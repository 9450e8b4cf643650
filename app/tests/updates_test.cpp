// The update engine's state machine, status record, short reasons, policy and start-up, and the
// push state, without a server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/src/push/notify.hpp"
#include "app/src/push/push.hpp"
#include "app/src/push/sync_driver.hpp"
#include "app/src/state/app_state.hpp"
#include "app/src/updates/updates.hpp"
#include "app/tests/app_fixture.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/tests/send_fixture.hpp"

namespace wexa_app_lib::updates {
namespace {

namespace fs = std::filesystem;
using Tag = Phase::Tag;
using K = wexa_client::updates::UpdaterError::Kind;

// Makes a machine in the given phase without going through the transitions that lead there. The
// phase gets version 1.4.0 whatever the tag, so a test can see which calls hand that version on
// and which records leave it out.
Machine machine(Tag tag, InstallKind kind = InstallKind::SelfUpdate) {
    Machine m;
    m.current_version = "0.14.9";
    m.channel = "stable";
    m.kind = kind;
    m.phase.tag = tag;
    m.phase.version = "1.4.0";
    return m;
}

// The whole record is compared as text, so a renamed, missing or reordered key fails as surely as
// a wrong value. The machine holds version 1.4.0 even in Idle and Disabled, yet both records must
// show a null version.
TEST(UpdateStatus, TenKeysInOrderAndIdleNulls) {
    auto s = UpdateStatus::of(machine(Tag::Idle));
    EXPECT_EQ(
        s.json(),
        R"({"state":"idle","current_version":"0.14.9","version":null,"notes":null,"reason":null,"hint":null,)"
        R"("checked_at":null,"later":false,"kind":"self_update","channel":"stable"})");
    // A disabled record fills in the reason and still leaves the version null.
    auto d = machine(Tag::Disabled);
    d.phase.reason = "off";
    EXPECT_EQ(
        UpdateStatus::of(d).json(),
        R"({"state":"disabled","current_version":"0.14.9","version":null,"notes":null,"reason":"off","hint":null,)"
        R"("checked_at":null,"later":false,"kind":"self_update","channel":"stable"})");
    // The first 33 characters run up to "cur", enough to fix the type name, the brace style and
    // the quoting of the state.
    EXPECT_EQ(s.debug().substr(0, 33), "UpdateStatus { state: \"idle\", cur");
}

// A check may start from a resting phase, but not while one is running or a download is under way.
// Ready and Installing depend on the install kind: a self-updating copy refuses in both and a
// manual one in Ready, while a sideloaded copy may check again from either.
TEST(UpdateMachine, BeginCheckByPhaseAndKind) {
    struct Case {
        Tag tag;
        InstallKind kind;
        bool starts;
    };
    const Case cases[] = {
        {Tag::Idle, InstallKind::SelfUpdate, true},         {Tag::UpToDate, InstallKind::Manual, true},
        {Tag::Available, InstallKind::Manual, true},        {Tag::Failed, InstallKind::SelfUpdate, true},
        {Tag::Disabled, InstallKind::SelfUpdate, false},    {Tag::Checking, InstallKind::SelfUpdate, false},
        {Tag::Downloading, InstallKind::SelfUpdate, false}, {Tag::Ready, InstallKind::SelfUpdate, false},
        {Tag::Ready, InstallKind::Manual, false},           {Tag::Installing, InstallKind::SelfUpdate, false},
        {Tag::Ready, InstallKind::Sideload, true},          {Tag::Installing, InstallKind::Sideload, true},
    };
    for (const auto& c : cases) {
        auto m = machine(c.tag, c.kind);
        // Both fields are set beforehand so that each branch has something to lose: a started
        // check drops the hint but keeps the time of the last check, and a refused one keeps both.
        m.checked_at = 5;
        m.hint = "h";
        const auto before = UpdateStatus::of(m).json();
        EXPECT_EQ(m.begin_check(), c.starts) << tag_name(c.tag);
        if (c.starts) {
            EXPECT_EQ(m.phase.tag, Tag::Checking);
            EXPECT_EQ(m.hint, std::nullopt);
            EXPECT_EQ(m.checked_at, 5);
        } else {
            // Comparing the full JSON covers every reported field at once, so a refusal that
            // touches any of them is caught.
            EXPECT_EQ(UpdateStatus::of(m).json(), before);
        }
    }
}

// A refusal is not silent: the caller gets the unchanged state back and one event still goes out,
// so a listener that asked for a check hears an answer.
TEST(UpdateMachine, RefusedCheckStillEmitsOnce) {
    testing::TempDir dir;
    auto app = std::make_shared<testing::RecordingApp>();
    Updates u("stable", dir.path, "http://127.0.0.1:1/x", std::string("linux-x86_64"),
              machine(Tag::Downloading), {});
    EXPECT_EQ(u.check(app).state, "downloading");
    EXPECT_EQ(app->payloads(kEvent).size(), 1u);
}

// begin_install hands back the version to install and moves to Installing. From a phase that does
// not allow it, it returns nothing and leaves the phase alone.
TEST(UpdateMachine, InstallOnlyFromReadyAndANewReadyClearsLater) {
    // Every tag in this list must refuse for a self-updating copy; Ready is left out because it is
    // the one that may install.
    for (Tag t : {Tag::Idle, Tag::Checking, Tag::UpToDate, Tag::Available, Tag::Downloading, Tag::Installing,
                  Tag::Failed, Tag::Disabled}) {
        auto m = machine(t);
        EXPECT_EQ(m.begin_install(), std::nullopt) << tag_name(t);
        EXPECT_EQ(m.phase.tag, t);
    }
    // A sideloaded copy may ask again while already Installing and gets the same version back,
    // where the self-updating copy in the loop above is refused.
    auto side = machine(Tag::Installing, InstallKind::Sideload);
    EXPECT_EQ(side.begin_install(), "1.4.0");
    auto m = machine(Tag::Ready);
    // The "later" choice belongs to the version it was made for. When 1.5.0 becomes ready in place
    // of 1.4.0 the flag must fall, and the install must name 1.5.0.
    m.later = true;
    m.mark_ready("1.5.0", "n");
    EXPECT_FALSE(m.later);
    EXPECT_EQ(m.begin_install(), "1.5.0");
    EXPECT_EQ(m.phase.tag, Tag::Installing);
}

// Kinds in the table have a fixed sentence, and the error's own detail must not show through; only
// HttpStatus adds its number. Plugin and Io errors show their detail instead, cut to 160
// characters.
TEST(UpdateReasons, ShortReasonsByKind) {
    struct Case {
        K kind;
        std::uint16_t status;
        const char* text;
    };
    const Case cases[] = {
        {K::FeedUnreadable, 0, "the update feed could not be read"},
        {K::TimedOut, 0, "the update server did not answer in time"},
        {K::Connect, 0, "no connection to the update server"},
        {K::HttpStatus, 404, "the update server answered 404"},
        {K::Transport, 0, "the update server could not be reached"},
        {K::NoPlatform, 0, "no update for this platform in the feed"},
        {K::Signature, 0, "the update's signature did not verify"},
    };
    // The word "detail" is passed in each case and appears in none of the expected texts, so a
    // leak of it would fail here.
    for (const auto& c : cases) EXPECT_EQ(short_reason({c.kind, "detail", c.status}), c.text);
    EXPECT_EQ(short_reason({K::Plugin, std::string(200, 'a'), 0}), std::string(160, 'a'));
    std::string wide;
    // Each of these characters takes two bytes, so 200 of them make 400 bytes. A cut after 160
    // characters leaves 320 bytes; a cut counted in bytes would leave only 160.
    for (int i = 0; i < 200; ++i) wide += "\xc3\xa9";  // é
    const auto cut = short_reason({K::Io, wide, 0});
    EXPECT_EQ(cut.size(), 320u);
    // A byte that starts no sequence counts as one character, and only one.
    EXPECT_EQ(short_reason({K::Io, std::string(100, '\xff') + std::string(100, 'a'), 0}),
              std::string(100, '\xff') + std::string(60, 'a'));
    EXPECT_EQ(short_reason({K::Io, "short", 0}), "short");
}

// The environment values are asked before the file. An updates value that is not understood, such
// as "2", is passed over and the file decides: false turns updates off, true leaves them on. A
// plain "off" wins even over a file that enables them.
TEST(UpdatePolicy, SwitchesChannelsAndBuilds) {
    const std::string managed = "Automatic updates are turned off on this computer (managed install).";
    struct Case {
        bool dev;
        // The first optional is the on/off switch and the second the channel, both as raw
        // environment text; the file's values come apart from them in the next field.
        std::optional<std::string> updates;
        std::optional<std::string> channel;
        FileConfig file;
        bool on;
        // Holds the expected channel when updates are on and the expected reason when they are
        // off, which is why the loop picks the field to compare by p.on.
        std::string channel_or_reason;
    };
    // A channel name of 32 characters is the longest accepted, and one more is refused. Capitals,
    // spaces inside and underscores are refused too. Space around the environment's channel is
    // trimmed and a blank one falls through to the file, but the file's own channel is taken as
    // written, so " beta" there is not valid. A development build stays off unless a channel is
    // named.
    const std::string c32(32, 'q');
    const Case cases[] = {
        {false, " Yes ", std::nullopt, {false, std::nullopt}, true, "stable"},
        {false, "2", std::nullopt, {false, std::nullopt}, false, managed},
        {false, "2", std::nullopt, {true, std::nullopt}, true, "stable"},
        {false, "off", "beta", {true, "beta"}, false, managed},
        {false, std::nullopt, " beta ", {}, true, "beta"},
        {false, std::nullopt, "   ", {std::nullopt, "nightly"}, true, "nightly"},
        {false, std::nullopt, c32, {}, true, c32},
        {false, std::nullopt, c32 + "q", {}, false, "Update channel \"" + c32 + "q\" is not valid."},
        {false, std::nullopt, "Beta", {}, false, "Update channel \"Beta\" is not valid."},
        {false, std::nullopt, "be ta", {}, false, "Update channel \"be ta\" is not valid."},
        {false, std::nullopt, "be_ta", {}, false, "Update channel \"be_ta\" is not valid."},
        {false, std::nullopt, std::nullopt, {std::nullopt, ""}, false, "Update channel \"\" is not valid."},
        {false,
         std::nullopt,
         std::nullopt,
         {std::nullopt, " beta"},
         false,
         "Update channel \" beta\" is not valid."},
        {true, std::nullopt, std::nullopt, {}, false, "Updates are off in development builds."},
        {true, std::nullopt, "stable", {}, true, "stable"},
    };
    for (const auto& c : cases) {
        auto p = policy(c.dev, c.updates, c.channel, c.file);
        EXPECT_EQ(p.on, c.on) << c.channel_or_reason;
        EXPECT_EQ(p.on ? p.channel : p.reason, c.channel_or_reason);
    }
}

// A file that cannot be understood must act like one that sets nothing, with a log line naming it,
// so that a bad file neither stops start-up nor switches updates off.
TEST(UpdatePolicy, UnreadableFilesCountAsEmpty) {
    testing::TempDir dir;
    const auto file = dir.path / "update.json";
    // The three cases are a string where a boolean belongs, the same key twice, and text that is
    // not JSON. The first two would read as "off" to a lenient parser.
    for (const char* bad : {R"({"enabled":"false"})", R"({"enabled":false,"enabled":false})", "not json"}) {
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before the file is read back.
        std::ofstream(file) << bad;
        FileConfig f;
        auto log = wexa_client::testing::captured_log([&] { f = read_file_config(file); });
        EXPECT_FALSE(f.enabled || f.channel) << bad;
        EXPECT_NE(log.find("updates: ignoring unreadable update.json: "), std::string::npos) << log;
        EXPECT_NE(log.find("file=" + file.string()), std::string::npos) << log;
    }
    // Nulls and unknown keys are valid and simply leave both values unset.
    for (const char* empty : {"{}", R"({"enabled":null,"channel":null})", R"({"other":1})"}) {
        std::ofstream(file) << empty;
        auto f = read_file_config(file);
        EXPECT_FALSE(f.enabled || f.channel) << empty;
    }
    std::ofstream(file) << R"({"enabled":false,"channel":"beta"})";
    auto f = read_file_config(file);
    EXPECT_EQ(f.enabled, false);
    EXPECT_EQ(f.channel, "beta");
    EXPECT_FALSE(read_file_config(dir.path / "missing.json").enabled);
}

// The manual clock, noting each sleep asked of it: what a task waits for is read, not guessed.
class NotedClock final : public wexa_base::rt::Clock {
  public:
    // Keeps a reference, so the manual clock must outlive this one.
    explicit NotedClock(wexa_base::rt::ManualClock& clock) : clock_(clock) {}
    std::uint64_t now_ms() const override { return clock_.now_ms(); }
    bool sleep_ms(std::uint64_t ms, const wexa_base::rt::CancelToken& cancel) override {
        {
            // The lock covers only the note, not the sleep. The sleep lasts until the test
            // advances the clock, and holding the mutex that long would block asked(). Noting
            // first also means that a task seen sleeping has already left its entry.
            std::lock_guard l(mu_);
            asked_.push_back(ms);
        }
        return clock_.sleep_ms(ms, cancel);
    }
    // Returns a copy taken under the lock, because the task's thread may add an entry while the
    // test compares.
    std::vector<std::uint64_t> asked() const {
        std::lock_guard l(mu_);
        return asked_;
    }

  private:
    wexa_base::rt::ManualClock& clock_;
    mutable std::mutex mu_;
    std::vector<std::uint64_t> asked_;
};

// Start-up is run twice on one cache directory, first switched off and then on, and the schedule
// is then driven by hand through the manual clock.
TEST(UpdateStart, DownloadDirectoryGoesAtEveryStartAndChecksFollowTheSchedule) {
    wexa_base::log::set_filter("info");
    testing::TempDir dir;
    auto app = std::make_shared<testing::RecordingApp>();
    // The clock, its wrapper and the pool are declared before the Updates objects that are given
    // pointers to them, so they are destroyed after those objects.
    wexa_base::rt::ManualClock clock;
    NotedClock noted(clock);
    wexa_base::rt::JobPool pool("updates-test", 1);
    StartEnv env;
    env.cache_dir = dir.path / "cache";
    env.base = "http://127.0.0.1:1/updates";
    env.version = "0.14.9";
    env.settings.clock = &noted;
    env.settings.pool = &pool;
    const auto downloads = dir.path / "cache" / "updates";
    // Off: the directory still goes, and no task starts.
    fs::create_directories(downloads / "sub");
    std::ofstream(downloads / "1.0.0.update") << "x";
    // The link points at the test's own root. If the clean-up followed it, the cache directory and
    // everything else there would go too.
    fs::create_directory_symlink(dir.path, downloads / "link");
    env.updates_var = "off";
    auto off = make_updates(env);
    // The directory is already gone once make_updates returns, before start is called.
    EXPECT_FALSE(fs::exists(downloads));
    EXPECT_TRUE(fs::exists(dir.path / "cache"));  // the link's target stays
    EXPECT_EQ(off.status().state, "disabled");
    EXPECT_EQ(off.status().channel, "stable");
    auto log = wexa_client::testing::captured_log([&] { off.start(app); });
    EXPECT_NE(log.find("updates: automatic checks are off status=UpdateStatus {"), std::string::npos) << log;

    // The "off" has to be cleared, since it would win over the channel set next.
    env.updates_var.reset();
    env.channel_var = "beta";
    fs::create_directories(downloads);
    auto on = make_updates(env);
    EXPECT_FALSE(fs::exists(downloads));
    // The feed address is the base, then the channel, then latest.json.
    EXPECT_EQ(on.feed(), "http://127.0.0.1:1/updates/beta/latest.json");
    log = wexa_client::testing::captured_log([&] { on.start(app); });
    EXPECT_NE(log.find("updates: automatic checks on feed=http://127.0.0.1:1/updates/beta/latest.json"),
              std::string::npos)
        << log;
    wexa_base::log::set_filter("warn");
    auto events = [&] { return app->payloads(kEvent).size(); };
    // Nothing before the first check's time: the task sleeps until it.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(noted.asked(), std::vector<std::uint64_t>{kFirstCheckMs});
    EXPECT_EQ(events(), 0u);
    // Advancing by exactly the requested time is enough to wake the task.
    clock.advance_ms(kFirstCheckMs);
    // The check runs (no connection: checking, failed), then the long wait begins.
    ASSERT_TRUE(app->wait_for_count(kEvent, 2));
    // Once the task sleeps again the round is over, so the event count below is exact and no late
    // event can slip in after it.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(noted.asked(), (std::vector<std::uint64_t>{kFirstCheckMs, kIntervalMs}));
    EXPECT_EQ(events(), 2u);
    // The second round adds the same two events, which brings the total from 2 to 4.
    clock.advance_ms(kIntervalMs);
    EXPECT_TRUE(app->wait_for_count(kEvent, 4));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(events(), 4u);
    // The task is asleep on a clock that nobody will advance again, so it is stopped before the
    // pool is shut down.
    on.stop();
    pool.shutdown();
}

// The install kind follows how the copy came: an AppImage updates itself, a package's copy by the
// new package, and any other (built from source) by being built again.
TEST(UpdateStart, InstallKindFollowsHowTheCopyCame) {
    testing::TempDir dir;
    struct Case {
        std::optional<std::string> appimage;
        bool package;
        std::string kind;
    } cases[] = {
        {"/opt/WEXA.AppImage", false, "self_update"},
        {"/opt/WEXA.AppImage", true, "self_update"},
        {std::nullopt, true, "manual"},
        {std::nullopt, false, "source"},
    };
    // The AppImage path outranks the package flag: with both set the kind is still self_update,
    // and the flag matters only when there is no AppImage.
    for (const auto& c : cases) {
        StartEnv env;
        env.cache_dir = dir.path / "cache";
        env.base = "http://127.0.0.1:1/updates";
        env.version = "0.14.9";
        env.appimage = c.appimage;
        env.package = c.package;
        EXPECT_EQ(make_updates(env).status().kind, c.kind) << c.kind;
    }
}

TEST(UpdateStart, PrivateTemporaryDirectoryRefusesAnotherOwnersOrALink) {
    testing::TempDir tmp;
    auto made = private_temp_dir(tmp.path);
    ASSERT_TRUE(made);
    struct stat st {};
    // lstat looks at the entry itself, so a link in the directory's place would not pass for it.
    ASSERT_EQ(::lstat(made->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(private_temp_dir(tmp.path), made);  // found again
    // Without cache or data directory, start-up empties it and leaves it made again, private.
    std::ofstream(*made / "1.0.0.update") << "old";
    const char* old_tmp = std::getenv("TMPDIR");
    // The value is copied because a later setenv may invalidate what getenv returned; after that
    // old_tmp serves only to tell whether TMPDIR was set.
    const std::string saved = old_tmp ? old_tmp : "";
    ::setenv("TMPDIR", tmp.path.c_str(), 1);
    StartEnv env;
    env.base = "http://127.0.0.1:1/updates";
    env.version = "0.14.9";
    // With neither cache nor data directory given, the private directory under TMPDIR is used.
    // TMPDIR is put back straight after the call, ahead of any assertion that could leave the test
    // early.
    auto u = make_updates(env);
    if (old_tmp)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_EQ(u.dir(), *made);
    EXPECT_FALSE(fs::exists(*made / "1.0.0.update"));
    ASSERT_EQ(::lstat(made->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A TMPDIR that names no directory: updates are off, nothing is thrown.
    ::setenv("TMPDIR", (tmp.path / "missing").c_str(), 1);
    // The result is an Updates with an empty directory path, not an exception.
    auto off = make_updates(env);
    if (old_tmp)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_EQ(off.dir(), fs::path());

    // fs::remove takes only an empty directory, which start-up has left. The link put in its place
    // leads to a real directory, so a check that followed it would accept it.
    fs::remove(*made);
    fs::create_directory_symlink(tmp.path, *made);
    EXPECT_EQ(private_temp_dir(tmp.path), std::nullopt);
}

TEST(PushState, FixedAnswersOfTheDesktop) {
    // The push state is shared by the whole process, so each push test resets it before and after
    // itself.
    push::reset_for_tests();
    EXPECT_EQ(
        push::status().json(),
        R"({"state":"unsupported","provider":null,"mode":"auto","gms":false,"gms_detail":null,)"
        R"("distributor":null,"distributors":[],"endpoint_host":null,"notifications":"unsupported","detail":null})");
    // Neither signing out nor a finished sync changes the first answer.
    push::signed_out();
    push::synced({}, true);
    EXPECT_EQ(push::status().state, "unsupported");
    // Forgetting the registration does change it, to "waiting", and a second call or a later
    // sign-out does no more.
    push::forget_registration();
    push::forget_registration();
    push::signed_out();
    EXPECT_EQ(push::status().state, "waiting");
    EXPECT_EQ(push::status().mode, "auto");
    push::reset_for_tests();
}

TEST(PushState, InitKeepsTheFirstHandleAndRunsNeverOverlap) {
    push::reset_for_tests();
    AppState state;
    auto first = std::make_shared<testing::RecordingApp>();
    auto second = std::make_shared<testing::RecordingApp>();
    EXPECT_EQ(push::kept_app(), nullptr);
    // Runs are counted from this baseline, so those of earlier tests do not matter.
    const auto before = push::runs_done();
    push::init(first, state);
    // The second init does not replace the kept handle but still brings a run of its own, hence
    // the expected count of before + 2.
    push::init(second, state);
    EXPECT_EQ(push::kept_app(), first);
    // Both runs end (the state must outlive them) without a request or an event.
    EXPECT_TRUE(push::runs_reach(before + 2, std::chrono::seconds(30)));
    EXPECT_EQ(push::runs_done(), before + 2);
    EXPECT_TRUE(first->emitted().empty());
    EXPECT_TRUE(second->emitted().empty());
    push::reset_for_tests();
}

TEST(PushState, ASyncStartRunsAReconciliationOnlyOnceInitKeptAHandle) {
    push::reset_for_tests();
    testing::TempDir dir;
    AppState state;
    auto app = std::make_shared<testing::RecordingApp>();
    auto client = testing::open_client(dir.path, "http://127.0.0.1:9", {}, false);
    // Plays one sync loop from start to end and returns only when it has ended.
    auto one_round = [&] {
        std::promise<void> ended;
        auto d = std::make_shared<sync::Driver>();
        d->round = [&](const wexa_client::Client&, std::uint64_t) -> wexa_client::Result<sync::Events> {
            state.sync_gen.fetch_add(1);  // the loop ends after this round
            return sync::Events{};
        };
        d->ended = [&] { ended.set_value(); };
        start_sync(app, state, client, d);
        // The callbacks refer to the local promise, so this wait must come before the lambda
        // returns.
        ended.get_future().wait();
    };
    const auto before = push::runs_done();
    one_round();
    // A run that must not start leaves nothing to wait for; the count at the end holds it too.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(push::runs_done(), before);
    push::init(app, state);
    // This run is init's own. Waiting for it first means that the next one counted comes from the
    // sync start below.
    EXPECT_TRUE(push::runs_reach(before + 1, std::chrono::seconds(30)));
    state.slot = client;  // a signed-in run ends the same way
    one_round();
    EXPECT_TRUE(push::runs_reach(before + 2, std::chrono::seconds(30)));
    EXPECT_EQ(push::runs_done(), before + 2);
    EXPECT_TRUE(app->payloads("wexa://push").empty());
    state.slot.reset();
    push::reset_for_tests();
}

}  // namespace
}  // namespace wexa_app_lib::updates
