// The hand-over on a private session bus with the stand-in portal and file manager.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "app/src/messaging/desktop_share.hpp"
#include "app/tests/app_fixture.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/ui_event.hpp"

extern char** environ;

namespace wexa_app_lib::desktop_share {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// An application handle whose reveal is the default one, over D-Bus.
class PlainApp final : public AppHandle {
  public:
    void emit(std::string_view, const nlohmann::json&) override {}
    std::optional<double> main_scale() const override { return std::nullopt; }
    fs::path data_dir() const override { return {}; }
};

class Portal : public ::testing::Test {
  protected:
    void SetUp() override {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        file_ = dir_.path / "shared.txt";
        std::ofstream(file_) << "x";
    }
    void TearDown() override {
        stop();
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }
    // Starts the stand-in and waits until it owns its names.
    void start(bool portal) {
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        // A number neither end has, so the child's copy loses close-on-exec.
        const int target = std::max(ready[0], ready[1]) + 1;
        std::string prog = WEXA_FAKE_PORTAL, log = log_.string(), flag = "--no-portal",
                    fd = std::to_string(target);
        std::string ready_flag = "--ready";
        std::vector<char*> argv = {prog.data(), log.data(), ready_flag.data(), fd.data()};
        if (!portal) argv.push_back(flag.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], target);
        const int rc = ::posix_spawn(&pid_, prog.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        if (rc != 0) ::close(ready[0]);
        ASSERT_EQ(rc, 0);
        pollfd p{ready[0], POLLIN, 0};
        char byte = 0;
        const bool owned = ::poll(&p, 1, 30000) == 1 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        ASSERT_TRUE(owned) << "the stand-in did not own its names";
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::vector<nlohmann::json> calls() {
        std::vector<nlohmann::json> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    TempDir dir_;
    GTestDBus* bus_ = nullptr;
    pid_t pid_ = -1;
    fs::path file_;
    fs::path log_ = dir_.path / "calls.jsonl";
    std::shared_ptr<PlainApp> app_ = std::make_shared<PlainApp>();
};

TEST_F(Portal, ThePortalIsAskedToLetTheUserChoose) {
    start(true);
    auto r = imp::share(app_, file_);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "open-with");
    auto got = calls();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (nlohmann::json{
                          {"method", "OpenFile"}, {"parent", ""}, {"path", file_.string()}, {"ask", true}}));
}

TEST_F(Portal, WithoutAPortalTheFileManagerShowsTheFile) {
    start(false);
    auto r = imp::share(app_, file_);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "file-manager");
    auto got = calls();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["method"], "ShowItems");
    EXPECT_EQ(got[0]["uris"], nlohmann::json::array({"file://" + file_.string()}));
    stop();
    EXPECT_FALSE(imp::share(app_, file_).ok());
}

// The mail program gets the text over the bus and the file through its descriptor; without a portal
// the hand-over fails and says why.
TEST_F(Portal, AnEmailGoesToThePortalWithItsAttachment) {
    start(true);
    std::ofstream(file_) << "the words";
    auto r = compose_email("bob@example.org", "Subject", "Body", file_);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(compose_email("", "S", "B", file_).ok());
    auto got = calls();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (nlohmann::json{{"method", "ComposeEmail"},
                                      {"parent", ""},
                                      {"address", "bob@example.org"},
                                      {"subject", "Subject"},
                                      {"body", "Body"},
                                      {"attachments", nlohmann::json::array({"the words"})}}));
    EXPECT_EQ(got[1]["address"], nullptr);
    stop();
    start(false);
    EXPECT_FALSE(compose_email("", "S", "B", file_).ok());
}

}  // namespace
}  // namespace wexa_app_lib::desktop_share
