// The update tree: the feed of a channel (204 without one), package files, names that stay in
// their folders, and bodies cut short or stalled under their full declared length.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "home/tests/fixture.hpp"

namespace wexa_home::testing {
namespace {

class Updates : public HomeTest {
  protected:
    std::filesystem::path tree_;
    void customise(Config& c) override {
        // mkdtemp replaces the X's in place, so it needs a writable string and not a literal.
        std::string tmpl = (std::filesystem::temp_directory_path() / "wexa-home-updates-XXXXXX").string();
        tree_ = ::mkdtemp(tmpl.data());
        std::filesystem::create_directories(tree_ / "stable");
        std::filesystem::create_directories(tree_ / "files");
        std::ofstream(tree_ / "stable" / "latest.json") << R"({"version":"1.4.0"})";
        std::ofstream(tree_ / "files" / "1.4.0.bin") << "0123456789";
        // It lies beside the files folder, where "../secret" would lead from there.
        std::ofstream(tree_ / "secret") << "outside";
        c.updates = tree_.string();
    }
    void TearDown() override {
        // The base fixture goes first, so the tree still exists while it is torn down.
        HomeTest::TearDown();
        std::filesystem::remove_all(tree_);
    }
};

TEST_F(Updates, FeedsFilesAndNamesThatStayInside) {
    auto feed = client()->Get("/updates/stable/latest.json");
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->status, 200);
    EXPECT_EQ(feed->body, R"({"version":"1.4.0"})");
    EXPECT_EQ(client()->Get("/updates/beta/latest.json")->status, 204);
    EXPECT_EQ(client()->Get("/updates/files/1.4.0.bin")->body, "0123456789");
    // In turn: an unknown name, an encoded "../secret", a name with a leading dot, and a file that
    // exists only under stable.
    for (const char* bad : {"/updates/files/missing", "/updates/files/..%2Fsecret", "/updates/files/.hidden",
                            "/updates/files/latest.json"})
        EXPECT_EQ(client()->Get(bad)->status, 404) << bad;
    // An odd channel name gets the same 204 as a channel without a feed.
    EXPECT_EQ(client()->Get("/updates/..%2Ffiles/latest.json")->status, 204);
}

TEST_F(Updates, CutAndStalledBodiesKeepTheirDeclaredLength) {
    // Faults are keyed by method and route pattern, not by the path requested.
    server_->set_fault("GET /updates/files/{name}", Fault{.cut_after = 4});
    std::string got;
    // The receiver collects the bytes itself, because a failed request returns no response to read
    // them from.
    auto cut = client()->Get("/updates/files/1.4.0.bin", [&](const char* d, size_t n) {
        got.append(d, n);
        return true;
    });
    // Four of ten declared bytes arrived, which the client must treat as an error and not as a
    // short file.
    EXPECT_FALSE(cut);
    EXPECT_EQ(got, "0123");

    server_->set_fault("GET /updates/files/{name}", Fault{.stall_after = 6});
    auto impatient = client();
    // Seconds, then microseconds: 0.3 seconds of silence ends the read.
    impatient->set_read_timeout(0, 300'000);
    got.clear();
    auto start = std::chrono::steady_clock::now();
    auto stalled = impatient->Get("/updates/files/1.4.0.bin", [&](const char* d, size_t n) {
        got.append(d, n);
        return true;
    });
    EXPECT_FALSE(stalled);
    EXPECT_EQ(got, "012345");
    // The wait shows that the connection stayed open after six bytes; 250 leaves some slack below
    // the 300 ms timeout.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace wexa_home::testing
