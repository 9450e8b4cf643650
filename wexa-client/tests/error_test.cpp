/*
 * Pins the texts of the client error type and the way errors from the protocol and MLS layers turn
 * into it. Lower-layer errors convert implicitly, so a function returning the client's Result can
 * pass them up through WEXA_TRY; protocol errors become Security and MLS errors become Crypto,
 * each keeping its own text after the new prefix. Callers can then branch on the alternative
 * instead of parsing the text.
 */
#include "wexa-client/src/records/error.hpp"

#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/error.hpp"

#include <gtest/gtest.h>

namespace wexa_client {
namespace {

TEST(Error, DisplayTexts) {
    struct Row {
        Error error;
        const char* text;
    };
    // An empty detail still leaves the prefix with its colon and trailing space. Refused shows its
    // text with no prefix, and KeysChanged builds a whole sentence around the address.
    const Row rows[] = {
        {Error::Network{"timed out"}, "network: timed out"},
        {Error::NotAuthorized{"bad signature"}, "not authorized: bad signature"},
        {Error::NotAuthorized{""}, "not authorized: "},
        {Error::Server{503, "busy"}, "server error 503: busy"},
        {Error::Server{503, ""}, "server error 503: "},
        {Error::Conflict{}, "conflict"},
        {Error::NotFound{}, "not found"},
        {Error::Protocol{"bad response: x"}, "protocol: bad response: x"},
        {Error::Security{"signature does not verify"}, "security: signature does not verify"},
        {Error::KeysChanged{"bob@x.org"},
         "bob@x.org's keys changed; compare safety numbers, then accept the change to keep messaging"},
        {Error::Crypto{"no such conversation"}, "crypto: no such conversation"},
        {Error::Storage{"state: eof"}, "storage: state: eof"},
        {Error::Refused("not signed in"), "not signed in"},
        {Error::Queued{"offline"}, "queued: offline"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.error.to_string(), r.text);
        // Formatting through fmt has to agree with to_string().
        EXPECT_EQ(fmt::format("{}", r.error), r.text);
    }
}

TEST(Error, ProtocolLayerErrorsAreSecurityErrors) {
    Error e = wexa_proto::Error(wexa_proto::Error::BadSignature{});
    EXPECT_TRUE(e.is<Error::Security>());
    EXPECT_EQ(e.to_string(), "security: signature does not verify");
    // Propagates through a result without an explicit conversion.
    auto step = []() -> Result<int> {
        // The inner result carries the protocol layer's error type, which differs from the one the
        // lambda returns.
        wexa_base::Result<int, wexa_proto::Error> inner = wexa_base::fail(
            wexa_proto::Error(wexa_proto::Error::BadEncoding{wexa_proto::encoding_word::kBase64}));
        // On failure this returns from the lambda at once, converting the error on the way, so v
        // is never used here.
        WEXA_TRY(int v, std::move(inner));
        return v;
    };
    auto r = step();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "security: bad encoding: base64");
}

TEST(Error, MlsLayerErrorsAreCryptoErrors) {
    auto step = []() -> Result<int> {
        // Same path as for protocol errors, but this source type has to land in Crypto, not
        // Security.
        wexa_base::Result<int, wexa_core::Error> inner =
            wexa_base::fail(wexa_core::Error(wexa_core::Error::NoSuchConversation{}));
        WEXA_TRY(int v, std::move(inner));
        return v;
    };
    auto r = step();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<Error::Crypto>());
    EXPECT_EQ(r.error().to_string(), "crypto: no such conversation");
}

TEST(Error, CallersBranchOnTheAlternative) {
    Result<int> r = fail(Error::Server{429, "slow down"});
    ASSERT_FALSE(r.ok());
    // get() gives a pointer to the held alternative, so it is checked before status is read
    // through it.
    ASSERT_NE(r.error().get<Error::Server>(), nullptr);
    EXPECT_EQ(r.error().get<Error::Server>()->status, 429);
    EXPECT_FALSE(r.error().is<Error::Conflict>());
}

}  // namespace
}  // namespace wexa_client
