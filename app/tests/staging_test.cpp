// The staging store: limits, types, capacity and reads of staged files and bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "app/src/messaging/rich.hpp"
#include "app/tests/app_fixture.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"

namespace wexa_app_lib::rich {
namespace {

using testing::TempDir;

// Extends the empty file with truncate, so even a 100 MiB file is made without writing its bytes.
// The caller gets an open read-only descriptor, not a path.
int sparse(const std::filesystem::path& p, std::uint64_t size) {
    std::ofstream(p).close();
    EXPECT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
    return ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
}

TEST(Staging, FilesAreCheckedAndDescribed) {
    TempDir dir;
    Stage s;
    EXPECT_EQ(stage_file(s, sparse(dir.path / "e", 0), "e.txt", "", 0).error(), "that file is empty");
    // The limit is inclusive: 104857601 is one byte over 100 × 1024 × 1024 and is refused, while
    // the exact 104857600 below is staged.
    EXPECT_EQ(stage_file(s, sparse(dir.path / "big", 104857601), "big.bin", "", 104857601).error(),
              "that file is larger than the 100 MiB limit");
    auto info = stage_file(s, sparse(dir.path / "r", 104857600), "report.pdf", "", 104857600);
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->mime, "application/pdf");
    EXPECT_TRUE(std::all_of(info->token.begin(), info->token.end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    EXPECT_EQ(wexa_base::json::write(*info),
              R"({"token":")" + info->token +
                  R"(","name":"report.pdf","mime":"application/pdf","size":104857600})");
    EXPECT_EQ(info->token.size(), 32u);
    // One read yields at most 4 MiB: 10485760 bytes are asked for and 4194304 come back. A caller
    // must advance by the size it received, not by the size it requested.
    auto read = staged_read(s, info->token, 0, 10485760);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->size(), 4194304u);
    // An offset equal to the file size is a successful empty read, not an error, and so is a
    // length of zero.
    EXPECT_TRUE(staged_read(s, info->token, 104857600, 10)->empty());
    EXPECT_TRUE(staged_read(s, info->token, 5, 0)->empty());
    // Removing a token twice is harmless; afterwards a read reports kGone.
    s.remove(info->token);
    s.remove(info->token);
    EXPECT_EQ(staged_read(s, info->token, 0, 1).error(), kGone);
}

TEST(Staging, BytesFromThePage) {
    Stage s;
    EXPECT_EQ(stage_bytes(s, "a", "", "").error(), "that file is empty");
    // Three characters without padding do not fill a base64 group of four, so the data is
    // rejected.
    EXPECT_EQ(stage_bytes(s, "a", "", "YWJ").error(), "bad data");
    // 31457283 bytes of zeros, refused before decoding.
    EXPECT_EQ(stage_bytes(s, "a", "", std::string(41943044, 'A')).error(),
              "paste a smaller file, or attach it with the file picker");
    // A type that was passed in wins, even a generic one on a .pdf name. Only an empty type falls
    // back to the extension, as the next check shows.
    EXPECT_EQ(stage_bytes(s, "report.pdf", "application/octet-stream", "YWJj")->mime,
              "application/octet-stream");
    EXPECT_EQ(stage_bytes(s, "report.pdf", "", "YWJj")->mime, "application/pdf");
    // The passed type is lowercased and cut at the semicolon, which drops the charset.
    auto info =
        stage_bytes(s, "x.txt", "Text/Plain; charset=utf-8", wexa_base::b64(wexa_base::to_bytes("hello")));
    EXPECT_EQ(info->mime, "text/plain");
    EXPECT_EQ(wexa_base::as_text(*staged_read(s, info->token, 1, 3)), "ell");
    EXPECT_TRUE(staged_read(s, info->token, 9, 3)->empty());
}

TEST(Staging, TypesComeFromTheExtension) {
    // Case is ignored and only the last extension counts, so archive.tar.gz is looked up as gz and
    // gets the default. A name without a dot is looked up whole: "png" matches, "README" does not.
    struct Row {
        const char* name;
        const char* mime;
    } rows[] = {{"Photo.JPG", "image/jpeg"},
                {"clip.M4V", "video/mp4"},
                {"voice.opus", "audio/ogg"},
                {"archive.tar.gz", "application/octet-stream"},
                {"README", "application/octet-stream"},
                {"png", "image/png"},
                {"x.", "application/octet-stream"},
                {"t.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}};
    for (const auto& r : rows) EXPECT_EQ(mime_for(r.name), r.mime) << r.name;
}

TEST(Staging, TheSixtySixthStagingEmptiesTheStore) {
    Stage s;
    std::vector<std::string> tokens;
    // All 65 stagings fit together. The next one drops every older token before its own is kept,
    // so the newest still resolves.
    for (int i = 0; i < 65; ++i) tokens.push_back(stage_bytes(s, "a", "", "YWJj")->token);
    EXPECT_TRUE(s.get(tokens.front()).ok());
    auto newest = stage_bytes(s, "a", "", "YWJj")->token;
    for (const auto& t : tokens) EXPECT_EQ(s.get(t).error(), kGone);
    EXPECT_TRUE(s.get(newest).ok());
}

TEST(Staging, ProgressAndTheSingleMessageScrub) {
    auto app = std::make_shared<testing::RecordingApp>();
    progress(app, "dl-m1", "down")(5, 10);
    EXPECT_EQ(app->payloads(kTransferEvent),
              std::vector<std::string>{R"({"tag":"dl-m1","dir":"down","done":5,"total":10})"});
    wexa_client::Message m;
    m.att = wexa_client::attachments::Attachment{.id = "i", .key = "secret"};
    EXPECT_EQ(scrub_message(m).att->key, "");
    EXPECT_EQ(scrub_message(m).att->id, "i");
}

}  // namespace
}  // namespace wexa_app_lib::rich
