#include "wexa-proto/src/utf8.hpp"

#include <gtest/gtest.h>

namespace {

using wexa_proto::utf8::lower;
using wexa_proto::utf8::trim;

TEST(Utf8Lower, MapsEveryScriptWithoutLocale) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"Design ABC", "design abc"},
        {"\xC3\x84rger", "\xC3\xA4rger"},          // Ä
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // ΣΑ
        {"I", "i"},                                // never the Turkish dotless i
        {"\xC4\xB0", "i\xCC\x87"},                 // İ grows to two characters
    };
    for (const auto& c : cases) EXPECT_EQ(lower(c.in), c.out) << c.in;
    // Ill-formed input never fails.
    EXPECT_FALSE(lower("A\xFF").empty());
}

TEST(Utf8Trim, DropsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim("  a b \t\n"), "a b");
    EXPECT_EQ(trim("\xE3\x80\x80x\xC2\xA0"), "x");      // ideographic space, no-break space
    EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim("\xFF "), "\xFF");
}

}  // namespace
