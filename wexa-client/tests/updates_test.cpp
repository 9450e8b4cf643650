// The updater component without a server: versions, minisign verification, the feed, packages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/updates/feed.hpp"
#include "wexa-client/src/updates/install.hpp"
#include "wexa-client/src/updates/minisign.hpp"
#include "wexa-client/src/updates/semver.hpp"
#include "wexa-client/src/updates/updater.hpp"
#include "wexa-client/tests/state_fixture.hpp"

namespace wexa_client::updates {
namespace {

namespace fs = std::filesystem;
// WEXA_TEST_DATA has to come from the build. The signatures, keys and packages below are fixed
// files in this directory, so a test that changes a file name or version must have a matching file
// here.
const fs::path kData = fs::path(WEXA_TEST_DATA) / "updates";

// Reads in binary mode, since signatures and archives must arrive byte for byte. A file that can't
// be opened gives an empty string and no error, so a missing fixture shows up later as a failed
// parse.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

wexa_base::Bytes bytes_of(const fs::path& p) {
    return wexa_base::to_bytes(slurp(p));
}

// Each row asks whether a client on that channel, running one version, should be offered the
// announced one. An equal or lower version is refused on either channel.
TEST(UpdateVersions, OfferedByPrecedenceAndChannel) {
    struct Case {
        const char* channel;
        const char* running;
        const char* announced;
        bool offered;
    };
    // Only the exact text "stable" holds back pre-releases: "Stable" with a capital is offered
    // 0.15.0-beta.1. Build metadata, which plain semver precedence ignores, breaks ties here.
    // Numeric parts compare as numbers, so +9 is below +10; +010 ranks above +10 though both are
    // ten; a numeric part ranks below letters, so +a is not replaced by +1; and +1 is below the
    // longer +1.0.
    const Case cases[] = {
        {"stable", "0.14.9", "0.15.0", true},
        {"stable", "0.14.9", "0.14.9", false},
        {"stable", "0.14.9", "0.14.8", false},
        {"stable", "0.14.9", "0.15.0-beta.1", false},
        {"beta", "0.14.9", "0.15.0-beta.1", true},
        {"Stable", "0.14.9", "0.15.0-beta.1", true},
        {"stable", "0.14.9", "0.14.9+2", true},
        {"beta", "0.14.9", "0.14.9-rc.1", false},
        {"beta", "1.0.0-alpha", "1.0.0-alpha.1", true},
        {"beta", "1.0.0-alpha.beta", "1.0.0-beta", true},
        {"beta", "1.0.0-beta.2", "1.0.0-beta.11", true},
        {"beta", "1.0.0-rc.1", "1.0.0-alpha", false},
        {"stable", "1.0.0+9", "1.0.0+10", true},
        {"stable", "1.0.0+010", "1.0.0+10", false},
        {"stable", "1.0.0+10", "1.0.0+010", true},
        {"stable", "1.0.0+a", "1.0.0+1", false},
        {"stable", "1.0.0+1", "1.0.0+1.0", true},
        {"stable", "1.9.0", "1.10.0", true},
    };
    // Both versions must parse before they are dereferenced; the assertion stops the test at a row
    // with a typo instead of comparing empty values.
    for (const auto& c : cases) {
        auto r = parse_version(c.running), a = parse_version(c.announced);
        ASSERT_TRUE(r && a) << c.running << " " << c.announced;
        EXPECT_EQ(accept_release(c.channel, *r, *a), c.offered)
            << c.channel << " " << c.running << " -> " << c.announced;
    }
    // Leading zeros are refused in the core numbers and in numeric pre-release parts, though the
    // table above accepts them after a plus sign. The last entry has twenty digits and exceeds the
    // 64-bit maximum of 18446744073709551615, so it must be refused rather than wrap round.
    for (const char* bad : {"", "1", "1.2", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3.4",
                            "1.2.3-a..b", "1.2.3-a_b", " 1.2.3", "99999999999999999999.0.0"})
        EXPECT_FALSE(parse_version(bad)) << bad;
}

struct Signed {
    PublicKey key;
    Signature sig;
};

Signed load(const char* key, const char* sig) {
    auto k = read_public_key(slurp(kData / key));
    auto s = read_signature(slurp(kData / sig));
    EXPECT_TRUE(k && s) << key << " " << sig;
    return {*k, *s};
}

// Minisign has two forms: one signs the file itself, the other signs a hash of it. Both have to
// verify the same package, with the prehashed flag telling them apart.
TEST(UpdateSignatures, PlainAndPrehashedVerifyAndNameTheirVersion) {
    const auto pkg = bytes_of(kData / "pkg-1.4.0.bin");
    auto hashed = load("test.pub", "hashed-1.4.0.minisig");
    auto plain = load("test.pub", "plain-1.4.0.minisig");
    EXPECT_TRUE(hashed.sig.prehashed);
    EXPECT_FALSE(plain.sig.prehashed);
    EXPECT_TRUE(verify(hashed.key, hashed.sig, pkg));
    EXPECT_TRUE(verify(plain.key, plain.sig, pkg));
    EXPECT_EQ(signed_version(hashed.sig), "1.4.0");
    EXPECT_EQ(signed_version(plain.sig), "1.4.0");  // "v1.4.0" signed
    // A signature without a version in its trusted comment still parses; the missing version is
    // reported as nullopt, and it is left to the caller to refuse it.
    EXPECT_EQ(signed_version(load("test.pub", "no-version-1.4.0.minisig").sig), std::nullopt);

    // The signature is well formed but made with another key, so parsing succeeds and only
    // verification fails.
    auto other = load("test.pub", "other-key-1.4.0.minisig");
    EXPECT_FALSE(verify(other.key, other.sig, pkg));
    auto altered = pkg;
    // Flipping a single bit in the last byte shows that the signature covers the package to its
    // end.
    altered.back() ^= 1;
    EXPECT_FALSE(verify(hashed.key, hashed.sig, altered));
    // A trusted comment changed after signing fails the global signature.
    auto forged = hashed.sig;
    forged.trusted_comment = "timestamp:0\tfile:pkg-1.4.0.bin\tversion:9.9.9";
    EXPECT_FALSE(verify(hashed.key, forged, pkg));
}

TEST(UpdateSignatures, MalformedFilesAreRefused) {
    const std::string sig = slurp(kData / "hashed-1.4.0.minisig");
    const std::string key = slurp(kData / "test.pub");
    EXPECT_FALSE(read_signature(""));
    // The cut falls in the final line, which in a minisign file holds the global signature.
    EXPECT_FALSE(read_signature(sig.substr(0, sig.size() - 10)));
    EXPECT_FALSE(read_signature(sig + "extra line\n"));
    EXPECT_FALSE(read_signature(std::string(kMaxMinisignFile + 1, 'a')));
    // Only the first line is replaced; the rest stays as signed. The refusal therefore rests on
    // that line lacking the "untrusted comment:" prefix.
    EXPECT_FALSE(read_signature("trusted comment: x\n" + sig.substr(sig.find('\n') + 1)));
    EXPECT_FALSE(read_public_key(sig));
    // The newline is put back after shortening, so the refusal comes from the incomplete key and
    // not from a missing line end.
    EXPECT_FALSE(read_public_key(key.substr(0, key.size() - 5) + "\n"));
    EXPECT_TRUE(read_public_key(key));
}

// The configured key is base64 of the whole .pub file, comment line included, so the base64 key
// inside it ends up encoded twice. Passing the bare key line would not match this form.
UpdaterConfig config() {
    UpdaterConfig c;
    c.pubkey = wexa_base::b64(wexa_base::to_bytes(slurp(kData / "test.pub")));
    c.current_version = "0.14.9";
    return c;
}

// As with the key, the signature field carries base64 of the whole .minisig file. The version is
// what the endpoint claims and may differ from the signed one, which the tests below rely on. They
// hand the package bytes over themselves, so the URL merely fills its field.
Release release(const char* sig, std::string version = "1.4.0") {
    return Release{std::move(version), std::nullopt, "http://127.0.0.1:1/x",
                   wexa_base::b64(wexa_base::to_bytes(slurp(kData / sig)))};
}

TEST(UpdateSignatures, VerifyWithTheConfiguredKeyAndTheAnnouncedVersion) {
    const auto pkg = bytes_of(kData / "pkg-1.4.0.bin");
    EXPECT_TRUE(verify(config(), release("hashed-1.4.0.minisig"), pkg));
    EXPECT_TRUE(verify(config(), release("plain-1.4.0.minisig"), pkg));
    for (const char* sig :
         {"other-key-1.4.0.minisig", "other-version-1.4.0.minisig", "no-version-1.4.0.minisig"}) {
        // Three different causes end in the same error kind: a foreign key, a signature naming
        // 1.4.1 instead of 1.4.0, and a signature naming no version at all.
        auto r = verify(config(), release(sig), pkg);
        ASSERT_FALSE(r) << sig;
        EXPECT_EQ(r.error().kind, UpdaterError::Kind::Signature) << sig;
    }
    EXPECT_EQ(verify(config(), release("other-version-1.4.0.minisig"), pkg).error().text,
              "The update was signed for version 1.4.1 but the update endpoint announced version 1.4.0. The "
              "endpoint "
              "response may have been tampered with to force installing a different release.");
    // The downgrade: an older package, validly signed for its own version, announced as newer.
    auto down = verify(config(), release("hashed-1.3.0.minisig"), bytes_of(kData / "pkg-1.3.0.bin"));
    ASSERT_FALSE(down);
    // The announced version is the default 1.4.0 while the signature names 1.3.0. Package and
    // signature do match each other, so the comparison of versions is the only thing that stops
    // this install.
    EXPECT_NE(down.error().text.find("signed for version 1.3.0"), std::string::npos);
    auto bad = release("hashed-1.4.0.minisig");
    bad.signature = "not base64!";
    // Text that isn't base64 never becomes a signature to check, so it gets its own kind, apart
    // from a signature that was checked and refused.
    EXPECT_EQ(verify(config(), bad, pkg).error().kind, UpdaterError::Kind::Plugin);
}

// Unknown members such as "x" are ignored, notes may be left out and platforms may be empty, but
// platforms itself has to be present.
TEST(UpdateFeed, ReadStrictly) {
    auto ok = read_feed(
        R"({"version":"1.4.0","notes":"n","platforms":{"linux-x86_64":{"url":"u","signature":"s"}},"x":1})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->platforms.at("linux-x86_64").url, "u");
    EXPECT_TRUE(read_feed(R"({"version":"1.4.0","platforms":{}})"));
    // The duplicate version key matters most: a lenient parser would silently pick one of 1.4.0
    // and 1.5.0. A platform entry without a signature also refuses the whole feed.
    for (const char* bad : {R"({"version":"1.4","platforms":{}})", R"({"version":"1.4.0"})", R"([1])",
                            R"({"version":"1.4.0","version":"1.5.0","platforms":{}})",
                            R"({"version":"1.4.0","platforms":{"linux-x86_64":{"url":"u"}}})",
                            R"({"version":1,"platforms":{}})"})
        EXPECT_FALSE(read_feed(bad)) << bad;
}

TEST(UpdatePackages, TheAppImageOfAnArchiveOrTheFileItself) {
    const auto elf = bytes_of(kData / "pkg-1.4.0.bin");
    auto same = appimage_of(elf, kMaxPackage);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, elf);
    auto inner = appimage_of(bytes_of(kData / "pkg-1.4.0.tar.gz"), kMaxPackage);
    ASSERT_TRUE(inner);
    // The bytes come from the file packed inside the archive, not from the archive itself. That
    // file is a shell script in this fixture, and it is accepted.
    EXPECT_EQ(wexa_base::as_text(*inner).substr(0, 9), "#!/bin/sh");
    EXPECT_EQ(appimage_of(wexa_base::to_bytes("plain text"), kMaxPackage).error(),
              "invalid updater binary format");
    // A gzip stream past the bound stops there.
    EXPECT_FALSE(appimage_of(bytes_of(kData / "pkg-1.4.0.tar.gz"), 64));
}

TEST(UpdatePackages, ReplaceKeepsModeAndLeavesNothingBeside) {
    testing::TempDir dir;
    const auto app = dir.path / "WEXA.AppImage";
    std::ofstream(app) << "old";
    ::chmod(app.c_str(), 0750);
    ASSERT_TRUE(install_package(app, bytes_of(kData / "pkg-1.4.0.tar.gz"), kMaxPackage));
    EXPECT_EQ(slurp(app).substr(0, 9), "#!/bin/sh");
    struct stat st {};
    ASSERT_EQ(::stat(app.c_str(), &st), 0);
    // The file starts at 0750 and ends at 0751, which is what 0750 | 0111 gives: the existing bits
    // survive the replacement and execute is added for everyone.
    EXPECT_EQ(st.st_mode & 0777, 0751u);
    // Exactly one entry means that neither a temporary file nor a backup stays next to the
    // application.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
    // Nothing usable in the archive: the installed copy keeps its bytes.
    EXPECT_FALSE(install_package(app, wexa_base::to_bytes("junk"), kMaxPackage));
    EXPECT_EQ(slurp(app).substr(0, 9), "#!/bin/sh");
    // The package is good here, so the refusal comes from the target: installing replaces an
    // existing file and does not create a new one.
    EXPECT_FALSE(
        install_package(dir.path / "missing.AppImage", bytes_of(kData / "pkg-1.4.0.bin"), kMaxPackage));
}

}  // namespace
}  // namespace wexa_client::updates
