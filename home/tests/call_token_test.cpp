/*
 * Mints one call token and checks that it reads back with the secret that signed it and with no
 * altered form, then checks that a server given a conferencing address without its key refuses to
 * start.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "home/src/call_token.hpp"
#include "home/src/config.hpp"
#include "home/src/server.hpp"
#include "wexa-base/src/encoding.hpp"

namespace wexa_home {
namespace {

const std::string kSecret(40, 's');

std::string minted() {
    return mint_call_token({"key", "ab12", std::string(64, 'c'), false, 100, 200}, kSecret);
}

TEST(CallToken, ReadsBackOnlyWithItsOwnSecretAndUntouched) {
    const std::string token = minted();
    auto claims = read_call_token(token, kSecret);
    ASSERT_TRUE(claims.ok()) << claims.error();
    EXPECT_EQ(nlohmann::json::parse(*claims)["video"]["room"], std::string(64, 'c'));

    // The token is head, claims and signature joined by dots, so `dot` ends the head and `last`
    // ends the claims.
    const auto dot = token.find('.');
    const auto last = token.rfind('.');
    const std::string other_claims = wexa_base::b64(wexa_base::as_bytes(std::string_view(R"({"sub":"x"})")));
    const std::string unsigned_head =
        wexa_base::b64(wexa_base::as_bytes(std::string_view(R"({"alg":"none"})")));
    // Apart from the empty token, each row changes the secret or one stretch of a valid token, so
    // a pass cannot come from a token that was broken anyway.
    const struct {
        std::string token;
        std::string secret;
    } refused[] = {
        {token, std::string(40, 't')},
        {token, ""},
        {token.substr(0, dot + 1) + other_claims + token.substr(last), kSecret},
        {unsigned_head + token.substr(dot, last - dot) + ".", kSecret},
        {token.substr(0, last), kSecret},
        {"", kSecret},
    };
    for (const auto& r : refused) EXPECT_FALSE(read_call_token(r.token, r.secret).ok()) << r.token;
}

TEST(CallToken, AHomeWithAConferencingAddressAndNoKeyDoesNotStart) {
    Config c = test_config("wexa.test", {{"alice", "pw"}});
    c.calls_key.clear();
    auto started = Server::start(c, Options{});
    ASSERT_FALSE(started.ok());
    EXPECT_NE(started.error().find("\"calls_key\""), std::string::npos) << started.error();
    // With the address gone as well, the missing key no longer matters and the same config starts.
    c.calls_url.clear();
    EXPECT_TRUE(Server::start(c, Options{}).ok());
}

}  // namespace
}  // namespace wexa_home
