/*
 * Pins the rules for texts of the form user@home and user@home/device. valid_part and valid_home
 * judge single pieces; parse_account and parse_device split a text and hold its pieces to those
 * rules, and account_of gives back the front of a device text. A failure reports the whole input
 * and not the piece at fault.
 */
#include "wexa-proto/src/identity.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wexa_proto {
namespace {

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(IdentityTest, ValidPartAndHomeFollowTheirRules) {
    // Expected verdicts of both rules for one text. A valid home in this table is a valid part
    // too, as the home rule only adds demands.
    struct Case {
        std::string text;
        bool part;
        bool home;
    };
    // The limit of 128 counts bytes, not letters: 64 two-byte letters fit, while 65 make 130. A
    // home also needs a dot that is neither first nor last, and no ASCII capitals.
    const Case cases[] = {
        {"bob", true, false},
        {"acme.org", true, true},
        {"Bob-O'Neil!", true, false},
        {repeat("a", 128), true, false},
        {repeat("a", 129), false, false},
        {repeat("\xc3\xa9", 64), true, false},  // 64 two-byte letters = 128 bytes
        {repeat("\xc3\xa9", 65), false, false},
        {repeat("a", 124) + ".org", true, true},
        {repeat("a", 125) + ".org", false, false},
        {"", false, false},
        {"a b", false, false},
        {"a\xc2\xa0"
         "b.c",
         false, false},  // U+00A0
        {"a\xe3\x80\x80"
         "b.c",
         false, false},  // U+3000
        {"a\xe2\x80\x8b"
         "b.c",
         true, true},  // U+200B is not white space
        {"a\xe2\x80\xaf"
         "b.c",
         false, false},  // U+202F
        {"a\tb.c", false, false},
        {"a\nb", false, false},
        {"a\x7f"
         "b.c",
         false, false},
        {"a\xc2\x85"
         "b.c",
         false, false},  // U+0085
        {"a\xc2\x9f"
         "b.c",
         false, false},  // U+009F
        {"a/b.c", false, false},
        {"a@b.c", false, false},
        {"Acme.org", true, false},
        {"acme.Org", true, false},
        {"acme.\xc3\x89x", true, true},  // non-ASCII capitals are not case-checked
        {"acmeorg", true, false},
        {".acme.org", true, false},
        {"acme.org.", true, false},
        {".", true, false},
        {"a\xff"
         "b.c",
         false, false},  // not UTF-8
        {"a\xc0\xaf"
         "b.c",
         false, false},  // overlong "/"
        {"a\xed\xa0\x80"
         "b.c",
         false, false},  // surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_part(c.text), c.part) << c.text;
        EXPECT_EQ(valid_home(c.text), c.home) << c.text;
    }
}

TEST(IdentityTest, ParseAccountSplitsAtTheFirstAt) {
    // Kept in a named string because the result holds views into it, which would dangle if the
    // text were a temporary.
    const std::string text = "Ann@acme.org";
    const auto parts = parse_account(text);
    ASSERT_TRUE(parts.ok());
    EXPECT_EQ(parts->user, "Ann");
    EXPECT_EQ(parts->home, "acme.org");
    EXPECT_EQ(parts->user.data(), text.data());  // views, not copies

    for (const std::string bad : {"bob", "@acme.org", "ann@", "a@b@c.d", "ann@ACME.org", "ann@acme",
                                  "a b@c.d", "u@x.org/d/x", "acme.org@evil.example/x"}) {
        const auto r = parse_account(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error(), Error(Error::InvalidIdentity{bad})) << bad;
    }
}

TEST(IdentityTest, ParseDeviceSplitsAtTheFirstAtAndTheFollowingSlash) {
    const auto parts = parse_device("ann@acme.org/Laptop");
    ASSERT_TRUE(parts.ok());
    EXPECT_EQ(parts->user, "ann");
    EXPECT_EQ(parts->home, "acme.org");
    EXPECT_EQ(parts->device, "Laptop");
    // A slash in the user part is refused by the part rule, not taken as the separator.
    EXPECT_FALSE(parse_device("a/b@acme.org/d").ok());

    for (const std::string bad :
         {"ann@acme.org", "ann@acme.org/", "@acme.org/d", "ann@/d", "u@x.org/d/x", "a@b@c.d/x",
          "ann@.acme.org/d", "ann@acme.org./d", "ann@Acme.org/d", "ann@acme.org/d e", "ann"}) {
        const auto r = parse_device(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error(), Error(Error::InvalidIdentity{bad})) << bad;
    }
}

TEST(IdentityTest, AccountOfIsTheTextUpToTheSlash) {
    EXPECT_EQ(account_of("ann@acme.org/laptop").value(), "ann@acme.org");
    // A plain account is refused and not handed back as it is: the input has to be a full device
    // text.
    const auto bad = account_of("ann@acme.org");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), "invalid identity \"ann@acme.org\"");
}

}  // namespace
}  // namespace wexa_proto
