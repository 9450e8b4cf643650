#include "wexa-client/src/error.hpp"

#include <gtest/gtest.h>

namespace wexa_client {
namespace {

TEST(Error, DisplayTexts) {
    struct Row {
        Error error;
        const char* text;
    };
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
        EXPECT_EQ(fmt::format("{}", r.error), r.text);
    }
}

TEST(Error, LayerConversionsKeepTheSourceText) {
    struct ProtoError {
        std::string text;
    };
    auto proto = Error::from_protocol(std::string("signature does not verify"));
    EXPECT_TRUE(proto.is<Error::Security>());
    EXPECT_EQ(proto.to_string(), "security: signature does not verify");
    auto mls = Error::from_mls(std::string("no such conversation"));
    EXPECT_TRUE(mls.is<Error::Crypto>());
    EXPECT_EQ(mls.to_string(), "crypto: no such conversation");
}

TEST(Error, CallersBranchOnTheAlternative) {
    Result<int> r = fail(Error::Server{429, "slow down"});
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().get<Error::Server>(), nullptr);
    EXPECT_EQ(r.error().get<Error::Server>()->status, 429);
    EXPECT_FALSE(r.error().is<Error::Conflict>());
}

}  // namespace
}  // namespace wexa_client
