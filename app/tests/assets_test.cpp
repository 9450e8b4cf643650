/*
 * Checks the embedded front-end table and the way request paths are answered from it. The real
 * table is compared with the build's manifest and the source files on disk, byte for byte and hash
 * for hash. Small tables packed inside the tests cover what the real one cannot show, such as
 * damaged data, the fallback pages and a table without a main page. Lookup, decompression and
 * serving are tested separately, because a key can be present while its content is unreadable.
 */
#include "app/src/webview/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace wexa_app_lib::assets {
namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Key to source path, as the build packed them.
std::map<std::string, std::string> manifest() {
    std::map<std::string, std::string> out;
    std::ifstream in(WEXA_ASSET_MANIFEST);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first tab, so a later tab would stay in the path. Lines without a tab are
        // skipped.
        auto tab = line.find('\t');
        if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return out;
}

std::vector<unsigned char> pack(std::string_view text) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    // Holds the buffer's capacity going in and the compressed size coming out, which is why the
    // vector is cut to it afterwards.
    std::size_t n = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const uint8_t*>(text.data()), &n, out.data()));
    out.resize(n);
    return out;
}

// A small table of our own: keys sorted, values compressed by the test.
struct Fixture {
    std::vector<std::vector<unsigned char>> data;
    std::vector<Entry> entries;
    std::vector<std::string_view> hashes;

    explicit Fixture(std::vector<std::pair<std::string_view, std::string_view>> files) {
        // Sorting puts the smallest key first whatever order the caller used. The corruption test
        // relies on this when it takes data[0] as "/a.js" and entries[1] as "/index.html".
        std::sort(files.begin(), files.end());
        data.reserve(files.size());
        for (const auto& [k, v] : files) {
            data.push_back(pack(v));
            entries.push_back({k, data.back()});
        }
    }
    Table table() const { return {entries, hashes}; }
};

TEST(AssetTable, FindNeedsTheLeadingSlash) {
    const auto& t = embedded();
    EXPECT_TRUE(t.find("/index.html").has_value());
    EXPECT_FALSE(t.find("index.html").has_value());
    // A prefix of a real key must not match.
    EXPECT_FALSE(t.find("/index.htm").has_value());
    EXPECT_FALSE(t.find("").has_value());
}

TEST(AssetTable, HoldsEveryFrontEndFileWithItsExactBytes) {
    auto files = manifest();
    const auto& t = embedded();
    // Equal counts together with a successful lookup of each manifest key rule out entries the
    // manifest does not name.
    ASSERT_EQ(t.entries.size(), files.size());
    for (const auto& [key, path] : files) {
        auto got = t.get(key);
        ASSERT_TRUE(got.has_value()) << key;
        EXPECT_EQ(wexa_base::to_string(*got), slurp(path)) << key;
    }
    // Every file under app/web/ (npm's and the type check's aside) is in the table, and those are not.
    std::filesystem::path web(WEXA_WEB_DIR);
    for (const auto& f : std::filesystem::recursive_directory_iterator(web)) {
        auto rel = std::filesystem::relative(f.path(), web).generic_string();
        // The walk still descends into node_modules and merely skips what it finds there. The
        // "package" prefix covers package.json and package-lock.json, but also any other path that
        // begins that way.
        if (!f.is_regular_file() || rel.starts_with("node_modules/") || rel.starts_with("package")) continue;
        const bool check_only = rel == "tsconfig.json" || rel.starts_with("types/");
        // Tests both directions: a served file must be present, and a file used only for type
        // checking must be absent.
        EXPECT_EQ(t.find("/" + rel).has_value(), !check_only) << rel;
    }
    for (const char* key :
         {"/vendor/livekit/livekit-client.umd.js", "/vendor/livekit/livekit-client.e2ee.worker.js",
          "/vendor/livekit/LICENSE", "/vendor/qrcode-generator/qrcode.js", "/assets/plex-sans-var.woff2",
          "/assets/OFL-IBMPlex.txt"})
        EXPECT_TRUE(t.find(key).has_value()) << key;
}

TEST(AssetTable, ScriptHashesAreTheDigestsOfEveryJavaScriptFile) {
    std::vector<std::string> want;
    for (const auto& [key, path] : manifest()) {
        if (!key.ends_with(".js")) continue;
        std::string data = slurp(path);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
        // Base64 turns each started group of 3 bytes into 4 characters, so a 32-byte digest needs
        // 4 * 11 = 44. The NUL that EVP_EncodeBlock appends lands on the string's own terminator.
        std::string b64(4 * ((len + 2) / 3), '\0');
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, static_cast<int>(len));
        want.push_back("'sha256-" + b64 + "'");
    }
    // The manifest is ordered by key, while the table's hashes are expected in the order of their
    // text. The table's list is not sorted here, so its order is tested too.
    std::sort(want.begin(), want.end());
    const auto& t = embedded();
    std::vector<std::string> got(t.script_hashes.begin(), t.script_hashes.end());
    EXPECT_EQ(got, want);
    // 8 characters of "'sha256-", 44 of base64 and the closing quote make 53.
    for (const auto& h : got) EXPECT_EQ(h.size(), 53u) << h;
}

TEST(AssetTable, CorruptedEntryCountsAsMissing) {
    Fixture f(
        {{"/a.js", "let a = 1; let b = 2; let c = 3;"}, {"/index.html", "<!DOCTYPE html><title>x</title>"}});
    ASSERT_EQ(wexa_base::to_string(*f.table().get("/a.js")), "let a = 1; let b = 2; let c = 3;");
    auto truncated = f.data[0];
    // Without its last three bytes the Brotli stream is incomplete, whereas the other sample is
    // not a usable stream from the start.
    truncated.resize(truncated.size() - 3);
    const std::vector<unsigned char> garbage{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x12};
    for (const auto& bad : {truncated, garbage}) {
        std::vector<Entry> entries{{"/a.js", bad}, f.entries[1]};
        Table t{entries, {}};
        // The key alone satisfies find; get has to decompress and therefore fails. Serving treats
        // that like an absent file and falls back to the main page.
        EXPECT_TRUE(t.find("/a.js").has_value());
        EXPECT_FALSE(t.get("/a.js").has_value());
        auto served = serve(t, "/a.js");
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->path, "/index.html");
    }
}

TEST(AssetServe, RootAndEmptyPathServeTheMainPageWithItsPolicy) {
    // Both the empty path and a name without its leading slash must reach the same entry, although
    // a direct lookup refuses them.
    for (const char* path : {"/", "", "/index.html", "index.html"}) {
        auto s = serve(embedded(), path);
        ASSERT_TRUE(s.has_value()) << path;
        EXPECT_EQ(s->path, "/index.html") << path;
        EXPECT_EQ(s->content_type, "text/html");
        ASSERT_TRUE(s->csp.has_value());
        EXPECT_NE(s->csp->find("default-src 'self'; script-src 'self' 'sha256-"), std::string::npos)
            << *s->csp;
    }
}

TEST(AssetServe, IndexHeaderListsSelfThenEveryScriptHash) {
    auto s = serve(embedded(), "/index.html");
    ASSERT_TRUE(s && s->csp);
    std::string want = "script-src 'self'";
    for (auto h : embedded().script_hashes) want += " " + std::string(h);
    // The semicolon closes the directive, so a further source after the last hash would make the
    // search fail.
    want += ";";
    EXPECT_NE(s->csp->find(want), std::string::npos) << *s->csp;
}

TEST(AssetServe, FallbacksAreTriedInOrderWithTheLeadingSlash) {
    Fixture f({{"/index.html", "<!DOCTYPE html>main"},
               {"/about.html", "<!DOCTYPE html>about"},
               {"/docs/index.html", "<!DOCTYPE html>docs"},
               {"/docs.txt", "plain"}});
    auto t = f.table();
    struct Case {
        const char* request;
        const char* served;
    };
    // "/about" gains ".html", and "/docs" reaches its index page rather than the similarly named
    // "/docs.txt". A path that matches nothing gets the main page. "%64" is the letter d, so
    // decoding has to come before the lookup.
    for (auto c : {Case{"/about", "/about.html"}, Case{"/docs/", "/docs/index.html"},
                   Case{"/docs", "/docs/index.html"}, Case{"/nope", "/index.html"},
                   Case{"/docs.txt", "/docs.txt"}, Case{"/%64ocs.txt", "/docs.txt"}}) {
        auto s = serve(t, c.request);
        ASSERT_TRUE(s.has_value()) << c.request;
        EXPECT_EQ(s->path, c.served) << c.request;
    }
    // With no main page in the table the last fallback fails as well, and nothing is served.
    Fixture empty(std::vector<std::pair<std::string_view, std::string_view>>{{"/a.css", "x"}});
    EXPECT_FALSE(serve(empty.table(), "/nope").has_value());
}

TEST(AssetServe, OnlyPagesCarryThePolicyAndUnloadedFilesAreServed) {
    for (const char* path : {"/app.css", "/vendor/livekit/LICENSE", "/vendor/livekit/SHA256SUMS",
                             "/vendor/livekit/VERSION", "/assets/OFL-IBMPlex.txt"}) {
        auto s = serve(embedded(), path);
        ASSERT_TRUE(s.has_value()) << path;
        // Names without an extension must be answered as themselves, not replaced by a fallback
        // page.
        EXPECT_EQ(s->path, path);
        EXPECT_FALSE(s->csp.has_value()) << path;
        EXPECT_EQ(wexa_base::to_string(s->body), slurp(manifest().at(path)));
    }
}

TEST(AssetServe, ContentTypesOfTheSixKinds) {
    struct Case {
        const char* path;
        const char* type;
    };
    for (auto c :
         {Case{"/index.html", "text/html"}, Case{"/app.css", "text/css"}, Case{"/app.js", "text/javascript"},
          Case{"/assets/wexa-icon.svg", "image/svg+xml"}, Case{"/assets/plex-mono-400.woff2", "font/woff2"},
          Case{"/assets/OFL-IBMPlex.txt", "text/plain"}, Case{"/vendor/livekit/LICENSE", "text/plain"}}) {
        auto s = serve(embedded(), c.path);
        ASSERT_TRUE(s.has_value()) << c.path;
        EXPECT_EQ(s->content_type, c.type) << c.path;
    }
    // Leading bytes win over the extension.
    EXPECT_EQ(content_type("/x.bin", wexa_base::as_bytes("wOF2\x00\x01")), "font/woff2");
    EXPECT_EQ(content_type("/x", wexa_base::as_bytes("<svg xmlns=")), "image/svg+xml");
    // Neither the empty body nor the unknown extension gives a hint, which leaves the generic
    // type.
    EXPECT_EQ(content_type("/x.zzz", wexa_base::as_bytes("")), "application/octet-stream");
}

TEST(AssetServe, PercentDecodingReplacesInvalidUtf8) {
    EXPECT_EQ(percent_decode("/a%20b"), "/a b");
    // The two escapes form one character, so the UTF-8 check has to run on the decoded bytes
    // together. Checked singly, each would become a replacement character.
    EXPECT_EQ(percent_decode("/%C3%A9"), "/\xC3\xA9");
    EXPECT_EQ(percent_decode("/%FF"), "/\xEF\xBF\xBD");
    // Malformed or cut-off escapes stay as literal text.
    EXPECT_EQ(percent_decode("/%zz%4"), "/%zz%4");
}

}  // namespace
}  // namespace wexa_app_lib::assets
