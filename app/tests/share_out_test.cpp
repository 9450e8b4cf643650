// Decrypted copies leaving the application: saving over a chosen file, the private share-out
// directory and the hand-over without a desktop portal.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "app/src/channel/commands.hpp"
#include "app/src/messaging/desktop_share.hpp"
#include "app/src/messaging/rich.hpp"
#include "app/tests/app_fixture.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/attachments/file.hpp"

namespace wexa_app_lib {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Masks off the file type and keeps the permission bits. The zeroed struct makes a failed stat
// read as mode 0, which matches none of the modes expected below.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Reads the whole file as bytes; a file that can't be opened gives an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fixture with a client in the slot and one encrypted attachment already on disk, so the commands
// can decrypt and export it without a server. Tests steer the outcome through the recording app:
// its dialog answer, reveal error and cache path.
class ShareOut : public ::testing::Test {
  protected:
    void SetUp() override {
        // No desktop portal answers here, whatever the machine runs.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/wexa-test-bus", 1);
        app_->cache = dir_.path / "cache";
        fs::create_directories(dir_.path / "data");
        client_ = testing::open_client(dir_.path / "data", "http://127.0.0.1:9");
        {
            // The slot and client_ share the same underlying state, so a test can alter a message
            // through client_ and the commands will see the change.
            std::lock_guard l(state_.slot_mu);
            state_.slot = *client_;
        }
        rich::attach_commands(d_, state_, app_, stage_);
        // One cached attachment of message "m" in conversation "c".
        const fs::path cache = client_->data_dir();
        fs::create_directories(cache);
        wexa_client::attachments::BytesReader src(wexa_base::to_bytes(plain_));
        // The encrypted file is stored under the attachment id in the client's data directory. Its
        // key, digest and ct have to go into the message below, or the copy would not decrypt.
        auto enc = wexa_client::attachments::encrypt_to_file(src, plain_.size(), cache / id_);
        ASSERT_TRUE(enc.ok());
        wexa_client::Message m;
        m.id = "m";
        m.att = wexa_client::attachments::Attachment{.id = id_,
                                                     .key = wexa_base::b64(enc->key),
                                                     .digest = enc->digest,
                                                     .name = "notes.txt",
                                                     .mime = "text/plain",
                                                     .size = plain_.size(),
                                                     .ct = enc->ct,
                                                     .downloaded = true};
        client_->lock()->messages["c"] = {m};
    }
    // Dispatches one command and blocks until its reply, so a test can check files on disk
    // straight afterwards.
    commands::Reply call(const std::string& name, const std::string& args) {
        std::promise<commands::Reply> p;
        d_.dispatch({name, args, {}, {}}, [&p](commands::Reply r) { p.set_value(std::move(r)); });
        return p.get_future().get();
    }
    // The name is spliced into the JSON unescaped, so it must contain no quotes or backslashes.
    static std::string args(const std::string& name) {
        return R"({"conversation":"c","id":"m","saved":false,"name":")" + name + R"(","mime":"text/plain"})";
    }

    // Declared first and so destroyed last: the directory outlives the client and the dispatcher
    // that work in it.
    TempDir dir_;
    std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
    std::optional<wexa_client::Client> client_;
    AppState state_;
    commands::Dispatcher d_{wexa_base::rt::jobs()};
    rich::Stage stage_;
    const std::string id_ = std::string(64, 'b');
    const std::string plain_ = "meeting notes, page one";
};

TEST_F(ShareOut, SavingReplacesTheChosenFileOnlyWhenTheCopyIsWhole) {
    const fs::path dest = dir_.path / "chosen.txt";
    // An empty choice stands for a dismissed dialog, which is answered with null instead of a
    // "Saved to" message.
    app_->dialog = std::optional<fs::path>{};
    EXPECT_EQ(call("attachment_save", args("notes.txt")).text, "null");

    app_->dialog = std::optional<fs::path>{dest};
    auto r = call("attachment_save", args("notes.txt"));
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "\"Saved to " + dest.string() + "\"");
    EXPECT_EQ(read(dest), plain_);
    // A chosen name of 250 bytes, near the most a directory takes, saves as well.
    const fs::path longest = dir_.path / (std::string(246, 'n') + ".txt");
    // Where names are limited to 255 bytes, 246 + 4 leaves five to spare, so a temporary name made
    // by lengthening the chosen one would not fit.
    app_->dialog = std::optional<fs::path>{longest};
    r = call("attachment_save", args("notes.txt"));
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(read(longest), plain_);
    fs::remove(longest);

    // A copy that cannot be made leaves the chosen file as it was, and nothing beside it.
    std::ofstream(dest) << "keep me";
    // The replacement key has 32 bytes, so it is well formed, and the failure comes from the
    // decryption check, with the cached file itself unchanged.
    client_->lock()->messages["c"][0].att->key = wexa_base::b64(wexa_base::Bytes(32, 1));
    r = call("attachment_save", args("notes.txt"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "storage: security: attachment does not decrypt (wrong key or altered file)");
    EXPECT_EQ(read(dest), "keep me");
    // The directory also holds the data folder and the chosen file, so only names starting with a
    // dot are counted as leftovers.
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dir_.path)) left.push_back(e.path().filename());
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const fs::path& p) { return p.string().starts_with("."); }),
              0);
}

TEST_F(ShareOut, WithoutAPortalTheFileIsRevealedFromAPrivateDirectory) {
    // The name tries to climb two directories up; only its last component may survive, with the
    // space kept.
    auto r = call("attachment_share", args("../../evil name.txt"));
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "\"file-manager\"");
    ASSERT_EQ(app_->revealed.size(), 1u);
    const fs::path shared = app_->revealed[0];
    const fs::path out = dir_.path / "cache" / "share-out";
    // The layout is share-out, then a directory with a 16-character name for this copy, then the
    // file, hence two parent steps back to share-out.
    EXPECT_EQ(shared.parent_path().parent_path(), out);
    EXPECT_EQ(shared.filename(), "evil name.txt");
    EXPECT_EQ(shared.parent_path().filename().string().size(), 16u);
    // Both directory levels are open to the owner alone, and the decrypted file can be read and
    // written only by the owner.
    EXPECT_EQ(mode_of(out), 0700u);
    EXPECT_EQ(mode_of(shared.parent_path()), 0700u);
    EXPECT_EQ(mode_of(shared), 0600u);
    EXPECT_EQ(read(shared), plain_);

    // A hand-over that fails takes its copy away at once.
    app_->reveal_error = "no file manager";
    r = call("attachment_share", args("again.txt"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "no file manager");
    // The failed reveal is still recorded, so back() is the second copy. Its directory must be
    // gone while the first copy, in a directory of its own, stays.
    EXPECT_FALSE(fs::exists(app_->revealed.back().parent_path()));
    EXPECT_TRUE(fs::exists(shared));

    // Cleaning removes the whole share-out directory, including the first copy that is still in
    // it.
    desktop_share::clean(app_);
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(ShareOut, CopiesAreRemovedAfterTheirTime) {
    // path_for only prepares the place: the test writes the file itself and relies on the parent
    // directory existing by then.
    auto p = desktop_share::path_for(app_, "a.txt");
    ASSERT_TRUE(p.ok()) << p.error();
    std::ofstream(*p) << "x";
    // The callback shares ownership of the promise, so it still has a valid one to set if the wait
    // below times out and the test returns first.
    auto removed = std::make_shared<std::promise<void>>();
    auto gone = removed->get_future();
    // Even with a delay of zero the removal is waited for through the callback; checking the disk
    // before it has run could be too early.
    desktop_share::schedule_cleanup(*p, std::chrono::milliseconds(0), [removed] { removed->set_value(); });
    ASSERT_EQ(gone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The copy's own directory has to go as well, not just the file inside it.
    EXPECT_FALSE(fs::exists(p->parent_path()));

    // With an empty cache path there is nowhere to put a copy, and path_for must return an error.
    app_->cache.clear();
    EXPECT_FALSE(desktop_share::path_for(app_, "a.txt").ok());
}

}  // namespace
}  // namespace wexa_app_lib
