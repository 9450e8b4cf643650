// The hand-over on a private session bus with the stand-in portal and file manager.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/src/messaging/desktop_share.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/fake_desktop.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/ui_event.hpp"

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
        file_ = dir_.path / "shared.txt";
        std::ofstream(file_) << "x";
    }
    void start(bool portal) { desktop_.start(portal); }
    void stop() { desktop_.stop(); }
    std::vector<nlohmann::json> calls() { return desktop_.calls(); }

    TempDir dir_;
    testing::FakeDesktop desktop_;
    fs::path file_;
    const fs::path& choose_ = desktop_.choose;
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

// The call only files the request: what became of the e-mail is the portal's later answer, and a
// failure names its cause.
TEST_F(Portal, AnEmailIsDoneOnlyWhenThePortalSaysSo) {
    start(true);
    struct Case {
        nlohmann::json answer;
        std::string error;
    } cases[] = {
        {0, ""},
        {1, "it was cancelled"},
        {2, "the desktop could not open a mail program"},
        {nullptr, "the desktop did not say whether a mail program took it"},
    };
    for (const auto& c : cases) {
        std::ofstream(choose_) << nlohmann::json{{"email", c.answer}}.dump();
        auto r = compose_email("", "S", "B", file_, nullptr, std::chrono::milliseconds(300));
        EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.answer;
    }
}

}  // namespace
}  // namespace wexa_app_lib::desktop_share
