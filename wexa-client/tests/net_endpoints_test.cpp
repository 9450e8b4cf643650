/*
 * Checks how the client picks its API base, home addresses, key pins, attesters and witnesses.
 * Endpoints::assemble() takes an optional API base, overrides for homes and a set of tables, the
 * built-in ones unless a test passes its own, and works out which trust anchors still apply.
 * Witnesses depend on the API base, pins and attesters on whether their home is overridden. No
 * request is sent.
 */
#include <gtest/gtest.h>

#include <regex>

#include "wexa-client/src/net/net.hpp"

namespace wexa_client::net {
namespace {

TEST(NetEndpoints, BuiltInTablesHaveTheirShapes) {
    const auto& t = builtin_tables();
    EXPECT_TRUE(t.api.starts_with("https://"));
    EXPECT_FALSE(t.api.ends_with("/"));
    const std::regex kid("[0-9a-f]{16}");
    // A 32-byte key in base64 is 43 characters and one "=": ten groups of 3 bytes give 40, and the
    // last 2 bytes give 3 and the padding.
    const std::regex key("[A-Za-z0-9+/]{43}=");
    ASSERT_EQ(t.pins.size(), 1u);
    const auto& [home, doc] = *t.pins.begin();
    // The home is named both as the map key and inside the document, and the two must agree.
    EXPECT_EQ(doc.home, home);
    ASSERT_EQ(doc.keys.size(), 4u);
    for (const auto& k : doc.keys) {
        EXPECT_TRUE(std::regex_match(k.kid, kid)) << k.kid;
        EXPECT_TRUE(std::regex_match(k.ed25519, key)) << k.ed25519;
    }
    ASSERT_EQ(t.attesters.size(), 1u);
    const auto& bases = t.attesters.at(home);
    ASSERT_EQ(bases.size(), 2u);
    // The two attester bases must be on different hosts, and the loop below also requires that
    // neither is on the home's own host.
    EXPECT_NE(parse_url(bases[0])->host, parse_url(bases[1])->host);
    for (const auto& b : bases) {
        EXPECT_TRUE(b.starts_with("https://")) << b;
        EXPECT_TRUE(b.ends_with("/" + home)) << b;
        EXPECT_NE(parse_url(b)->host, home) << b;
    }
    ASSERT_EQ(t.witnesses.size(), 2u);
    for (const auto& w : t.witnesses) {
        EXPECT_TRUE(std::regex_match(w.kid, kid));
        EXPECT_TRUE(std::regex_match(w.key, key));
    }
}

TEST(NetEndpoints, DefaultRecord) {
    const auto& t = builtin_tables();
    auto e = Endpoints::defaults();
    EXPECT_EQ(e.api, t.api);
    EXPECT_TRUE(e.homes.empty());
    EXPECT_EQ(e.pins, default_pins());
    EXPECT_EQ(e.attesters, t.attesters);
    EXPECT_EQ(e.witnesses, t.witnesses);
    EXPECT_EQ(e.witness_quorum, 1u);
    EXPECT_EQ(e.kt_start, 1794200705u);
    EXPECT_EQ(witnesses_for(t.api).size(), 2u);
    for (auto other :
         {t.api + "/", std::string("HTTPS://") + t.api.substr(8), std::string("http://x.org"), std::string()})
        EXPECT_TRUE(witnesses_for(other).empty()) << other;
    // An empty saved API base stands for the default one.
    EXPECT_EQ(Endpoints::assemble(std::string(), {}), e);
    // The product trusts no witnesses for a local home.
    EXPECT_TRUE(t.local_api.empty());
    EXPECT_TRUE(t.local_witnesses.empty());
}

// A build for a local home trusts its witnesses for that API base alone; every other base is as before.
TEST(NetEndpoints, LocalWitnessesServeTheirBaseAlone) {
    // Entries are separated by blanks, tabs or newlines, in any number. One without a colon is
    // dropped, while "c:" is kept with an empty key.
    EXPECT_EQ(witnesses_from_text(" a:K1=\tb:K2=\n\nnocolon c: "),
              (std::vector<Witness>{{"a", "K1="}, {"b", "K2="}, {"c", ""}}));
    EXPECT_TRUE(witnesses_from_text("").empty());

    // Works on a copy, so the built-in tables stay as they are for the other tests.
    Tables t = builtin_tables();
    t.local_api = "http://127.0.0.1:8787";
    t.local_witnesses = witnesses_from_text("cf428c7019abaad8:2R8h1Hj5dTdS9zPizDATY2Z75lNkMmSxvoPwKs/y03k=");
    EXPECT_EQ(Endpoints::assemble(t.local_api, {}, t).witnesses, t.local_witnesses);
    // With no base given, the default API and its own witnesses apply, even though a local base is
    // set in the tables.
    EXPECT_EQ(Endpoints::assemble(std::nullopt, {}, t).witnesses, t.witnesses);
    // Another port, a slash at the end and an empty base do not match the local base, so they get
    // no witnesses.
    for (std::string other : {"http://127.0.0.1:8788", "http://127.0.0.1:8787/", ""})
        EXPECT_TRUE(witnesses_for(other, t).empty()) << other;
}

TEST(NetEndpoints, HomeBaseAndAttesterBases) {
    const std::string builtin = builtin_tables().pins.begin()->first;
    auto e = Endpoints::defaults();
    EXPECT_EQ(e.home_base("example.org"), "https://example.org");
    EXPECT_EQ(e.attester_bases(builtin), builtin_tables().attesters.at(builtin));
    EXPECT_EQ(e.attester_bases("example.org"), std::vector<std::string>{"https://example.org"});
    // An empty attester list counts as none: the home's own base is used, just as for a home
    // missing from the map.
    e.attesters["empty.org"] = {};
    EXPECT_EQ(e.attester_bases("empty.org"), std::vector<std::string>{"https://empty.org"});

    // Overriding the built-in home drops its anchors; the override stands byte for byte.
    const std::string odd = "http://127.0.0.1:9/Some/Path/";
    auto o = Endpoints::assemble("http://127.0.0.1:9", {{builtin, odd}});
    EXPECT_EQ(o.home_base(builtin), odd);
    EXPECT_TRUE(o.pins.empty());
    EXPECT_TRUE(o.attesters.empty());
    // pins_for() and attesters_for() apply the same rule when given the overrides directly.
    EXPECT_TRUE(pins_for(o.homes).empty());
    EXPECT_TRUE(attesters_for(o.homes).empty());
    EXPECT_EQ(o.attester_bases(builtin), std::vector<std::string>{odd});
    // The API base was changed as well, and the built-in witnesses belong to the default base
    // only.
    EXPECT_TRUE(o.witnesses.empty());
    // Another home's override leaves the built-in anchors alone.
    auto p = Endpoints::assemble(std::nullopt, {{"other.org", "http://x"}});
    EXPECT_EQ(p.pins, default_pins());
}

TEST(NetEndpoints, InjectedTables) {
    // Starts from empty tables, so whatever the assembled record holds must come from the values
    // set here.
    Tables t;
    t.api = "http://127.0.0.1:5";
    t.witnesses = {{"0011223344556677", "k1"}, {"8899aabbccddeeff", "k2"}};
    t.attesters["h.org"] = {"http://a/h.org", "http://b/h.org"};
    t.pins["h.org"] = wexa_proto::HomeKeys{"h.org", {{"kid", "key"}}};
    auto e = Endpoints::assemble(std::nullopt, {}, t);
    EXPECT_EQ(e.api, t.api);
    EXPECT_EQ(e.witnesses, t.witnesses);
    EXPECT_EQ(e.attester_bases("h.org"), t.attesters["h.org"]);
    EXPECT_EQ(e.pins, t.pins);
    // Only the port differs from the table's API base, yet that is enough to lose the witnesses.
    EXPECT_TRUE(Endpoints::assemble("http://127.0.0.1:6", {}, t).witnesses.empty());
}

TEST(NetEndpoints, OnlyDnsHomesBecomeUrls) {
    auto e = Endpoints::defaults();
    EXPECT_EQ(e.home_url("example.org").value(), "https://example.org");
    // Each name would put something besides a host into the URL: a port, query, fragment, path or
    // user part. home_url() and check_home_domain() must both refuse it.
    for (auto bad : {"a:1.org", "x.org?p", "x.org#f", "x.org/p", "u@x.org"}) {
        auto r = e.home_url(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().to_string(), fmt::format("protocol: {} is not a home domain", bad));
        EXPECT_FALSE(check_home_domain(bad).ok());
    }
}

}  // namespace
}  // namespace wexa_client::net
