// The saved key-transparency state, the lookup records and key, the query encoder and the witness
// policy built from the endpoint tables.
#include <gtest/gtest.h>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/kt/kt.hpp"
#include "wexa-client/src/records/kt/state.hpp"
#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_client::kt {
namespace {

namespace json = wexa_base::json;

TEST(KtState, SixKeysReadLenientlyByKeyAndStrictlyByShape) {
    // An empty object is a valid state: each absent key takes its default, and writing it back
    // spells out all six.
    auto empty = json::read<KtState>("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, KtState{});
    EXPECT_EQ(
        json::write(*empty),
        R"({"head":null,"monitor_next":0,"known":[],"checked":[],"last_round":0,"monitor_started":false})");

    // This input leaves out known, adds the unknown key x and lists checked as d2, d1. Written
    // back, known appears as an empty list, x is gone and checked is sorted.
    auto full = json::read<KtState>(
        R"({"head":{"size":7,"root":"cm9vdA=="},"monitor_next":3,"checked":["d2","d1"],"x":1,)"
        R"("last_round":9,"monitor_started":true})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->head, (wexa_kt::TreeHead{7, "cm9vdA=="}));
    EXPECT_EQ(json::write(*full),
              R"({"head":{"size":7,"root":"cm9vdA=="},"monitor_next":3,"known":[],"checked":["d1","d2"],)"
              R"("last_round":9,"monitor_started":true})");

    // Leniency ends at missing and unknown keys. A string for a list, a repeated key, a head
    // without its root and a number for a bool each fail the whole read instead of falling back to
    // a default.
    for (const char* bad : {R"({"known":"a"})", R"({"last_round":1,"last_round":2})",
                            R"({"head":{"size":1}})", R"({"monitor_started":0})"})
        EXPECT_FALSE(json::read<KtState>(bad)) << bad;

    KtState s;
    s.known.insert("b");
    s.known.insert("a");
    EXPECT_NE(json::write(s).find(R"("known":["a","b"])"), std::string::npos);
}

TEST(KtState, LeafListsFailWhole) {
    auto page = json::read<std::vector<LeafItem>>(
        R"([{"index":4,"attestation":{"body":"b","kid":"k","sig":"s"},"extra":0}])");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->at(0).index, 4u);
    // The second item has no attestation, so the valid first one is not returned either.
    EXPECT_FALSE(json::read<std::vector<LeafItem>>(
        R"([{"index":4,"attestation":{"body":"b","kid":"k","sig":"s"}},{"index":5}])"));
    EXPECT_FALSE(json::read<IndexAnswer>(R"({"index":"1"})"));
    EXPECT_EQ(json::read<IndexAnswer>(R"({"index":1,"more":true})")->index, 1u);
}

TEST(KtState, QueryValuesKeepOnlyUnreservedBytes) {
    // Escaping works byte by byte with uppercase hex: the two UTF-8 bytes of one accented letter
    // give two escapes, and a space becomes %20, not a plus.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"a+b/c=", "a%2Bb%2Fc%3D"}, {"-._~", "-._~"}, {"\xc3\xa9", "%C3%A9"}, {"A z", "A%20z"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(urlenc(in), out) << in;
}

TEST(KtState, LookupKeyHashesTheLeafBytesAsStored) {
    const wexa_proto::SignedAttestation a{R"({"v":1,"home":"h.org"})", "k1", "c2ln"};
    // Same members as a in another order, so a key computed from re-serialised JSON could not tell
    // the two apart.
    const wexa_proto::SignedAttestation b{R"({"home":"h.org","v":1})", "k1", "c2ln"};
    const std::string key = leaf_hash(a);
    // A 32-byte digest takes 44 base64 characters, the last one padding.
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(key.back(), '=');
    // Not the tree's leaf hash: no 0x00 in front.
    EXPECT_EQ(key, wexa_proto::b64(wexa_crypto::sha256(wexa_base::as_bytes(wexa_kt::Leaf{a}.bytes()))));
    EXPECT_NE(key, wexa_proto::b64(wexa_kt::Leaf{a}.hash()));
    EXPECT_NE(key, leaf_hash(b));
}

// The repeated seed byte makes the key pair deterministic, and the id is derived from the public
// key, so the entry is consistent.
net::Witness witness(std::uint8_t seed) {
    const auto pair = wexa_crypto::ed25519::from_seed(wexa_base::Bytes(32, seed)).value();
    return {wexa_kt::key_id(pair.pub), wexa_proto::b64(pair.pub)};
}

TEST(KtPolicy, OnlyKeysUnderTheirOwnIdCount) {
    const auto a = witness(1);
    const auto b = witness(2);
    auto swapped = a;
    swapped.kid = b.kid;
    // Decodes as base64 but is one byte short of a key.
    const net::Witness short_key{a.kid, wexa_proto::b64(wexa_base::Bytes(31, 1))};
    const net::Witness not_base64{a.kid, "%%%"};

    EXPECT_FALSE(policy({}, 1));
    EXPECT_FALSE(policy({swapped, short_key, not_base64}, 1));
    // The rejected entry comes first under b's id and must not keep the real b out.
    auto one = policy({swapped, b}, 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->witnesses().size(), 1u);
    EXPECT_TRUE(one->witnesses().contains(b.kid));

    // The configured quorum is clamped between 1 and the number of accepted witnesses: 0 becomes
    // 1, and 5 becomes 2.
    const std::pair<std::uint64_t, std::size_t> quorums[] = {{0, 1}, {1, 1}, {2, 2}, {5, 2}};
    for (const auto& [configured, used] : quorums) {
        auto p = policy({a, b}, configured);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->quorum(), used) << configured;
    }
}

TEST(KtPolicy, APointOffTheCurveIsDropped) {
    // 32 bytes whose y is not below the field prime: no valid encoding, whatever its id.
    const wexa_base::Bytes off(32, 0xFF);
    wexa_crypto::ed25519::PublicKey raw;
    std::copy(off.begin(), off.end(), raw.begin());
    // The id is computed from these same bytes, so it matches and only the check of the key itself
    // can reject the entry.
    EXPECT_FALSE(policy({{wexa_kt::key_id(raw), wexa_proto::b64(off)}}, 1));
}

}  // namespace
}  // namespace wexa_client::kt
