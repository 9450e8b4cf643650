/*
 * Checks how home_keys() fetches a home's published keys from its attesters and merges them. Each
 * case scripts the answers of two local servers, points the home's attester list at them and
 * compares the merged keys or the error. The attesters are asked in order; one good document is
 * enough, while a document for another home ends the lookup at once. Without attesters the home's
 * own base is asked.
 */
#include <gtest/gtest.h>

#include "wexa-client/src/net/net.hpp"
#include "wexa-client/tests/raw_server.hpp"

namespace wexa_client::net {
namespace {

using testing::RawReply;
using testing::RawRequest;
using testing::RawServer;
using testing::reply;
using wexa_proto::HomeKey;
using wexa_proto::HomeKeys;

constexpr std::string_view kHome = "h.org";

// Writes the JSON by hand and without escaping, so the arguments must not hold quotes or
// backslashes. A list of pairs, unlike a map, allows a repeated kid and keeps the order: {{"k1",
// "A"}} gives "keys":[{"kid":"k1","ed25519":"A"}].
std::string doc(std::string_view home, std::vector<std::pair<std::string, std::string>> keys) {
    std::string out = "{\"home\":\"" + std::string(home) + "\",\"keys\":[";
    for (std::size_t i = 0; i < keys.size(); ++i)
        out += (i ? "," : "") + std::string("{\"kid\":\"") + keys[i].first + "\",\"ed25519\":\"" +
               keys[i].second + "\"}";
    return out + "]}";
}

// Two attester bases, each answering from its own scripted reply; "refused" points one at a closed port.
struct Attesters {
    RawReply first, second;
    // The handlers hold this and read the replies when a request comes in, so the object must stay
    // where it was built, and the replies are declared before the servers.
    RawServer a{[this](const RawRequest&) { return first; }};
    RawServer b{[this](const RawRequest&) { return second; }};

    Endpoints endpoints(bool first_refused = false) {
        auto e = Endpoints::defaults();
        std::string first_base = a.base();
        if (first_refused) {
            // The server lives only to the end of this block; its address is kept, so by the time
            // of the request nothing listens there.
            RawServer gone([](const RawRequest&) { return reply(200, ""); });
            first_base = gone.base();
        }
        // Each base ends in the home's name, and the well-known path is appended after it.
        e.attesters[std::string(kHome)] = {first_base + "/h.org", b.base() + "/h.org"};
        return e;
    }
};

TEST(NetHomeKeys, MergesGoodDocuments) {
    struct Row {
        const char* name;
        std::string first, second;
        bool first_refused;
        std::vector<HomeKey> keys;
    };
    // Keys come in the order of the attesters, and the first entry for a kid wins: with k2 as B
    // and then as X, the result keeps B and adds only k3. Documents with no keys still succeed.
    const Row rows[] = {
        {"first refused", "", doc(kHome, {{"k2", "B"}}), true, {{"k2", "B"}}},
        {"shared kid keeps the first",
         doc(kHome, {{"k1", "A"}, {"k2", "B"}}),
         doc(kHome, {{"k2", "X"}, {"k3", "C"}}),
         false,
         {{"k1", "A"}, {"k2", "B"}, {"k3", "C"}}},
        {"repeat in one document",
         doc(kHome, {{"k1", "A"}, {"k1", "Z"}}),
         doc(kHome, {}),
         false,
         {{"k1", "A"}}},
        {"empty lists", doc(kHome, {}), doc(kHome, {}), false, {}},
    };
    for (const auto& r : rows) {
        Attesters t{reply(200, r.first), reply(200, r.second)};
        auto got = home_keys(http(), t.endpoints(r.first_refused), kHome);
        ASSERT_TRUE(got.ok()) << r.name << ": " << got.error().to_string();
        EXPECT_EQ(*got, (HomeKeys{std::string(kHome), r.keys})) << r.name;
        auto seen = t.b.requests();
        // The second attester is asked exactly once in each row, even when the first has already
        // given a good document.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].target, "/h.org/.well-known/wexa-home.json");
        EXPECT_EQ(seen[0].method, "GET");
        // The lookup is unsigned and names no device.
        EXPECT_EQ(seen[0].header("x-wexa-device"), nullptr);
    }
}

TEST(NetHomeKeys, Failures) {
    struct Row {
        RawReply first, second;
        std::string error;
        bool second_asked = true;
    };
    // A document for another home is a security error even beside a good one, and if it comes
    // first the second attester is not asked. When no document is good, the last attester's
    // failure is reported: "not json" and then 503 gives the 503. In the final row the first
    // document is good, so the broken second one is passed over.
    const Row rows[] = {
        {reply(200, doc(kHome, {{"k1", "A"}})), reply(200, doc("evil.org", {{"k9", "E"}})),
         "security: h.org published keys for evil.org"},
        {reply(200, doc("evil.org", {})), reply(200, doc(kHome, {{"k1", "A"}})),
         "security: h.org published keys for evil.org", false},
        {reply(404, ""), reply(200, "not json"), "protocol: h.org attestation keys: "},
        {reply(404, ""), reply(404, R"({"error":"x"})"),
         "protocol: h.org attestation keys: HTTP 404 Not Found"},
        {reply(200, "not json"), reply(503, ""),
         "protocol: h.org attestation keys: HTTP 503 Service Unavailable"},
        {reply(200, doc(kHome, {})), reply(200, R"({"home":"h.org"})"), ""},
    };
    for (const auto& r : rows) {
        Attesters t{r.first, r.second};
        auto got = home_keys(http(), t.endpoints(), kHome);
        // Checked before the outcome, so it covers the rows that succeed too.
        EXPECT_EQ(t.b.requests().size(), r.second_asked ? 1u : 0u) << r.error;
        if (r.error.empty()) {
            EXPECT_TRUE(got.ok());
            continue;
        }
        ASSERT_FALSE(got.ok()) << r.error;
        if (r.error.ends_with(": ")) {
            // The reader's own text follows.
            EXPECT_TRUE(got.error().to_string().starts_with(r.error)) << got.error().to_string();
            EXPECT_GT(got.error().to_string().size(), r.error.size());
        } else {
            EXPECT_EQ(got.error().to_string(), r.error);
        }
    }
    Attesters down{reply(200, ""), reply(200, "")};
    auto e = down.endpoints(true);
    // Leaves just the refused base, so the connection failure itself is what comes back.
    e.attesters[std::string(kHome)].pop_back();
    auto net_error = home_keys(http(), e, kHome);
    ASSERT_FALSE(net_error.ok());
    EXPECT_TRUE(net_error.error().is<Error::Network>());
}

TEST(NetHomeKeys, HomeWithoutAttestersUsesItsBase) {
    RawServer home([](const RawRequest&) { return reply(200, doc("test.org", {{"k", "K"}})); });
    // The override supplies the base, and no attesters are listed for this home, so the request
    // goes to the base with no home name in the path.
    auto e = Endpoints::assemble(std::nullopt, {{"test.org", home.base()}});
    auto got = home_keys(http(), e, "test.org");
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(home.requests().at(0).target, "/.well-known/wexa-home.json");

    // No base at all: the does-not-publish error. A home that is no host name never becomes a URL.
    e.attesters["test.org"] = {};
    e.homes.clear();
    // The name is refused before any URL is built from it.
    auto bad = home_keys(http(), e, "x.org:1");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), "protocol: x.org:1 is not a home domain");
    EXPECT_EQ(status_text(404), "404 Not Found");
    // A status without a known reason phrase is given as the bare number.
    EXPECT_EQ(status_text(599), "599");
}

}  // namespace
}  // namespace wexa_client::net
