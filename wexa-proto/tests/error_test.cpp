/*
 * Pins the display texts of Error values and the quoting of foreign text inside them. Rejected
 * identities and key names are shown in the form that quoted_form gives, so a message stays on one
 * line and reveals characters that would be invisible.
 */
#include "wexa-proto/src/error.hpp"

#include <gtest/gtest.h>

#include "wexa-proto/src/identity.hpp"

namespace wexa_proto {
namespace {

TEST(ErrorTest, DisplayTexts) {
    const std::pair<Error, std::string> cases[] = {
        {Error::InvalidIdentity{"bob"}, "invalid identity \"bob\""},
        {Error::BadEncoding{encoding_word::kBase64}, "bad encoding: base64"},
        {Error::BadEncoding{encoding_word::kKey32}, "bad encoding: expected 32-byte key"},
        {Error::BadSignature{}, "signature does not verify"},
        {Error::UnknownHomeKey{"k\"1"}, "unknown home key \"k\\\"1\""},
        {Error::Expired{}, "attestation expired or not yet valid"},
        {Error::WrongHome{"evil.example", "acme.org"}, "attestation is for evil.example, expected acme.org"},
        {Error::ClockSkew{}, "request clock skew too large"},
    };
    for (const auto& [e, text] : cases) {
        EXPECT_EQ(e.to_string(), text);
        // Both ways of printing must agree, so text built with fmt reads the same as to_string().
        EXPECT_EQ(fmt::format("{}", e), text);
    }
}

TEST(ErrorTest, RejectedIdentityIsShownQuoted) {
    const auto r = parse_account("bob");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "invalid identity \"bob\"");
    // Refused for the line feed in the user part; the message must show it as a backslash and an
    // n, not as a line break.
    const auto lf = parse_account("bob\n@acme.org");
    ASSERT_FALSE(lf.ok());
    EXPECT_EQ(lf.error().to_string(), "invalid identity \"bob\\n@acme.org\"");
}

TEST(ErrorTest, QuotedFormEscapesWhatWouldHideOrDistortTheText) {
    // Most escapes give the code point in lower-case hex without leading zeros: the bytes CD B8
    // decode to 13 * 64 + 56 = 888, which is 378 in hex. Some inputs are split into two literals
    // because a following b or c would be read as part of the hex escape.
    const std::pair<std::string, std::string> cases[] = {
        {"plain it's", "\"plain it's\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\t\r\n", "\"\\t\\r\\n\""},
        {std::string("a\0b", 3), "\"a\\0b\""},
        {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
        {"e\xcc\x81", "\"e\\u{301}\""},  // combining acute accent
        {"\xc3\xa9", "\"\xc3\xa9\""},    // precomposed é as it is
        {"a\xe2\x80\x8b"
         "b",
         "\"a\\u{200b}b\""},  // zero-width space (Cf)
        {"a b\xc2\xa0"
         "c",
         "\"a b\\u{a0}c\""},  // only U+0020 of Zs stays
        {"\xe3\x80\x80", "\"\\u{3000}\""},
        {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u{2028}\\u{2029}\""},
        {"\xee\x80\x80", "\"\\u{e000}\""},             // private use
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji as it is
        {"\xcd\xb8", "\"\\u{378}\""},                  // unassigned
        {"\xef\xb8\x8f", "\"\\u{fe0f}\""},             // variation selector (Grapheme_Extend)
        {"a\xff"
         "b",
         "\"a\\xffb\""},  // not UTF-8
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quoted_form(in), out) << in;
}

}  // namespace
}  // namespace wexa_proto
