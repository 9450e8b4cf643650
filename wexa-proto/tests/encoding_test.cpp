/*
 * Pins the strict base64 pair b64 and unb64 and the whole-second clock now(). The decoder must
 * accept only the text that the encoder would give, so the round trip and the refusal list belong
 * together. The last test swaps the shared clock and has to put it back for code that reads the
 * real time.
 */
#include "wexa-proto/src/encoding.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "wexa-base/src/runtime.hpp"

namespace wexa_proto {
namespace {

TEST(EncodingTest, B64IsStandardAndPadded) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"\xfb\xff", "+/8="},
    };
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(b64(wexa_base::as_bytes(plain)), text);
        const auto back = unb64(text);
        ASSERT_TRUE(back.ok()) << text;
        EXPECT_EQ(wexa_base::to_string(*back), plain);
    }
}

TEST(EncodingTest, Unb64RefusesEverythingNonCanonical) {
    // YR== and YWJ= have a proper length and alphabet but set bits that the last byte does not
    // use; a lenient decoder would read YR== as 0x61, the same as YQ==.
    for (const std::string bad : {"YQ", "YQ=", "YQ===", "YR==", "YWJ=", "YW I=", "YWI=\n",
                                  "-_8=", "YQ==YQ==", "=YQ=", "Y", "YWJjZA", "YWJj====", "YQ\0="}) {
        const auto r = unb64(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().to_string(), "bad encoding: base64") << bad;
    }
    EXPECT_EQ(unb64("YQ==").value(), wexa_base::Bytes{0x61});
    EXPECT_TRUE(unb64("").value().empty());
}

TEST(EncodingTest, NowIsTheSystemClockInWholeSeconds) {
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const auto t = now();
    EXPECT_GE(t, static_cast<std::uint64_t>(before));
    // The clock may tick over between the two reads, hence one second of slack.
    EXPECT_LE(t, static_cast<std::uint64_t>(before) + 1);
}

// Counted from the system clock, whole seconds; 0 while it is set before 1970.
TEST(EncodingTest, NowBeforeAndAfter1970) {
    using std::chrono::system_clock;
    using namespace std::chrono_literals;
    // Static, so that the lambda below can read it without a capture.
    static system_clock::time_point at;
    wexa_base::rt::SystemClock fixed([] { return at; });
    wexa_base::rt::set_clock(&fixed);
    const std::pair<system_clock::time_point, std::uint64_t> cases[] = {
        {system_clock::time_point{}, 0},
        {system_clock::time_point{} - 1s, 0},
        {system_clock::time_point{} - 1ms, 0},
        {system_clock::time_point{} - 100000h, 0},
        {system_clock::time_point{} + 1999ms, 1},
        {system_clock::time_point{} + 1700000000s + 999ms, 1700000000},
    };
    for (const auto& [tp, secs] : cases) {
        at = tp;
        // EXPECT goes on after a mismatch, so the loop still reaches the reset below.
        EXPECT_EQ(now(), secs) << tp.time_since_epoch().count();
    }
    wexa_base::rt::set_clock(nullptr);
}

}  // namespace
}  // namespace wexa_proto
