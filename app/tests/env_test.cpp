/*
 * Checks the readers that take settings from a list of NAME=value strings: home addresses, the API
 * base and the data directory. They get the list as an argument, so these tests need not alter the
 * real environment. The logging test does, and it captures standard output to see which levels get
 * through.
 */
#include "app/src/state/env.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "wexa-base/src/log.hpp"

namespace wexa_app_lib {
namespace {

TEST(Env, HomeVariablesMapToLowerCaseDottedHomes) {
    std::vector<std::string> env{"PATH=/usr/bin",
                                 "WEXA_HOME_ACME_ORG=http://127.0.0.1:9",
                                 "WEXA_HOME_FOO_BAR_NET=https://foo",
                                 "WEXA_HOMEX=ignored",
                                 "WEXA_HOME_=empty",
                                 "WEXA_HOME_acme_org=http://later",
                                 "WEXA_HOME_BAD=\xFF\xFE",
                                 "WEXA_API=https://api.elsewhere"};
    // Underscores after the prefix become dots and letters become lower case, so FOO_BAR_NET gives
    // foo.bar.net. WEXA_HOMEX lacks the final underscore and is skipped, a bare prefix gives the
    // empty name, and the value that is not UTF-8 is dropped. The later acme_org entry replaces
    // the earlier one.
    auto homes = homes_from_env(env);
    EXPECT_EQ(homes, (std::map<std::string, std::string>{
                         {"", "empty"}, {"acme.org", "http://later"}, {"foo.bar.net", "https://foo"}}));
    std::vector<std::string> one{"WEXA_HOME_ACME_ORG=http://127.0.0.1:9"};
    EXPECT_EQ(homes_from_env(one).at("acme.org"), "http://127.0.0.1:9");
}

TEST(Env, ApiOverrideOnlyWhenValidUtf8) {
    EXPECT_EQ(api_from_env(std::vector<std::string>{"WEXA_API=https://x"}), "https://x");
    // 0xC3 opens a two-byte UTF-8 sequence whose second byte is missing.
    EXPECT_EQ(api_from_env(std::vector<std::string>{"WEXA_API=\xC3"}), std::nullopt);
    EXPECT_EQ(api_from_env(std::vector<std::string>{"WEXA_APIX=https://x"}), std::nullopt);
}

TEST(Env, DataDirectoryFollowsXdgThenHome) {
    using V = std::vector<std::string>;
    EXPECT_EQ(app_data_dir(V{"HOME=/home/u", "XDG_DATA_HOME=/x/data"}, "a.b.app"), "/x/data/a.b.app");
    // A relative XDG_DATA_HOME is ignored, as if it were not set.
    EXPECT_EQ(app_data_dir(V{"HOME=/home/u", "XDG_DATA_HOME=relative"}, "a.b.app"),
              "/home/u/.local/share/a.b.app");
    EXPECT_EQ(app_data_dir(V{"HOME=/home/u"}, "a.b.app"), "/home/u/.local/share/a.b.app");
    EXPECT_EQ(app_data_dir(V{}, "a.b.app"), std::nullopt);
}

TEST(Logging, WithoutTheFilterVariableOnlyWarningsAndErrorsAppear) {
    // Must come before setup_logging, so that a level set in the developer's shell cannot change
    // the result.
    unsetenv("SPDLOG_LEVEL");
    setup_logging();
    testing::internal::CaptureStdout();
    wexa_base::log::debug("wexa_app_lib::test", "test: debug line");
    wexa_base::log::info("wexa_app_lib::test", "test: info line");
    wexa_base::log::warn("wexa_app_lib::test", "test: warn line");
    wexa_base::log::error("wexa_app_lib::test", "test: error line");
    // Flushes buffered output while the capture is still active, or late lines could miss it.
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("debug line"), std::string::npos);
    EXPECT_EQ(out.find("info line"), std::string::npos);
    EXPECT_NE(out.find("warning wexa_app_lib::test: test: warn line"), std::string::npos) << out;
    EXPECT_NE(out.find("error wexa_app_lib::test: test: error line"), std::string::npos) << out;
}

}  // namespace
}  // namespace wexa_app_lib
