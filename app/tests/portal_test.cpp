// The hand-over on a private session bus with the stand-in portal and file manager.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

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
        std::string prog = WEXA_FAKE_PORTAL, log = log_.string(), flag = "--no-portal";
        std::vector<char*> argv = {prog.data(), log.data()};
        if (!portal) argv.push_back(flag.data());
        argv.push_back(nullptr);
        ASSERT_EQ(::posix_spawn(&pid_, prog.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(c, nullptr);
        for (int i = 0; i < 500; ++i) {
            GVariant* r = g_dbus_connection_call_sync(
                c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                g_variant_new("(s)", "org.freedesktop.FileManager1"), G_VARIANT_TYPE("(b)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            gboolean owned = FALSE;
            if (r) {
                g_variant_get(r, "(b)", &owned);
                g_variant_unref(r);
            }
            if (owned) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        g_object_unref(c);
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
