// The update engine and the push commands against the in-process home: its update tree, its fault
// switches, an AppImage in a temporary prefix and a recorded restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>

#include "app/src/push/push.hpp"
#include "app/src/state/app_state.hpp"
#include "app/src/updates/bodies.hpp"
#include "app/src/updates/updates.hpp"
#include "app/tests/app_fixture.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/net/user_agent.hpp"
#include "wexa-client/tests/home_clients.hpp"
#include "wexa-client/tests/send_fixture.hpp"

namespace wexa_app_lib::updates {
namespace {

namespace fs = std::filesystem;
// The client library's fixtures, shared with its own tests.
const fs::path kData =
    (fs::path(WEXA_TEST_DATA) / "../../../wexa-client/tests/data/updates").lexically_normal();

// Drives the update engine through check, later and install against a feed and packages that the
// home serves from a temporary tree. A test publishes a version, builds an engine and checks; the
// outcome is read from the returned status, the recorded events, the files on disk and a counter
// that stands in for the restart. Engines of one test share the download directory, the AppImage
// and the event list, but each has its own state. The command tests hand an engine to manage and
// go through the dispatcher, and the last one covers the push commands.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string field(const std::string& json, std::string_view key) {
    auto v = wexa_base::json::parse(json);
    if (!v || !v->is_object() || !v->find(key)) return "<none>";
    const auto* f = v->find(key);
    if (f->is_null()) return "null";
    if (f->is_string()) return f->as_string();
    wexa_base::json::Writer w;
    w.value(*f);
    return w.take();
}

// Info lines are what these tests read; the default filter drops them.
struct InfoLog {
    InfoLog() { wexa_base::log::set_filter("info"); }
    // Sets the default by name and does not restore an earlier filter, so whatever runs next
    // starts from "warn".
    ~InfoLog() { wexa_base::log::set_filter("warn"); }
};

struct UpdatesHome : wexa_client::testing::HomeClients {
    InfoLog info;
    testing::TempDir tree;
    testing::TempDir prefix;
    // Moves only when a test advances it, so the time in a status can be compared exactly.
    wexa_base::rt::ManualClock clock;
    std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>();
    // Atomic because the restart hook may run off the test's thread when the install comes through
    // the dispatcher.
    std::atomic<int> restarts{0};
    // This path and the next are built from prefix, and members are initialised in declaration
    // order, so prefix must stay above them.
    const fs::path appimage = prefix.path / "WEXA.AppImage";
    const fs::path dir = prefix.path / "cache" / "updates";
    const std::string installed = "#!/bin/sh\necho old\n";

    wexa_home::Config home_config() override {
        auto c = HomeClients::home_config();
        c.updates = tree.path.string();
        return c;
    }

    void SetUp() override {
        HomeClients::SetUp();
        // The temporary stream closes at the end of this statement, so the whole text is on disk
        // before the mode is set.
        std::ofstream(appimage) << installed;
        ::chmod(appimage.c_str(), 0755);
    }

    // Offers `version` on `channel` with the package and signature fixtures.
    void publish(const std::string& version, const char* package, const char* sig,
                 std::string channel = "stable", std::string notes_json = "null",
                 const char* platform = "linux-x86_64") {
        // Packages of all channels lie together in files, while each channel has its own
        // latest.json. A further call for the same channel overwrites that feed, so the last
        // published version is the one offered.
        fs::create_directories(tree.path / "files");
        fs::create_directories(tree.path / channel);
        fs::copy_file(kData / package, tree.path / "files" / package, fs::copy_options::overwrite_existing);
        // The feed carries the whole signature file as base64, not just a line of it.
        const std::string sig_b64 = wexa_base::b64(wexa_base::to_bytes(slurp(kData / sig)));
        // The notes go in as raw JSON: a caller passes null or a string with its quotes, such as "
        // word\n" with the escape still unresolved.
        std::ofstream(tree.path / channel / "latest.json")
            << R"({"version":")" << version << R"(","notes":)" << notes_json << R"(,"platforms":{")"
            << platform << R"(":{"url":")" << base() << "/updates/files/" << package << R"(","signature":")"
            << sig_b64 << R"("}}})";
    }

    Settings settings() {
        Settings s;
        // Encoded like the signatures, as base64 of the whole key file; it has to belong to the
        // key that signed the good fixtures.
        s.updater.pubkey = wexa_base::b64(wexa_base::to_bytes(slurp(kData / "test.pub")));
        s.updater.agent = wexa_client::user_agent::user_agent_with_component("updater");
        // Short, so that the stalled download gives up in a fraction of a second.
        s.updater.stall = std::chrono::milliseconds(300);
        s.appimage = appimage;
        // The hook and the clock pointer below refer to this fixture, so no engine may outlive it.
        s.restart = [this] { ++restarts; };
        s.clock = &clock;
        return s;
    }

    // The channel decides both the feed's path and the rule for pre-releases. With the default
    // current version of 0.14.9, the usual 1.4.0 is newer.
    Updates engine(InstallKind kind = InstallKind::SelfUpdate, std::string channel = "stable",
                   std::string current = "0.14.9") {
        Machine m;
        m.current_version = std::move(current);
        m.channel = channel;
        m.kind = kind;
        return Updates(channel, dir, base() + "/updates/" + channel + "/latest.json",
                       std::string("linux-x86_64"), std::move(m), settings());
    }

    // Holds the events of every engine since the test began, not only those of the latest check.
    std::vector<std::string> states() const {
        std::vector<std::string> out;
        for (const auto& p : app->payloads(kEvent)) out.push_back(field(p, "state"));
        return out;
    }

    // Counts by route, so a request for any package file adds to it.
    std::size_t downloads() { return requests_to("GET /updates/files/{name}"); }
};

using States = std::vector<std::string>;

TEST_F(UpdatesHome, NoNewerVersionIsUpToDateWithTheUpdaterAgentAndTime) {
    auto u = engine();
    auto s = u.check(app);  // nothing published: 204
    EXPECT_EQ(s.state, "up_to_date");
    EXPECT_EQ(s.checked_at, static_cast<std::int64_t>(clock.now_ms()));
    EXPECT_EQ(states(), (States{"checking", "up_to_date"}));
    auto logged = server().requests();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back().headers.find("user-agent")->second,
              wexa_client::user_agent::user_agent_with_component("updater"));
    EXPECT_NE(logged.back().headers.find("user-agent")->second.find("WEXA/0.14.9 (linux; "),
              std::string::npos);

    // The feed has no entry for this platform, yet an equal or older version is simply up to date:
    // the version is compared before the platform is looked up.
    for (const char* v : {"0.14.9", "0.14.8"}) {
        publish(v, "pkg-1.4.0.bin", "hashed-1.4.0.minisig", "stable", "null", "other-platform");
        EXPECT_EQ(u.check(app).state, "up_to_date") << v;
    }
    // With a newer version the missing platform does matter, and the same kind of feed becomes a
    // failure.
    publish("1.4.0", "pkg-1.4.0.bin", "hashed-1.4.0.minisig", "stable", "null", "other-platform");
    auto none = u.check(app);
    EXPECT_EQ(none.state, "failed");
    EXPECT_EQ(none.reason, "no update for this platform in the feed");
}

TEST_F(UpdatesHome, ChannelsAndVersionsDecideWhatIsOffered) {
    struct Case {
        const char* channel;
        const char* version;
        bool offered;
    };
    // Only the exact name "stable" holds back pre-releases, so "Stable" gets the beta. A build
    // suffix counts as newer, as 0.14.9+2 is offered over 0.14.9, while 0.14.9-rc.1 comes before
    // 0.14.9 and is not offered even on beta.
    for (const Case& c : {Case{"stable", "0.15.0-beta.1", false}, Case{"beta", "0.15.0-beta.1", true},
                          Case{"Stable", "0.15.0-beta.1", true}, Case{"stable", "0.14.9+2", true},
                          Case{"beta", "0.14.9-rc.1", false}}) {
        publish(c.version, "pkg-1.4.0.bin", "hashed-1.4.0.minisig", c.channel);
        // A manual copy stops at the announcement, so the offer can be read without a download.
        auto u = engine(InstallKind::Manual, c.channel);
        EXPECT_EQ(u.check(app).state, c.offered ? "available" : "up_to_date")
            << c.channel << " " << c.version;
    }
}

TEST_F(UpdatesHome, ManualCopiesOnlyAnnounce) {
    publish("1.4.0", "pkg-1.4.0.bin", "hashed-1.4.0.minisig", "stable", R"("  word\n")");
    auto u = engine(InstallKind::Manual);
    auto s = u.check(app);
    EXPECT_EQ(s.state, "available");
    EXPECT_EQ(s.notes, "  word\n");
    EXPECT_EQ(states(), (States{"checking", "available"}));
    EXPECT_EQ(downloads(), 0u);
    // The download directory is not even created for a copy that cannot update itself.
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(UpdatesHome, SelfUpdateDownloadsVerifiesAndInstallsWithARestart) {
    // Notes of nothing but white space count as no notes, whereas the manual test's notes keep
    // their surrounding blanks because they hold a word.
    publish("1.4.0", "pkg-1.4.0.bin", "hashed-1.4.0.minisig", "stable", R"(" \n\t ")");
    auto u = engine();
    auto s = u.check(app);
    ASSERT_EQ(s.state, "ready") << s.reason.value_or("");
    EXPECT_EQ(s.notes, std::nullopt);
    EXPECT_FALSE(s.later);
    EXPECT_EQ(states(), (States{"checking", "downloading", "ready"}));
    EXPECT_EQ(slurp(dir / "1.4.0.update"), slurp(kData / "pkg-1.4.0.bin"));

    // Ready on a self-updating copy: no further check.
    EXPECT_EQ(u.check(app).state, "ready");
    EXPECT_EQ(requests_to("GET /updates/{channel}/latest.json"), 1u);

    EXPECT_TRUE(u.later(app).later);
    // Postponing does not block an install asked for later. The count is taken after that event,
    // so the install itself must account for exactly one more.
    const auto before = app->emitted().size();
    ASSERT_TRUE(u.install(app, true));
    EXPECT_EQ(states().back(), "installing");
    EXPECT_EQ(app->emitted().size(), before + 1);
    EXPECT_EQ(u.status().state, "installing");
    EXPECT_FALSE(fs::exists(dir / "1.4.0.update"));
    EXPECT_EQ(slurp(appimage), slurp(kData / "pkg-1.4.0.bin"));
    struct stat st {};
    ASSERT_EQ(::stat(appimage.c_str(), &st), 0);
    // The new file must still be executable by its owner, or the AppImage could not be started
    // again.
    EXPECT_NE(st.st_mode & 0100, 0u);
    EXPECT_EQ(restarts.load(), 1);
    // A second apply meanwhile installs nothing.
    ASSERT_TRUE(u.install(app, true));
    // The recorded restart returns, so the engine stays in installing. The second call succeeds
    // but adds neither a restart nor an event.
    EXPECT_EQ(restarts.load(), 1);
    EXPECT_EQ(app->emitted().size(), before + 1);
}

TEST_F(UpdatesHome, BadSignaturesCutAndStalledDownloadsAndDowngradesLeaveNothing) {
    struct Case {
        const char* name;
        const char* package;
        const char* sig;
        std::optional<wexa_home::Fault> fault;
        const char* reason;
    };
    // The three faults end the transfer in different ways: a connection cut after 5 bytes, one
    // that goes silent after 5 bytes, and a plain refusal.
    wexa_home::Fault cut;
    cut.cut_after = 5;
    wexa_home::Fault stall;
    stall.stall_after = 5;
    stall.times = 1;
    wexa_home::Fault missing;
    missing.status = 404;
    const char* bad_sig = "the update's signature did not verify";
    // Each row is announced as 1.4.0. In the downgrade row the package and signature belong
    // together but are those of 1.3.0, so a signature that fits its package is not enough: its
    // version must be the announced one too.
    const Case cases[] = {
        {"another key", "pkg-1.4.0.bin", "other-key-1.4.0.minisig", std::nullopt, bad_sig},
        {"another version", "pkg-1.4.0.bin", "other-version-1.4.0.minisig", std::nullopt, bad_sig},
        {"no version", "pkg-1.4.0.bin", "no-version-1.4.0.minisig", std::nullopt, bad_sig},
        {"downgrade", "pkg-1.3.0.bin", "hashed-1.3.0.minisig", std::nullopt, bad_sig},
        {"cut short", "pkg-1.4.0.bin", "hashed-1.4.0.minisig", cut, "the update server could not be reached"},
        {"stalled", "pkg-1.4.0.bin", "hashed-1.4.0.minisig", stall,
         "the update server did not answer in time"},
        {"404", "pkg-1.4.0.bin", "hashed-1.4.0.minisig", missing,
         "Download request failed with status: 404 Not Found"},
    };
    for (const auto& c : cases) {
        // A fault of the row before must not reach this one, as most rows set none of their own.
        server().clear_faults();
        if (c.fault) server().set_fault("GET /updates/files/{name}", *c.fault);
        publish("1.4.0", c.package, c.sig);
        auto u = engine();
        auto s = u.check(app);
        EXPECT_EQ(s.state, "failed") << c.name;
        EXPECT_EQ(s.reason, c.reason) << c.name;
        EXPECT_FALSE(fs::exists(dir / "1.4.0.update")) << c.name;
        // The returned pair holds the lock until the end of the expression, so pending is read
        // under it.
        EXPECT_FALSE(u.lock().second->pending) << c.name;
        EXPECT_EQ(slurp(appimage), installed) << c.name;
        EXPECT_EQ(states().back(), "failed");
    }
    // Past the size cap (lowered here) the download ends with its own text.
    auto small = settings();
    // The engine helper always takes the normal settings, so the capped engine is put together by
    // hand.
    small.updater.max_package = 16;
    Machine m;
    m.current_version = "0.14.9";
    m.channel = "stable";
    m.kind = InstallKind::SelfUpdate;
    // Removes the 404 of the last row, so that the cap is what ends this download.
    server().clear_faults();
    publish("1.4.0", "pkg-1.4.0.bin", "hashed-1.4.0.minisig");
    Updates capped("stable", dir, base() + "/updates/stable/latest.json", std::string("linux-x86_64"), m,
                   small);
    EXPECT_EQ(capped.check(app).reason, "the update package is larger than 16 bytes");
    EXPECT_FALSE(fs::exists(dir / "1.4.0.update"));
    // The next check retries and gets the package.
    server().clear_faults();
    publish("1.4.0", "pkg-1.4.0.bin", "hashed-1.4.0.minisig");
    // A new engine with the normal cap over the same directory: it gets to ready, so the failures
    // above left nothing in its way.
    EXPECT_EQ(engine().check(app).state, "ready");
}

TEST_F(UpdatesHome, FeedFailuresHaveTheirReasonsAndLogLines) {
    auto u = engine();
    wexa_home::Fault f;
    f.status = 500;
    server().set_fault("GET /updates/{channel}/latest.json", f);
    // The check runs inside the capture so that its log lines land in the returned text.
    std::string log = wexa_client::testing::captured_log(
        [&] { EXPECT_EQ(u.check(app).reason, "the update feed could not be read"); });
    EXPECT_NE(log.find("updates: plugin error error="), std::string::npos) << log;
    EXPECT_NE(
        log.find(
            "updates: check failed; retrying at the next interval reason=the update feed could not be read"),
        std::string::npos)
        << log;
    // Without this reset the fault would still answer 500, and the case of a good status with an
    // unreadable body would not be reached.
    f.status.reset();
    f.non_json = true;
    server().set_fault("GET /updates/{channel}/latest.json", f);
    EXPECT_EQ(u.check(app).reason, "the update server could not be reached");
    // A failed engine may check again without being reset: the second check starts from "checking"
    // as the first did.
    EXPECT_EQ(states(), (States{"checking", "failed", "checking", "failed"}));

    Machine m;
    m.current_version = "0.14.9";
    m.channel = "stable";
    // Nothing is expected to listen on port 1 of the loopback address, so the connection is
    // refused at once and has a reason of its own.
    Updates refused("stable", dir, "http://127.0.0.1:1/updates/stable/latest.json",
                    std::string("linux-x86_64"), m, settings());
    auto s = refused.check(app);
    EXPECT_EQ(s.reason, "no connection to the update server");
    // A failed check counts as a check too and gets its time.
    EXPECT_EQ(s.checked_at, static_cast<std::int64_t>(clock.now_ms()));
}

TEST_F(UpdatesHome, InstallFailuresAreRecordedAndTheNextCheckDownloadsAgain) {
    struct Case {
        const char* name;
        // Runs between a good check and the install, on the downloaded file and its pending
        // record. The install must therefore verify the package again and not rely on the check
        // having done so.
        std::function<void(const fs::path&, Pending&)> spoil;
        std::string error;
    };
    const Case cases[] = {
        {"removed", [](const fs::path& p, Pending&) { fs::remove(p); }, "No such file or directory"},
        {"altered", [](const fs::path& p, Pending&) { std::ofstream(p, std::ios::app) << "x"; },
         "the update's signature does not match its contents"},
        {"other version's package",
         [](const fs::path& p, Pending& pending) {
             // Package and signature are swapped together, so they match each other and only the
             // signed version, 1.3.0 against the announced 1.4.0, gives them away.
             fs::copy_file(kData / "pkg-1.3.0.bin", p, fs::copy_options::overwrite_existing);
             pending.update.signature =
                 wexa_base::b64(wexa_base::to_bytes(slurp(kData / "hashed-1.3.0.minisig")));
         },
         "The update was signed for version 1.3.0 but the update endpoint announced version 1.4.0. The "
         "endpoint "
         "response may have been tampered with to force installing a different release."},
    };
    publish("1.4.0", "pkg-1.4.0.bin", "hashed-1.4.0.minisig");
    for (const auto& c : cases) {
        auto u = engine();
        ASSERT_EQ(u.check(app).state, "ready") << c.name;
        {
            // The block gives the lock up before the install and the status call work on the same
            // engine.
            auto [l, inner] = u.lock();
            c.spoil(inner->pending->path, *inner->pending);
        }
        // Moves the time past that of the check, so the comparison below proves that the failed
        // install set a new one.
        clock.advance_ms(1000);
        std::string log;
        wexa_base::Status r;
        log = wexa_client::testing::captured_log([&] { r = u.install(app, true); });
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        auto s = u.status();
        EXPECT_EQ(s.state, "failed") << c.name;
        // The status has only this short reason; the underlying error goes to the caller and the
        // log.
        EXPECT_EQ(s.reason, "installing 1.4.0 failed");
        EXPECT_EQ(s.checked_at, static_cast<std::int64_t>(clock.now_ms()));
        EXPECT_NE(log.find("updates: install failed version=1.4.0 error="), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(dir / "1.4.0.update")) << c.name;
        EXPECT_EQ(slurp(appimage), installed) << c.name;
        EXPECT_EQ(restarts.load(), 0);
        // Exactly one more download shows that the spoilt package is fetched anew and not used
        // again.
        const auto before = downloads();
        EXPECT_EQ(u.check(app).state, "ready") << c.name;
        EXPECT_EQ(downloads(), before + 1);
    }
}

TEST_F(UpdatesHome, AMissingPendingDownloadFailsInsteadOfWedging) {
    publish("1.4.0", "pkg-1.4.0.bin", "hashed-1.4.0.minisig");
    auto u = engine();
    ASSERT_EQ(u.check(app).state, "ready");
    // Leaves the engine ready with nothing to install. A ready engine makes no further checks, so
    // the install has to move it to failed, from where the last check here can download again.
    u.lock().second->pending.reset();
    auto r = u.install(app, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the downloaded update is missing");
    EXPECT_EQ(u.status().reason, "installing 1.4.0 failed");
    EXPECT_EQ(u.check(app).state, "ready");
}

TEST_F(UpdatesHome, ExitInstallsAReadyUpdateWithoutRestartingAndNothingElse) {
    publish("1.4.0", "pkg-1.4.0.bin", "hashed-1.4.0.minisig");
    auto busy = engine();
    // Puts the machine into checking without any request, which is how an exit in the middle of a
    // check looks. Such an engine has nothing to install and must leave the AppImage alone.
    ASSERT_TRUE(busy.with(app, [](Machine& m) { return m.begin_check(); }));
    busy.install_on_exit(app);
    EXPECT_EQ(slurp(appimage), installed);

    auto u = engine();
    ASSERT_EQ(u.check(app).state, "ready");
    // A postponed update is still installed at exit; later only puts off the restart prompted by
    // the user.
    u.later(app);
    std::string log = wexa_client::testing::captured_log([&] { u.install_on_exit(app); });
    EXPECT_NE(log.find("updates: installed version=1.4.0 restart=false"), std::string::npos) << log;
    EXPECT_EQ(slurp(appimage), slurp(kData / "pkg-1.4.0.bin"));
    EXPECT_EQ(restarts.load(), 0);
}

// ---- the commands

struct CommandsHome : UpdatesHome {
    AppState state;
    commands::Dispatcher d{wexa_base::rt::jobs()};

    void SetUp() override {
        UpdatesHome::SetUp();
        // The push state lives outside the fixture, so what an earlier test left in it has to go
        // first.
        push::reset_for_tests();
        attach_bodies(d, state, app);
    }
    void TearDown() override {
        // The managed engine refers to this fixture's clock and restart counter and would
        // otherwise outlive them.
        reset_managed_for_tests();
        state.slot.reset();
        UpdatesHome::TearDown();
    }
    // Turns the dispatcher's callback into a plain call. Waiting on the future also keeps the
    // promise, which the callback holds by reference, alive until the reply is in.
    commands::Reply call(std::string name, std::string args = "{}") {
        std::promise<commands::Reply> p;
        EXPECT_TRUE(d.dispatch({std::move(name), std::move(args), {}, {}},
                               [&p](commands::Reply r) { p.set_value(std::move(r)); }));
        return p.get_future().get();
    }
};

TEST_F(CommandsHome, UpdateCommandsAnswerTheStatus) {
    EXPECT_FALSE(call("update_status").ok);  // no engine handed over
    Machine off;
    off.current_version = "0.14.9";
    off.channel = "stable";
    // A disabled engine answers a check with its status and one event but asks the feed nothing.
    off.phase.tag = Phase::Tag::Disabled;
    off.phase.reason = "Updates are off in development builds.";
    manage(Updates("stable", dir, base() + "/updates/stable/latest.json", std::string("linux-x86_64"), off,
                   settings()));
    auto st = call("update_check");
    EXPECT_EQ(field(st.text, "state"), "disabled");
    EXPECT_EQ(app->payloads(kEvent).size(), 1u);
    EXPECT_EQ(requests_to("GET /updates/{channel}/latest.json"), 0u);

    publish("1.4.0", "pkg-1.4.0.bin", "hashed-1.4.0.minisig");
    // Takes the place of the disabled engine; the event count goes on from 1.
    manage(engine());
    auto status = call("update_status");
    EXPECT_EQ(field(status.text, "state"), "idle");
    EXPECT_EQ(app->payloads(kEvent).size(), 1u);
    // With nothing ready, apply succeeds and changes nothing, and it sends no event.
    auto applied = call("update_apply");
    EXPECT_TRUE(applied.ok);
    EXPECT_EQ(field(applied.text, "state"), "idle");
    EXPECT_EQ(app->payloads(kEvent).size(), 1u);
    // Later has no effect before an update is ready, yet it still sends the status, which makes
    // the second event.
    EXPECT_EQ(field(call("update_later").text, "later"), "false");
    EXPECT_EQ(app->payloads(kEvent).size(), 2u);
    EXPECT_EQ(field(call("update_check").text, "state"), "ready");
    EXPECT_EQ(field(call("update_later").text, "later"), "true");
    EXPECT_EQ(field(app->payloads(kEvent).back(), "later"), "true");
    auto done = call("update_apply");
    ASSERT_TRUE(done.ok) << done.text;
    EXPECT_EQ(field(done.text, "state"), "installing");
    EXPECT_EQ(restarts.load(), 1);
}

TEST_F(CommandsHome, TwoChecksAtOnceRunOne) {
    publish("1.4.0", "pkg-1.4.0.bin", "hashed-1.4.0.minisig");
    // Keeps the first check waiting on the feed long enough for the second command to arrive.
    wexa_home::Fault slow;
    slow.delay = std::chrono::milliseconds(300);
    server().set_fault("GET /updates/{channel}/latest.json", slow);
    manage(engine());
    auto first = std::async(std::launch::async, [&] { return call("update_check"); });
    // The first event shows that the first check has begun; without this wait either command could
    // be the one that runs.
    ASSERT_TRUE(app->wait_for(kEvent));
    auto second = call("update_check");
    // The second command does not wait for the first: it answers with the state as it stands.
    EXPECT_EQ(field(second.text, "state"), "checking");
    EXPECT_EQ(field(first.get().text, "state"), "ready");
    EXPECT_EQ(requests_to("GET /updates/{channel}/latest.json"), 1u);
}

TEST_F(CommandsHome, PushCommands) {
    // The whole text is compared, so a new, renamed or reordered key breaks this on purpose.
    EXPECT_EQ(
        call("push_status").text,
        R"({"state":"unsupported","provider":null,"mode":"auto","gms":false,"gms_detail":null,)"
        R"("distributor":null,"distributors":[],"endpoint_host":null,"notifications":"unsupported","detail":null})");
    struct Case {
        const char* command;
        const char* args;
        const char* error;
    };
    // Choices, actions and providers must match exactly, without trimming or change of case. An
    // unknown word is refused as such before the platform or the sign-in is considered, so a known
    // one is needed to see those answers.
    for (const Case& c :
         {Case{"push_select", R"({"mode":"auto"})", "push wake-ups are Android only"},
          Case{"push_select", R"({"mode":"unifiedpush"})", "push wake-ups are Android only"},
          Case{"push_select", R"({"mode":"AUTO"})", "unknown push choice"},
          Case{"push_select", R"({"mode":"fcm"})", "unknown push choice"},
          Case{"push_select", R"({"mode":""})", "unknown push choice"},
          Case{"push_notifications", R"({"action":"dismiss"})", "push wake-ups are Android only"},
          Case{"push_notifications", R"({"action":"Request"})", "unknown action"},
          Case{"push_notifications", R"({"action":""})", "unknown action"},
          Case{"register_push", R"({"provider":"FCM","target":"t"})", "unknown push provider"},
          Case{"register_push", R"({"provider":" fcm","target":"t"})", "unknown push provider"},
          Case{"register_push", R"({"provider":"unifiedpush","target":"t"})", "not signed in"},
          Case{"unregister_push", "{}", "not signed in"}}) {
        auto r = call(c.command, c.args);
        EXPECT_FALSE(r.ok) << c.command << c.args;
        EXPECT_EQ(r.text, c.error) << c.command << c.args;
    }
    EXPECT_EQ(call("text_share", R"({"text":""})").text, "false");

    auto c = sign_in({"alice"});
    state.slot = c[0];
    const auto before = call("push_status").text;
    auto reg = call("register_push", R"({"provider":"unifiedpush","target":" \thttps://ntfy.sh/x\n"})");
    ASSERT_TRUE(reg.ok) << reg.text;
    auto stored = server().push_registration(c[0].device_id());
    ASSERT_TRUE(stored);
    // The target, unlike the provider, is trimmed of white space before it reaches the home.
    EXPECT_EQ(stored->target, "https://ntfy.sh/x");
    // Registering through the command does not show in the status, which is the same text as
    // before.
    EXPECT_EQ(call("push_status").text, before);
    push::reconcile(app, state);
    ASSERT_TRUE(call("unregister_push").ok);
    EXPECT_EQ(field(call("push_status").text, "state"), "waiting");
    EXPECT_EQ(field(call("push_status").text, "endpoint_host"), "null");
    // None of the commands above, nor the reconcile, sends the page a push event.
    EXPECT_TRUE(app->payloads("wexa://push").empty());
}

}  // namespace
}  // namespace wexa_app_lib::updates
