/*
 * Checks how endpoints_from lays environment variables over the built-in tables of API base, pins,
 * attesters and witnesses. An override replaces an address and also removes the built-in trust
 * data tied to it.
 */
#include "app/src/state/endpoints.hpp"

#include <gtest/gtest.h>

namespace wexa_app_lib {
namespace {

using wexa_client::net::Tables;

// Two homes with the same kinds of entries, so a test can override one and see that the other is
// untouched.
Tables tables() {
    Tables t;
    t.api = "https://api.builtin.example";
    t.pins["acme.org"].home = "acme.org";
    t.pins["acme.org"].keys.push_back({"k1", "AAAA"});
    t.pins["other.org"].home = "other.org";
    t.attesters["acme.org"] = {"https://attest.example/acme.org"};
    t.attesters["other.org"] = {"https://attest.example/other.org"};
    t.witnesses.push_back({"w1", "BBBB"});
    return t;
}

TEST(Endpoints, HomeOverrideDropsItsBuiltInAnchors) {
    auto t = tables();
    std::vector<std::string> env{"WEXA_HOME_ACME_ORG=http://127.0.0.1:9"};
    auto e = endpoints_from(env, t);
    EXPECT_EQ(e.homes, (wexa_client::net::Homes{{"acme.org", "http://127.0.0.1:9"}}));
    // The built-in keys and attesters belong to the replaced address, so they must not be applied
    // to the new one.
    EXPECT_FALSE(e.pins.contains("acme.org"));
    EXPECT_FALSE(e.attesters.contains("acme.org"));
    EXPECT_TRUE(e.pins.contains("other.org"));
    EXPECT_TRUE(e.attesters.contains("other.org"));
    EXPECT_EQ(e.api, t.api);
    EXPECT_EQ(e.witnesses.size(), 1u);
}

TEST(Endpoints, LaterVariableDifferingInCaseWins) {
    // Both names lower-case to acme.org, so they are one home and the last entry in the list
    // decides.
    std::vector<std::string> env{"WEXA_HOME_ACME_ORG=http://first", "WEXA_HOME_Acme_Org=http://second"};
    EXPECT_EQ(endpoints_from(env, tables()).homes.at("acme.org"), "http://second");
}

TEST(Endpoints, OtherApiBaseHasNoWitnesses) {
    auto t = tables();
    std::vector<std::string> env{"WEXA_API=https://api.elsewhere.example"};
    auto e = endpoints_from(env, t);
    EXPECT_EQ(e.api, "https://api.elsewhere.example");
    // The witnesses go with the built-in API base; with no override, as checked below, the single
    // entry stays.
    EXPECT_TRUE(e.witnesses.empty());
    EXPECT_EQ(endpoints_from(std::vector<std::string>{}, t).witnesses.size(), 1u);
    // A value that is not UTF-8 leaves the default.
    EXPECT_EQ(endpoints_from(std::vector<std::string>{"WEXA_API=\xFF"}, t).api, t.api);
}

}  // namespace
}  // namespace wexa_app_lib
