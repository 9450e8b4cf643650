/*
 * Checks which log calls reach standard output under a filter and how a written line is laid out.
 * Both tests set the filter first, run their log calls inside capture, and then search the
 * returned text. The filter outlives the call that sets it, so a test has to set its own and not
 * rely on what ran before.
 */
#include "wexa-base/src/log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

namespace {

std::string capture(const std::function<void()>& body) {
    testing::internal::CaptureStdout();
    body();
    // Loggers may hold lines back, so they are flushed first and stdout after them; otherwise the
    // captured text could lack the last lines.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(Log, DefaultFilterShowsOnlyWarnAndError) {
    wexa_base::log::set_filter("");
    auto out = capture([] {
        wexa_base::log::debug("wexa_client::kt", "kt: debug line");
        wexa_base::log::info("wexa_client::kt", "kt: info line");
        wexa_base::log::warn("wexa_client::kt", "kt: save: {}", "disk full");
        wexa_base::log::error("wexa_client::kt", "kt: error line");
    });
    EXPECT_EQ(out.find("info line"), std::string::npos);
    EXPECT_EQ(out.find("debug line"), std::string::npos);
    EXPECT_NE(out.find("error line"), std::string::npos);
    // time stamp, level, target module, message
    std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z warning wexa_client::kt: kt: save: disk full\n)");
    EXPECT_TRUE(std::regex_search(out, line)) << out;
}

TEST(Log, FilterNamesLevelsPerTarget) {
    // The bare level applies to targets without an entry of their own, so debug passes for net but
    // not for kt.
    wexa_base::log::set_filter("info,wexa_client::net=debug");
    auto out = capture([] {
        wexa_base::log::info("wexa_client::kt", "kt: shown");
        wexa_base::log::debug("wexa_client::kt", "kt: hidden");
        wexa_base::log::debug("wexa_client::net", "net: shown too");
    });
    EXPECT_NE(out.find("kt: shown"), std::string::npos);
    EXPECT_EQ(out.find("kt: hidden"), std::string::npos);
    EXPECT_NE(out.find("net: shown too"), std::string::npos);
    wexa_base::log::set_filter("");
}
