/*
 * Checks the leaf bytes, the signed layouts, both proof walks and the JSON records. Expected roots
 * and proofs come from the recursive definitions in the fixture, while the code under test walks
 * iteratively, so the two reach the same result by different ways. The proof tests cover small
 * trees exhaustively, then break valid proofs one piece at a time. The refusal tables give inputs
 * with more than one fault, which pins the order of the checks as well as their texts.
 */
#include "wexa-kt/src/log.hpp"

#include <gtest/gtest.h>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-kt/src/error.hpp"
#include "wexa-kt/tests/fixture.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_kt {
namespace {

using test::rfc::Hashes;

// Takes a view, so a Hash and a Bytes can both be passed.
std::string b64(wexa_base::ByteView b) {
    return wexa_proto::b64(b);
}
// The error text, or "ok" for a success, so a wrong outcome shows in the comparison.
template <class R>
std::string err(const R& r) {
    return r.ok() ? "ok" : r.error().to_string();
}

TEST(KtError, WitnessNamedInItsText) {
    EXPECT_EQ(Error(Error::UnknownWitness{"66687aadf862bd77"}).to_string(),
              "unknown witness 66687aadf862bd77");
}

TEST(KtLeaf, BytesEscapeOnlyQuotesBackslashesAndControls) {
    // The bytes 0xC3 0xA9 and 0x7f must come through as they are, and so must the slash. The quote
    // in the kid shows that the other members are escaped as well as the body.
    const Leaf leaf{{"a/b \xC3\xA9\t\"q\"\\ \x01\x1f\x7f\b\f\n\r", "k\"1", "s"}};
    // Raw literals do not process escapes, so the two unescaped parts stand between them as
    // ordinary literals.
    EXPECT_EQ(leaf.bytes(), R"({"body":"a/b )"
                            "\xC3\xA9"
                            R"(\t\"q\"\\ \u0001\u001f)"
                            "\x7f"
                            R"(\b\f\n\r","kid":"k\"1","sig":"s"})");
    // The hash is over exactly these bytes behind a zero byte.
    wexa_base::Bytes prefixed{0x00};
    wexa_base::append(prefixed, leaf.bytes());
    EXPECT_EQ(leaf.hash(), wexa_crypto::sha256(prefixed));
}

TEST(KtLeaf, VerifyJudgesValidityAtIssueTime) {
    test::Att a;
    // Issue and expiry lie far in the past, so this passes only if the clock is the issue time and
    // not the present.
    a.issued = 1'000;
    a.expires = 2'000;  // long expired
    const auto ok = Leaf{a.sign()}.verify(test::home_keys());
    ASSERT_TRUE(ok.ok()) << err(ok);
    EXPECT_EQ(ok->device_id(), "ann@acme.org/laptop");

    // Judged at 1000, an expiry of 999 has already passed, so even the issue time can't save this
    // one.
    a.expires = 999;  // issued after its expiry
    EXPECT_EQ(err(Leaf{a.sign()}.verify(test::home_keys())),
              "leaf is not a valid home attestation: attestation expired or not yet valid");
    // The signature over this body is good; reading the body fails first and gives the error.
    EXPECT_EQ(err(Leaf{test::sign_body("not json")}.verify(test::home_keys())),
              "leaf is not a valid home attestation: body json");
    test::Att foreign;
    // Still signed with the usual home key: only the name of the key is unknown.
    foreign.kid = "k9";
    EXPECT_EQ(err(Leaf{foreign.sign()}.verify(test::home_keys())),
              "leaf is not a valid home attestation: unknown home key \"k9\"");
}

TEST(KtTreeHead, SignedBytesAndChecksInOrder) {
    // Sets the first byte and leaves the other 31 zero.
    const Hash root{0xAB};
    // Six different bytes in the size make a wrong byte order visible, and the two leading zeros
    // show the padding to eight bytes. In decimal it is the 1108152157446 of the JSON check below.
    const TreeHead head{0x010203040506, b64(root)};
    const auto bytes = head.to_signed_bytes().value();
    ASSERT_EQ(bytes.size(), 60u);
    // The length is given because the text ends in a zero byte, which a plain C string would drop.
    EXPECT_EQ(wexa_base::as_text(wexa_base::ByteView(bytes).first(20)),
              std::string_view("WEXA-KT-TREEHEAD-v1\0", 20));
    EXPECT_EQ(wexa_base::hex(wexa_base::ByteView(bytes).subspan(20, 8)), "0000010203040506");
    // The root starts at 28: 20 bytes of label with its zero byte, then 8 of size.
    EXPECT_TRUE(std::equal(root.begin(), root.end(), bytes.begin() + 28));

    const auto cosign = cosign_bytes(head, 0x1122334455667788).value();
    ASSERT_EQ(cosign.size(), 86u);
    EXPECT_EQ(wexa_base::as_text(wexa_base::ByteView(cosign).first(18)),
              std::string_view("WEXA-KT-COSIGN-v1\0", 18));
    EXPECT_EQ(wexa_base::hex(wexa_base::ByteView(cosign).subspan(18, 8)), "1122334455667788");
    // The tree-head bytes start at 26, after 18 bytes of label with its zero byte and 8 of
    // timestamp.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), cosign.begin() + 26));
    EXPECT_EQ(wexa_proto::write_json(head), R"({"size":1108152157446,"root":")" + b64(root) + "\"}");

    // The limit itself is allowed; the first case below is one above it.
    EXPECT_TRUE((TreeHead{kMaxTreeSize, b64(root)}.root_hash().ok()));
    // The first case has a bad size and a bad root and must report the size. The lengths 31 and 33
    // sit on either side of the one accepted length.
    const struct {
        TreeHead head;
        const char* error;
    } cases[] = {
        {{kMaxTreeSize + 1, "not base64"}, "encoding: tree size"},
        {{1, "not base64!"}, "encoding: root"},
        {{1, b64(wexa_base::Bytes(31))}, "encoding: root length"},
        {{1, b64(wexa_base::Bytes(33))}, "encoding: root length"},
    };
    // The signed bytes and the cosign bytes both start from root_hash, so its error must come out
    // of all three unchanged.
    for (const auto& c : cases) {
        EXPECT_EQ(err(c.head.root_hash()), c.error);
        EXPECT_EQ(err(c.head.to_signed_bytes()), c.error);
        EXPECT_EQ(err(cosign_bytes(c.head, 1)), c.error);
    }
}

// The eight leaves of the RFC 6962 examples: every root and proof among sizes 1 to 8 as the definitions give
// them.
TEST(KtProofs, WalksMatchTheDefinitionsForEightLeaves) {
    Hashes d;
    for (const char* hex :
         {"", "00", "10", "2021", "3031", "40414243", "5051525354555657", "606162636465666768696a6b6c6d6e6f"})
        d.push_back(leaf_hash(wexa_base::unhex(hex).value()));
    EXPECT_EQ(wexa_base::hex(test::rfc::mth(d, 0, 8)),
              "5dc9da79a70659a9ad559cb701ded9a2ab9d823aad2f4960cfe370eff4604328");
    for (std::uint64_t n = 1; n <= 8; ++n) {
        const Hash root = test::rfc::mth(d, 0, n);
        for (std::uint64_t m = 0; m < n; ++m) {
            const auto path = test::rfc::path(d, m, 0, n);
            EXPECT_TRUE(inclusion_holds(d[m], m, n, path, root)) << m << " in " << n;
            // In a tree of one leaf, `(m + 1) % n` is the same leaf again, so there is no wrong
            // leaf to try.
            if (n > 1) {
                EXPECT_FALSE(inclusion_holds(d[(m + 1) % n], m, n, path, root)) << m << " in " << n;
            }
        }
        // Starts at 1 and stays below n, the range for which a consistency proof is defined.
        for (std::uint64_t m = 1; m < n; ++m) {
            EXPECT_TRUE(consistency_holds(m, test::rfc::mth(d, 0, m), n, root, test::rfc::proof(d, m, n)))
                << m << " -> " << n;
        }
    }
    // A tree of one leaf: the root is the leaf hash itself and the path is empty.
    EXPECT_EQ(test::rfc::mth(d, 0, 1), d[0]);
    EXPECT_TRUE(test::rfc::path(d, 0, 0, 1).empty());
}

// A log of 20 attestations as the home would hold it.
class KtLog : public ::testing::Test {
  protected:
    // Runs afresh before each test of the fixture. Only the device name differs between the
    // attestations, which is enough to make the leaf hashes distinct.
    void SetUp() override {
        for (int i = 0; i < 20; ++i) {
            test::Att a;
            a.device = "d" + std::to_string(i);
            leaves.push_back(Leaf{a.sign()});
            hashes.push_back(leaves.back().hash());
        }
    }
    // The head the log would have had after its first n leaves; n of 0 gives the hash of the empty
    // string.
    TreeHead head(std::uint64_t n) const { return {n, b64(test::rfc::mth(hashes, 0, n))}; }
    InclusionBundle inclusion(std::uint64_t m, std::uint64_t n) const {
        return {m, test::rfc::b64(test::rfc::path(hashes, m, 0, n))};
    }
    ConsistencyBundle consistency(std::uint64_t m, std::uint64_t n) const {
        // No proof is defined when the old tree is empty or the sizes are equal, so the text is
        // left empty instead of calling proof().
        return {m, n, m == 0 || m == n ? "" : test::rfc::b64(test::rfc::proof(hashes, m, n))};
    }

    // Entry i of both vectors belongs to the same leaf.
    std::vector<Leaf> leaves;
    Hashes hashes;
};

TEST_F(KtLog, EveryInclusionAndConsistencyProofVerifies) {
    for (std::uint64_t n = 1; n <= 20; ++n) {
        for (std::uint64_t m = 0; m < n; ++m) {
            const auto r = verify_inclusion(head(n), leaves[m], inclusion(m, n));
            EXPECT_TRUE(r.ok()) << m << " in " << n << ": " << err(r);
            // The modulus is 20 and not n, so the wrong leaf may lie outside the tree: for n of 1
            // it is leaf 1. It differs from leaf m in each case.
            EXPECT_EQ(err(verify_inclusion(head(n), leaves[(m + 1) % 20], inclusion(m, n))),
                      "inclusion proof does not verify");
        }
        // Includes 0 and n itself, which verify_consistency answers without walking a proof.
        for (std::uint64_t m = 0; m <= n; ++m) {
            const auto r = verify_consistency(head(m), head(n), consistency(m, n));
            EXPECT_TRUE(r.ok()) << m << " -> " << n << ": " << err(r);
        }
    }
    EXPECT_EQ(inclusion(0, 1).proof, "");
}

TEST_F(KtLog, TamperedProofsFail) {
    const std::string inc_failed = "inclusion proof does not verify";
    const std::string cons_failed = "consistency proof does not verify (log history diverged)";
    // Starts at 2 because the path in a tree of one leaf is empty, and the pop_back() and front()
    // below need at least one node.
    for (std::uint64_t n = 2; n <= 20; ++n) {
        for (std::uint64_t m = 0; m < n; ++m) {
            auto path = test::rfc::path(hashes, m, 0, n);
            auto longer = path;
            // The walk has already reached the top when the extra node comes, so its content does
            // not matter.
            longer.push_back(hashes[0]);
            EXPECT_EQ(err(verify_inclusion(head(n), leaves[m], {m, test::rfc::b64(longer)})), inc_failed);
            auto shorter = path;
            // The walk runs out of nodes below the top, so it fails even before the roots are
            // compared.
            shorter.pop_back();
            EXPECT_EQ(err(verify_inclusion(head(n), leaves[m], {m, test::rfc::b64(shorter)})), inc_failed);
            auto flipped = path;
            // One bit in the lowest sibling must be enough to change the computed root.
            flipped.front()[7] ^= 1;
            EXPECT_EQ(err(verify_inclusion(head(n), leaves[m], {m, test::rfc::b64(flipped)})), inc_failed);
            // The path of another index in the same tree.
            if (m + 1 < n) {
                EXPECT_EQ(err(verify_inclusion(head(n), leaves[m], {m, inclusion(m + 1, n).proof})),
                          inc_failed);
            }
        }
        for (std::uint64_t m = 1; m < n; ++m) {
            auto proof = test::rfc::proof(hashes, m, n);
            auto longer = proof;
            longer.push_back(hashes[0]);
            EXPECT_EQ(err(verify_consistency(head(m), head(n), {m, n, test::rfc::b64(longer)})), cons_failed);
            if (!proof.empty()) {
                auto shorter = proof;
                shorter.pop_back();
                EXPECT_EQ(err(verify_consistency(head(m), head(n), {m, n, test::rfc::b64(shorter)})),
                          cons_failed)
                    << m << " -> " << n;
                // Each node is broken in turn, because some enter both computed roots and others
                // only the new one.
                for (std::size_t i = 0; i < proof.size(); ++i) {
                    auto flipped = proof;
                    flipped[i][0] ^= 0x80;
                    EXPECT_EQ(err(verify_consistency(head(m), head(n), {m, n, test::rfc::b64(flipped)})),
                              cons_failed)
                        << m << " -> " << n << " node " << i;
                }
            }
            // A forked history: the old tree had another leaf.
            auto forked = hashes;
            // Changes the last leaf of the old tree, so the old head has a different root while
            // the new head and the proof stay right. For m of 4 the walk starts from the forked
            // root itself, and it is the new root that then fails to match.
            forked[m - 1][0] ^= 1;
            const TreeHead forked_old{m, b64(test::rfc::mth(forked, 0, m))};
            EXPECT_EQ(err(verify_consistency(forked_old, head(n), consistency(m, n))), cons_failed);
        }
    }
}

TEST_F(KtLog, InclusionRefusalsInOrder) {
    // The first case has a bad index and a bad proof and must report the index. Then come text
    // that is not base64, 33 bytes that are not whole hashes, "AAAA" that decodes to 3 bytes, a
    // size above the limit, and an empty tree, in which even index 0 is out of range.
    const struct {
        TreeHead head;
        InclusionBundle bundle;
        const char* error;
    } cases[] = {
        {head(5), {5, "garbage!"}, "index 5 out of range"},
        {head(5), {1, "garbage!"}, "encoding: proof"},
        {head(5), {1, b64(wexa_base::Bytes(33))}, "encoding: inclusion proof"},
        {{5, "AAAA"}, {1, inclusion(1, 5).proof}, "encoding: root length"},
        {{kMaxTreeSize + 1, head(5).root}, {1, inclusion(1, 5).proof}, "encoding: tree size"},
        {{0, head(5).root}, {0, ""}, "index 0 out of range"},
    };
    for (const auto& c : cases) EXPECT_EQ(err(verify_inclusion(c.head, leaves[1], c.bundle)), c.error);
    // Right root, wrong size: the last leaf of 5 has a one-node path, in a tree of 6 it needs two.
    EXPECT_EQ(err(verify_inclusion({6, head(5).root}, leaves[4], inclusion(4, 5))),
              "inclusion proof does not verify");
}

TEST_F(KtLog, ConsistencyRefusalsInOrder) {
    const std::string failed = "consistency proof does not verify (log history diverged)";
    // The second case passes although its bundle is nonsense, since equal heads need none; the
    // fourth passes with an unreadable old root, since an empty tree needs no proof. Bundles with
    // wrong sizes fail before their garbage is decoded. Where both roots are bad, the error is
    // "encoding: root" from the new one, not the root length of the old one. From 4 to 8 with no
    // nodes, the walk starts from the old root but stops one level short.
    const struct {
        TreeHead old_head, new_head;
        ConsistencyBundle bundle;
        std::string error;  // empty: success
    } cases[] = {
        {head(10), head(7), consistency(7, 10), "tree head went backwards: 10 -> 7"},
        {head(7), head(7), {1, 2, "garbage!"}, ""},
        {head(7), {7, head(8).root}, consistency(7, 8), failed},
        {{0, "junk"}, head(7), {0, 0, ""}, ""},
        {head(7), head(10), {6, 10, "garbage!"}, failed},
        {head(7), head(10), {7, 11, "garbage!"}, failed},
        {head(7), head(10), {7, 10, "garbage!"}, "encoding: proof"},
        {head(7), head(10), {7, 10, b64(wexa_base::Bytes(33))}, "encoding: consistency proof"},
        {head(7), {10, "AAAA"}, consistency(7, 10), "encoding: root length"},
        {{7, "AAAA"}, {10, "!"}, consistency(7, 10), "encoding: root"},
        {head(7), {kMaxTreeSize + 1, head(10).root}, {7, kMaxTreeSize + 1, ""}, "encoding: tree size"},
        {head(4), head(8), {4, 8, ""}, failed},
        {head(7), head(10), {7, 10, ""}, failed},
        {head(7), head(10), consistency(6, 10), failed},
    };
    for (const auto& c : cases) {
        const auto r = verify_consistency(c.old_head, c.new_head, c.bundle);
        // Success is written as an empty string here, to match the table, so err() is called only
        // on a failure.
        EXPECT_EQ(r.ok() ? "" : err(r), c.error) << c.old_head.size << " -> " << c.new_head.size;
    }
}

TEST(KtProofs, LargestTreesWalkInLogarithmicSteps) {
    // The rightmost leaf of a full 2^48 tree: 48 path nodes; whatever they are, the walk ends exactly.
    const Hash leaf{1};
    // Each node is a left sibling, because the index 2^48 - 1 has all 48 bits set. The root is
    // built the same way, with the path node on the left.
    Hashes path(48, Hash{2});
    Hash root = leaf;
    for (const auto& p : path) root = node_hash(p, root);
    EXPECT_TRUE(inclusion_holds(leaf, kMaxTreeSize - 1, kMaxTreeSize, path, root));
    // After 48 steps both counters are 0, so a 49th node must be refused.
    path.push_back(Hash{3});
    EXPECT_FALSE(inclusion_holds(leaf, kMaxTreeSize - 1, kMaxTreeSize, path, root));
}

TEST(KtWire, RecordsReadStrictly) {
    // Unknown members are passed over, both in the head and at the top level, whatever their type.
    EXPECT_TRUE(
        wexa_proto::read_json<CosignedTreeHead>(
            R"({"head":{"size":3,"root":"x","more":[1]},"cosignatures":[{"witness":"w","timestamp":1,"sig":"s"}],"x":null})")
            .ok());
    // In order: a missing root, a repeated size, a negative, a fractional and a quoted number,
    // missing cosignatures, an object in place of the array, a cosignature without its sig, a head
    // in array form, and a size of 2^64, one more than 64 bits can hold.
    for (const char* bad : {
             R"({"head":{"size":3},"cosignatures":[]})",
             R"({"head":{"size":3,"root":"x","size":4},"cosignatures":[]})",
             R"({"head":{"size":-3,"root":"x"},"cosignatures":[]})",
             R"({"head":{"size":3.5,"root":"x"},"cosignatures":[]})",
             R"({"head":{"size":"3","root":"x"},"cosignatures":[]})",
             R"({"head":{"size":3,"root":"x"}})",
             R"({"head":{"size":3,"root":"x"},"cosignatures":{}})",
             R"({"head":{"size":3,"root":"x"},"cosignatures":[{"witness":"w","timestamp":1}]})",
             R"({"head":[3,"x"],"cosignatures":[]})",
             R"({"head":{"size":18446744073709551616,"root":"x"},"cosignatures":[]})",
         })
        EXPECT_FALSE(wexa_proto::read_json<CosignedTreeHead>(bad).ok()) << bad;
    // The members come in the opposite order to the table, which must not matter.
    EXPECT_EQ(wexa_proto::read_json<InclusionBundle>(R"({"proof":"","index":4})").value(),
              (InclusionBundle{4, ""}));
    EXPECT_FALSE(wexa_proto::read_json<InclusionBundle>(R"({"index":4,"proof":7})").ok());
    // The record is declared with json_array_form false, so a bare list of its values is refused.
    EXPECT_FALSE(wexa_proto::read_json<InclusionBundle>(R"([4,""])").ok());
    EXPECT_EQ(wexa_proto::read_json<ConsistencyBundle>(R"({"old_size":1,"new_size":2,"proof":"p"})").value(),
              (ConsistencyBundle{1, 2, "p"}));
    EXPECT_FALSE(wexa_proto::read_json<ConsistencyBundle>(R"({"old_size":1,"proof":"p"})").ok());
    // A repeated member is refused even when both values agree.
    EXPECT_FALSE(
        wexa_proto::read_json<ConsistencyBundle>(R"({"old_size":1,"new_size":2,"new_size":2,"proof":"p"})")
            .ok());
}

}  // namespace
}  // namespace wexa_kt
