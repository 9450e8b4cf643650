/*
 * Checks how the client's User-Agent string is made, from raw os-release text to the finished
 * value. Parsing turns the text into an id-version pair or nothing, reading tries three sources in
 * order, and cleaning and formatting then reduce each field to plain characters and join them. The
 * fixture points the sources at files in a temporary directory, so results don't depend on the
 * machine. The last test looks at the agent cached for the process and therefore takes its OS part
 * from the code instead of a literal.
 */
#include "wexa-client/src/net/user_agent.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace wexa_client::user_agent {
namespace {

namespace fs = std::filesystem;

// The directory carries the name of the running test, so tests of this fixture can run side by
// side without seeing each other's files.
class UserAgentFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("wexa-ua-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Only the directory is created. All three sources are missing until a test writes them,
        // which is itself a case the reader must handle.
        fs::create_directories(dir_);
        src_.os_release = (dir_ / "etc").string();
        src_.usr_os_release = (dir_ / "usr").string();
        src_.kernel_release = (dir_ / "kernel").string();
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Opening for output truncates, so a second write to the same path replaces the earlier text;
    // the tests use this to change one source at a time.
    void write(const std::string& path, std::string_view text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    fs::path dir_;
    OsSources src_;
};

TEST(UserAgent, ParseOsRelease) {
    struct Row {
        const char* text;
        std::optional<std::string> want;
    };
    // A line is split at its first equals sign, so "ID=a=b" has the value "a=b". Keys are
    // case-sensitive and must match whole, blanks around key and value are dropped, and either
    // kind of quote may enclose a value. An empty ID doesn't block a later filled one, but without
    // a usable ID and VERSION_ID the result is nothing.
    const Row rows[] = {
        {"ID=debian\nVERSION_ID=\"12\"\n", "debian-12"},
        {"NAME=Ubuntu\r\nID=ubuntu\r\nVERSION_ID=\"22.04\"\r\n", "ubuntu-22.04"},
        {"ID='fedora'\nVERSION_ID=40", "fedora-40"},
        {"  ID = debian  \n VERSION_ID = 12 ", "debian-12"},
        {"ID=\nVERSION_ID=3.19\nID=alpine\n", "alpine-3.19"},
        {"ID=\"'arch'\"\nVERSION_ID=\"\"\n", std::nullopt},
        {"ID=arch\nBUILD_ID=rolling\n", std::nullopt},
        {"id=debian\nVERSION_ID=12\n", std::nullopt},
        {"IDX=debian\nID\nVERSION_ID=12\n", std::nullopt},
        {"ID=a=b\nVERSION_ID=1\n", "a=b-1"},
    };
    for (const auto& r : rows) EXPECT_EQ(parse_os_release(r.text), r.want) << r.text;
}

TEST(UserAgent, SanitizeField) {
    struct Row {
        std::string in;
        std::string want;
    };
    // Brackets, semicolon, quote and backslash would break the comment part of the header, and
    // control or non-ASCII bytes go as well. The limit is 64 characters, and trimming also follows
    // the cut: 63 letters plus "  tail" are cut to 63 letters and a blank, then to 63.
    const Row rows[] = {
        {"debian-12", "debian-12"},
        {"  a(b)c;d\"e\\f  ", "abcdef"},
        {"tab\there\nnl", "tabherenl"},
        {"\x7f"
         "x",
         "x"},
        {"\xc3\xa9\xe6\x97\xa5", ""},
        {std::string(70, 'v'), std::string(64, 'v')},
        {std::string(63, 'v') + "  tail", std::string(63, 'v')},
        {"", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(sanitize_field(r.in), r.want) << r.in;
}

TEST(UserAgent, FormatUserAgent) {
    EXPECT_EQ(format_user_agent("WEXA", "0.14.9", "linux", "debian-12", "x86_64", std::nullopt),
              "WEXA/0.14.9 (linux; debian-12; x86_64)");
    EXPECT_EQ(format_user_agent("WEXA", "0.14.9", "linux", "debian-12", "x86_64", "updater"),
              "WEXA/0.14.9 (linux; debian-12; x86_64) updater");
    // An empty component, or one that cleans to nothing as in the next case, must not leave a
    // trailing blank.
    EXPECT_EQ(format_user_agent("WEXA", "0.14.9", "linux", "debian-12", "x86_64", ""),
              "WEXA/0.14.9 (linux; debian-12; x86_64)");
    EXPECT_EQ(format_user_agent("WEXA", "0.14.9", "linux", "debian-12", "x86_64", "\xc3\xa9"),
              "WEXA/0.14.9 (linux; debian-12; x86_64)");
    // Product and version each fall back to "unknown" when nothing survives cleaning. The last two
    // fields also clean to nothing, and a single "unknown" stands for them.
    EXPECT_EQ(format_user_agent("", "\x01", "linux", "\xe6\x97\xa5", "()", std::nullopt),
              "unknown/unknown (linux; unknown)");
    EXPECT_EQ(format_user_agent("WEXA", "0.14.9", "linux", "deb;ian(x)", std::nullopt, std::nullopt),
              "WEXA/0.14.9 (linux; debianx)");
}

TEST_F(UserAgentFiles, DebianReleaseGivesTheFullAgent) {
    write(src_.os_release, "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n");
    auto v = read_os_version(src_);
    EXPECT_EQ(v, "debian-12");
    // The literal repeats the built-in version and architecture, so raising kVersion means
    // changing the expected strings here and in the last test.
    EXPECT_EQ(format_user_agent(kProduct, kVersion, kOs, v, kArch, std::nullopt),
              "WEXA/0.14.9 (linux; debian-12; x86_64)");
}

TEST_F(UserAgentFiles, SourcesFallThroughInOrder) {
    // No VERSION_ID in the first file: the second is asked, then the kernel release.
    write(src_.os_release, "ID=arch\n");
    write(src_.usr_os_release, "ID=alpine\nVERSION_ID=3.19\n");
    write(src_.kernel_release, "6.8.0-45-generic\n");
    EXPECT_EQ(read_os_version(src_), "alpine-3.19");
    write(src_.usr_os_release, "ID=arch\n");
    // Neither release file has a VERSION_ID now, so the kernel release answers, without its line
    // end.
    EXPECT_EQ(read_os_version(src_), "6.8.0-45-generic");
    // Invalid UTF-8 counts as unreadable.
    write(src_.os_release, "ID=debian\nVERSION_ID=12\n\xff\n");
    // The first file would give debian-12 but for its last byte, and the second still holds only
    // an ID, so the kernel release is used again.
    EXPECT_EQ(read_os_version(src_), "6.8.0-45-generic");
    write(src_.kernel_release, "\n");
    EXPECT_EQ(read_os_version(src_), "unknown");
    fs::remove(src_.kernel_release);
    // The inner function reports that no source answered; read_os_version turns that into the word
    // "unknown".
    EXPECT_EQ(imp::os_version(src_), std::nullopt);
    EXPECT_EQ(read_os_version(src_), "unknown");
}

TEST_F(UserAgentFiles, CleaningOfTheOsVersion) {
    write(src_.os_release, "ID=debian\nVERSION_ID=" + std::string(70, '1') + "\n");
    // The 64-character limit applies to the joined text: "debian-" takes 7, leaving 57 of the 70
    // digits.
    EXPECT_EQ(read_os_version(src_), "debian-" + std::string(57, '1'));
    write(src_.os_release, "ID=\xc3\xa9\xc3\xa9\nVERSION_ID=\xe6\x97\xa5\n");
    // Cleaning comes after joining, so the dash survives when both halves vanish. The result isn't
    // empty, and no other source is tried.
    EXPECT_EQ(read_os_version(src_), "-");
    write(src_.os_release, "ID=\xc3\xa9\xc3\xa9\n");
    write(src_.kernel_release, "\xc3\xa9\xe6\x97\xa5");
    EXPECT_EQ(read_os_version(src_), "unknown");
}

TEST(UserAgent, ProcessAgentIsCachedAndExtended) {
    auto ua = user_agent();
    EXPECT_EQ(ua, format_user_agent(kProduct, kVersion, kOs, cached_os_version(), kArch, std::nullopt));
    EXPECT_TRUE(ua.starts_with("WEXA/0.14.9 (linux; "));
    EXPECT_TRUE(ua.ends_with("; x86_64)"));
    // Equal data pointers show that later calls return a view of the same stored string and don't
    // build it again.
    EXPECT_EQ(user_agent().data(), ua.data());
    EXPECT_EQ(user_agent_with_component("updater"), std::string(ua) + " updater");
    EXPECT_EQ(user_agent_with_component(""), ua);
    EXPECT_EQ(user_agent_with_component("\t;"), ua);
}

}  // namespace
}  // namespace wexa_client::user_agent
