/*
 * Builds the application context from the embedded assets and compares its package data, icon,
 * updater settings, window and security values with fixed expectations. The later tests pass a
 * build function to generated::inner, which runs it on a thread with a chosen stack size and
 * returns either the context or a failure kind with a text. inner_or_exit is checked in death
 * tests, because there a failure ends the process.
 */
#include "app/src/state/context.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>

#include "app/src/webview/api_scripts.hpp"
#include "app/src/webview/csp.hpp"

namespace wexa_app_lib {
namespace {

// The context is built once, on first use, and shared read-only by the tests that call this. A
// failed build is recorded with EXPECT because ASSERT needs a function that returns void, and this
// lambda returns a value.
const Context& ctx() {
    static const Context c = [] {
        auto r = build_context(assets::embedded());
        EXPECT_TRUE(r.ok());
        return std::move(r).value();
    }();
    return c;
}

TEST(Context, PackageInformation) {
    const auto& p = ctx().package;
    EXPECT_EQ(p.name, "WEXA");
    EXPECT_EQ(p.version, (SemVer{0, 14, 9}));
    EXPECT_EQ(p.crate_name, "wexa-app");
    EXPECT_EQ(p.description, "WEXA: end-to-end encrypted messenger (desktop + Android test app)");
    EXPECT_EQ(p.authors, "");
}

TEST(Context, DefaultIconIsOpaqueThirtyTwoSquare) {
    const auto& icon = ctx().default_icon;
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.height, 32);
    // 32 x 32 pixels at four bytes each make 4096.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    bool light = false, dark = false;
    // Steps one pixel at a time: offset 0 is red and offset 3 is alpha. Red alone is enough to
    // tell light pixels from dark ones.
    for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
        EXPECT_EQ(icon.rgba[i + 3], 255) << i;
        light |= icon.rgba[i] > 200;
        dark |= icon.rgba[i] < 40;
    }
    EXPECT_TRUE(light && dark);  // a glyph on a dark square
}

TEST(Context, UpdaterSettings) {
    // at() throws on a missing key, so an absent section fails the test instead of reading an
    // undefined value.
    const auto& u = ctx().config.plugins.at("updater");
    ASSERT_EQ(u.at("endpoints").size(), 1u);
    EXPECT_TRUE(u.at("endpoints")[0].get<std::string>().ends_with("/updates/stable/latest.json"));
    EXPECT_TRUE(u.at("endpoints")[0].get<std::string>().starts_with("https://"));
    auto key = u.at("pubkey").get<std::string>();
    ASSERT_EQ(key.size(), 152u);
    std::string text(114 + 3, '\0');
    // Every four characters give three bytes, so 152 characters give 152 / 4 * 3 = 114. Malformed
    // input returns -1, which the next check also catches.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                            reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
    ASSERT_EQ(n, 114);  // no padding in 152 characters
    text.resize(114);
    EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key"));
    // Padding would decode to zero bytes at the end, so a final newline also shows that the text
    // fills all 114 bytes.
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(u.at("requireSignedVersion"), true);
    EXPECT_EQ(u.at("windows"), (nlohmann::json{{"installMode", "passive"}}));
}

TEST(Context, MainWindowAndSecurity) {
    const auto& c = ctx().config;
    EXPECT_EQ(c.product_name, "WEXA");
    EXPECT_EQ(c.main_binary, "wexa");
    EXPECT_TRUE(c.identifier.ends_with(".app"));
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "WEXA");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ((std::pair{w.width, w.height}), (std::pair{1040, 720}));
    EXPECT_EQ((std::pair{w.min_width, w.min_height}), (std::pair{360, 520}));
    EXPECT_TRUE(w.centered && w.resizable && w.maximizable && w.minimizable && w.closable && w.drag_drop);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.zoom_hotkeys || w.incognito);
    EXPECT_EQ(w.background, (Rgba{0, 0, 0, 255}));
    // policy() changes with set_conferencing, so the two agree only while the conferencing address
    // is the same as when the context was built.
    EXPECT_EQ(c.security.csp, csp::policy());
    EXPECT_TRUE(c.security.freeze_prototype);
    EXPECT_FALSE(c.security.asset_protocol);
    EXPECT_EQ(ctx().api_scripts.size(), 5u);
    EXPECT_NE(freeze_script().find("Object.freeze(Object.prototype)"), std::string::npos);
    EXPECT_EQ(c.icons.size(), 5u);
}

TEST(Context, VersionParsing) {
    // Exactly three numbers are required. A pre-release or build suffix is accepted and does not
    // affect the result, while a leading zero, an empty part, a fourth part or a trailing space is
    // refused.
    EXPECT_EQ(parse_version("0.14.9").value(), (SemVer{0, 14, 9}));
    EXPECT_EQ(parse_version("1.2.3-rc.1+b5").value(), (SemVer{1, 2, 3}));
    for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "a.b.c", "1..3", "1.2.3 "})
        EXPECT_FALSE(parse_version(bad).ok()) << bad;
}

TEST(ContextThread, RunsTheBuildOnAnEightMebibyteStack) {
    std::size_t stack = 0;
    // The build function measures the stack of the thread it runs on, then does the real build.
    // `stack` is captured by reference and read only after inner has returned.
    auto r = generated::inner(assets::embedded(), [&](const assets::Table& t) {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        return build_context(t);
    });
    ASSERT_TRUE(r.ok());
    // At least, not exactly, because the system may round a stack size up.
    EXPECT_GE(stack, 8u * 1024 * 1024);
    EXPECT_EQ(r->package.name, "WEXA");
}

TEST(ContextThread, FailedBuildIsReportedAndThrowingCountsAsFailure) {
    auto failing = generated::inner(assets::embedded(),
                                    [](const assets::Table&) -> wexa_base::Result<Context, std::string> {
                                        return wexa_base::fail(std::string("bad pattern"));
                                    });
    ASSERT_FALSE(failing.ok());
    EXPECT_EQ(failing.error().kind, generated::Failure::Build);
    EXPECT_EQ(failing.error().text, "bad pattern");
    // An exception leaving a thread's start function would terminate the process, so inner has to
    // turn it into an ordinary Build failure.
    auto throwing = generated::inner(
        assets::embedded(),
        [](const assets::Table&) -> wexa_base::Result<Context, std::string> { throw std::bad_alloc(); });
    ASSERT_FALSE(throwing.ok());
    EXPECT_EQ(throwing.error().kind, generated::Failure::Build);
}

TEST(ContextThreadDeathTest, FailedBuildEndsTheProcessWithCode101) {
    // The threadsafe style runs the test binary afresh for the child process instead of only
    // forking, which matters when the code under test starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(generated::inner_or_exit(assets::embedded(),
                                         [](const assets::Table&) -> wexa_base::Result<Context, std::string> {
                                             return wexa_base::fail(std::string("boom"));
                                         }),
                testing::ExitedWithCode(101), "generated application context failed during creation");
}

TEST(ContextThread, ThreadThatCannotStartIsReported) {
    // No address space holds a stack this large.
    auto r = generated::inner(assets::embedded(), build_context, SIZE_MAX / 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, generated::Failure::Thread);
    EXPECT_FALSE(r.error().text.empty());
}

TEST(ContextThreadDeathTest, ThreadThatCannotStartIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern stops at the colon because the rest is the system's reason. The 8MiB wording is
    // expected even though another size is requested here.
    EXPECT_EXIT(generated::inner_or_exit(assets::embedded(), build_context, SIZE_MAX / 2),
                testing::ExitedWithCode(101), "unable to create thread with 8MiB stack: ");
}

}  // namespace
}  // namespace wexa_app_lib
