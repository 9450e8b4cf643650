/*
 * Pins the exact text of each error kind, through to_string and through fmt, and checks that
 * engine errors wrapped by mls and encoding land in the right kind.
 */
#include "wexa-core/src/error.hpp"

#include <gtest/gtest.h>

namespace wexa_core {
namespace {

TEST(Error, DisplayTexts) {
    struct Case {
        Error error;
        std::string text;
    };
    // The second identity holds a quote, a backslash and a newline, which must come out escaped so
    // that the message stays on one line.
    const Case cases[] = {
        {Error::InvalidIdentity{"bob"}, R"(invalid identity "bob": expected account@home/device)"},
        {Error::InvalidIdentity{"a\"b\\c\nd"},
         R"(invalid identity "a\"b\\c\nd": expected account@home/device)"},
        {Error::CryptoProvider{"storage lock"}, "crypto provider: storage lock"},
        {Error::Mls{"group id length"}, "mls: group id length"},
        {Error::Encoding{"corrupt MLS state"}, "encoding: corrupt MLS state"},
        {Error::Ciphersuite{0x0001},
         "peer used ciphersuite MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519; WEXA only accepts X-Wing"},
        {Error::NotMember{"eve@example.org/phone"},
         "eve@example.org/phone is not a member of this conversation"},
        {Error::NoSuchConversation{}, "no such conversation"},
        {Error::CommitPending{}, "a commit is already pending; confirm or discard it first"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", Error{Error::NoSuchConversation{}}), "no such conversation");
}

TEST(Error, EngineFailuresKeepTheirDescription) {
    const wexa_mls::Error engine{wexa_mls::Errc::Invalid, "leaf signature", 0};
    const Error e = mls(engine);
    ASSERT_TRUE(e.is<Error::Mls>());
    // The expected text is built from the engine's own description, so the test holds the prefix
    // fixed but not the engine's wording.
    EXPECT_EQ(e.to_string(), "mls: " + wexa_mls::to_string(engine));
    EXPECT_TRUE(encoding(engine).is<Error::Encoding>());
}

}  // namespace
}  // namespace wexa_core
