#include "wexa-core/src/identity.hpp"

#include <gtest/gtest.h>

namespace wexa_core {
namespace {

TEST(ParseIdentity, AcceptsDeviceIdsAndSplitsThem) {
    struct Case {
        std::string text;
        std::string user, home, device;
    };
    const Case cases[] = {
        {"alice@example.org/laptop", "alice", "example.org", "laptop"},
        // The home may begin or end with a dot here.
        {"alice@.example.org/phone", "alice", ".example.org", "phone"},
        {"alice@example.org./phone", "alice", "example.org.", "phone"},
        // The first slash after the at sign ends the home; user and device keep capitals.
        {"Bob@a.b/Tab", "Bob", "a.b", "Tab"},
        {std::string(128, 'u') + "@x.y/" + std::string(128, 'd'), std::string(128, 'u'), "x.y",
         std::string(128, 'd')},
    };
    for (const auto& c : cases) {
        auto r = parse_identity(c.text);
        ASSERT_TRUE(r.ok()) << c.text;
        EXPECT_EQ(r->user, c.user);
        EXPECT_EQ(r->home, c.home);
        EXPECT_EQ(r->device, c.device);
    }
}

TEST(ParseIdentity, RefusesWithTheWholeText) {
    const std::string cases[] = {
        "",
        "alice",
        "alice@example.org",         // no slash after the at sign
        "a/b@example.org",           // the slash comes before the at sign
        "alice@Example.org/phone",   // upper-case home
        "alice@example/phone",       // home without a dot
        "@example.org/phone",        // empty user
        "alice@example.org/",        // empty device
        "alice@example.org/ph one",  // white space
        "alice@example.org/ph\x01",  // control character
        "alice@example.org/a/b",     // slash in the device
        "alice@example.org/a@b",     // at sign in the device
        "al\xff@example.org/phone",  // invalid UTF-8
        std::string(129, 'u') + "@x.y/d",
    };
    for (const auto& text : cases) {
        auto r = parse_identity(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error(), Error{Error::InvalidIdentity{text}});
    }
}

TEST(Fingerprint, GroupsTheFirstSixteenBytes) {
    struct Case {
        wexa_base::Bytes input;
        std::string text;
    };
    wexa_base::Bytes twenty(20);
    for (std::size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<std::uint8_t>(0xA0 + i);
    const Case cases[] = {
        {{}, ""},
        {{0xAB}, "ab"},
        {{0x01, 0x02, 0x03}, "0102 03"},
        {twenty, "a0a1 a2a3 a4a5 a6a7 a8a9 aaab acad aeaf"},
    };
    for (const auto& c : cases) EXPECT_EQ(fingerprint(c.input), c.text);
    EXPECT_EQ(fingerprint(wexa_base::Bytes(32, 0xFF)).size(), 39u);
}

TEST(IdentityText, ReplacesInvalidSequences) {
    EXPECT_EQ(identity_text(wexa_base::as_bytes("a\xc3\xa9z")), "a\xc3\xa9z");
    EXPECT_EQ(identity_text(wexa_base::as_bytes("a\xffz")), "a\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace wexa_core
