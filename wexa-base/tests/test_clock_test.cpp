/*
 * Checks a clock that adds a millisecond offset, read from a text file, to the time of a base
 * clock. The tests write the file and then advance a manual base clock, because a changed file is
 * noticed only when a second of base time has passed since the last read. Sleeping is left to the
 * base clock.
 */
#include "wexa-base/src/test_clock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

using namespace wexa_base::rt;

namespace {

class OffsetFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // A random directory name keeps concurrent runs from sharing an offset file.
        dir_ =
            std::filesystem::temp_directory_path() / ("wexa-clock-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "offset").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }

    std::filesystem::path dir_;
    std::string path_;
    ManualClock base_{1'700'000'000'000ULL};
};

}  // namespace

TEST_F(OffsetFile, AddsTheOffsetAndRereadsAtMostOnceASecond) {
    write("301000\n");
    OffsetFileClock clock(path_, base_);
    EXPECT_EQ(clock.now_ms(), 1'700'000'301'000ULL);
    write("-5000");
    base_.advance_ms(999);
    // 999 ms after the first read the old offset of 301000 still applies; one more millisecond
    // brings in -5000, and the time goes backwards.
    EXPECT_EQ(clock.now_ms(), 1'700'000'301'999ULL) << "read again within the second";
    base_.advance_ms(1);
    EXPECT_EQ(clock.now_ms(), 1'699'999'996'000ULL);
}

TEST_F(OffsetFile, KeepsTheLastOffsetWhenTheFileIsNotOne) {
    OffsetFileClock clock(path_, base_);
    EXPECT_EQ(clock.now_ms(), 1'700'000'000'000ULL) << "no file yet: no offset";
    // Blanks around the number are accepted, unlike the blank inside "1 2" below.
    write(" 7 ");
    base_.advance_ms(1000);
    EXPECT_EQ(clock.now_ms(), 1'700'000'001'007ULL);
    const std::string too_long(65, '1');
    for (const char* bad : {"", "12x", "1 2", "+", "99999999999999999999", too_long.c_str()}) {
        write(bad);
        // A full second each time, so that every bad text is really read and not hidden by the
        // earlier reading.
        base_.advance_ms(1000);
        EXPECT_EQ(clock.now_ms() - base_.now_ms(), 7U) << "'" << bad << "'";
    }
    std::filesystem::remove(path_);
    base_.advance_ms(1000);
    EXPECT_EQ(clock.now_ms() - base_.now_ms(), 7U);
}

TEST_F(OffsetFile, StopsAtTheEndsAndSleepsOnItsBase) {
    // The smallest signed 64-bit offset would take the time below zero, so it stops at 0.
    write("-9223372036854775808");
    OffsetFileClock low(path_, base_);
    EXPECT_EQ(low.now_ms(), 0U);
    write("9223372036854775807");
    // Five below the top, so adding the largest offset would wrap around if it were not capped.
    ManualClock late(UINT64_MAX - 5);
    OffsetFileClock high(path_, late);
    EXPECT_EQ(high.now_ms(), UINT64_MAX);

    CancelToken cancel;
    // This clock reads 0 throughout, yet the sleep ends after 500 ms of base time.
    std::thread sleeper([&] { EXPECT_TRUE(low.sleep_ms(500, cancel)); });
    ASSERT_TRUE(base_.wait_for_sleepers(1));
    base_.advance_ms(500);
    sleeper.join();
}

TEST(TestClockSwitch, UnsetOrEmptyLeavesTheProcessClock) {
    // Addresses are compared, so even a replacement showing the same time would be noticed.
    Clock* before = &process_clock();
    install_test_clock(nullptr);
    install_test_clock("");
    EXPECT_EQ(&process_clock(), before);
}
