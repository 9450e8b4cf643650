/*
 * Checks how witnessed tree heads are accepted: key ids, the quorum count in WitnessPolicy, and
 * the steps by which ClientLogView moves to a new head and verifies inclusion under it. witness()
 * and cosign() produce real Ed25519 signatures. The KtLogView fixture builds a twelve-leaf log,
 * with roots and proofs taken from the test::rfc helpers. The advance test reuses one view, so
 * each step depends on the head left by the one before.
 */
#include "wexa-kt/src/witness.hpp"

#include <gtest/gtest.h>

#include "wexa-kt/tests/fixture.hpp"

namespace wexa_kt {
namespace {

namespace ed = wexa_crypto::ed25519;

// The seed is n repeated 32 times, so a number always gives the same key. Map nodes do not move,
// so returned references stay valid when later calls add pairs.
const ed::KeyPair& witness(std::uint8_t n) {
    static std::map<std::uint8_t, ed::KeyPair> pairs;
    auto it = pairs.find(n);
    if (it == pairs.end()) it = pairs.emplace(n, ed::from_seed(wexa_base::Bytes(32, n)).value()).first;
    return it->second;
}

// The root is filler rather than the hash of a real tree, which is enough where only signatures
// are checked.
TreeHead head_of(std::uint64_t size, std::uint8_t fill) {
    return {size, wexa_proto::b64(wexa_base::Bytes(32, fill))};
}

// The signature covers both head and timestamp. The head must be encodable because value() is
// taken, so the malformed-head cases below reuse signatures made over a good head.
Cosignature cosign(const TreeHead& head, const ed::KeyPair& w, std::uint64_t ts = 1'700'000'000) {
    const auto msg = cosign_bytes(head, ts).value();
    return {key_id(w.pub), ts, wexa_proto::b64(ed::sign(w.seed, msg).value())};
}

// The error text, or "ok" for a success, so a wrong outcome shows in the comparison.
template <class R>
std::string witness_err(const R& r) {
    return r.ok() ? "ok" : r.error().to_string();
}

TEST(KtKeyId, SixteenLowerHexOfTheKeysHash) {
    // Cosignatures carry this id, so the literal pins its derivation against a silent change.
    EXPECT_EQ(key_id(ed::PublicKey{}), "66687aadf862bd77");
    const auto id = key_id(witness(1).pub);
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(KtWitnessPolicy, CountsDistinctValidWitnesses) {
    // Witness 2 is listed twice but counts as one key, so the quorum of 2 needs two different
    // signers.
    const WitnessPolicy two({witness(1).pub, witness(2).pub, witness(2).pub}, 2);
    EXPECT_EQ(two.witnesses().size(), 2u);
    const auto head = head_of(5, 0xAA);
    // One byte short of an Ed25519 signature, while the key id and timestamp stay valid.
    auto bad_len = cosign(head, witness(2));
    bad_len.sig = wexa_proto::b64(wexa_base::Bytes(63));
    // Only the size differs from head, so this shows that the size is signed along with the root.
    auto other_head = cosign(head_of(6, 0xAA), witness(2));

    // A bad root is reported only once a known witness's signature of the right length comes up.
    // With just a stranger and a short signature, both are skipped and the result is the plain 0
    // of 2 count.
    const struct {
        const char* name;
        WitnessPolicy policy;
        CosignedTreeHead cosigned;
        std::string error;  // empty: passes
    } cases[] = {
        {"both witnesses", two, {head, {cosign(head, witness(1)), cosign(head, witness(2))}}, ""},
        {"one witness twice",
         two,
         {head, {cosign(head, witness(1)), cosign(head, witness(1), 5)}},
         "not enough valid witness cosignatures: 1 of 2 required"},
        {"no cosignatures",
         WitnessPolicy({witness(1).pub}, 1),
         {head, {}},
         "not enough valid witness cosignatures: 0 of 1 required"},
        {"short signature and a stranger ignored",
         WitnessPolicy({witness(1).pub, witness(2).pub}, 1),
         {head, {bad_len, cosign(head, witness(3)), cosign(head, witness(1))}},
         ""},
        {"signature over another head",
         two,
         {head, {cosign(head, witness(1)), other_head}},
         "not enough valid witness cosignatures: 1 of 2 required"},
        {"malformed root at the first known well-formed signature",
         two,
         {{5, "AAAA"}, {cosign(head, witness(3)), bad_len, cosign(head, witness(1))}},
         "encoding: root length"},
        {"malformed head with no checkable cosignature",
         two,
         {{5, "AAAA"}, {cosign(head, witness(3)), bad_len}},
         "not enough valid witness cosignatures: 0 of 2 required"},
        {"oversized head",
         two,
         {{kMaxTreeSize + 1, head.root}, {cosign(head, witness(1))}},
         "encoding: tree size"},
    };
    for (const auto& c : cases) {
        const auto r = c.policy.check(c.cosigned);
        // Success maps to an empty string here, to match the table, and not to the "ok" of
        // witness_err().
        EXPECT_EQ(r.ok() ? "" : witness_err(r), c.error) << c.name;
    }
}

TEST(KtWitnessPolicyDeathTest, QuorumOutsideTheKeysStops) {
    // A quorum of 0 would pass with no signatures, and 2 over a single key could never be met. The
    // constructor ends the process instead of returning an error.
    EXPECT_DEATH(WitnessPolicy({witness(1).pub}, 0), "quorum must be between 1 and the number of witnesses");
    EXPECT_DEATH(WitnessPolicy({witness(1).pub}, 2), "quorum must be between 1 and the number of witnesses");
}

class KtLogView : public ::testing::Test {
  protected:
    void SetUp() override {
        // Different device names give different leaf hashes, so a proof for one leaf cannot fit
        // another.
        for (int i = 0; i < 12; ++i) {
            test::Att a;
            a.device = "d" + std::to_string(i);
            leaves.push_back(a.sign());
            hashes.push_back(Leaf{leaves.back()}.hash());
        }
    }
    // The root covers the first n leaves, so the heads of all sizes describe one growing log.
    TreeHead head(std::uint64_t n) const { return {n, wexa_proto::b64(test::rfc::mth(hashes, 0, n))}; }
    CosignedTreeHead signed_head(const TreeHead& h) const { return {h, {cosign(h, witness(1))}}; }
    // No proof is needed from an empty log or between equal sizes, so the bundle's proof is left
    // empty there.
    ConsistencyBundle consistency(std::uint64_t m, std::uint64_t n) const {
        return {m, n, m == 0 || m == n ? "" : test::rfc::b64(test::rfc::proof(hashes, m, n))};
    }
    WitnessPolicy policy{{witness(1).pub}, 1};
    std::vector<wexa_proto::SignedAttestation> leaves;
    test::rfc::Hashes hashes;
};

TEST_F(KtLogView, AdvancesOnlyAlongAConsistentWitnessedHistory) {
    ClientLogView view(std::nullopt, policy);
    // The first head needs the witnesses only.
    EXPECT_EQ(witness_err(view.advance({head(9), {}}, std::nullopt)),
              "not enough valid witness cosignatures: 0 of 1 required");
    EXPECT_FALSE(view.head());
    // The 3 to 4 bundle does not fit this step, yet it passes: with no head held there is nothing
    // to be consistent with.
    ASSERT_TRUE(view.advance(signed_head(head(9)), consistency(3, 4)).ok());
    EXPECT_EQ(view.head(), head(9));

    // A smaller size is refused as such, whatever bundle comes with it.
    EXPECT_EQ(witness_err(view.advance(signed_head(head(5)), consistency(5, 9))),
              "tree head went backwards: 9 -> 5");
    // Growing from 9 to 12 without a proof gives the same error as a proof that fails.
    EXPECT_EQ(witness_err(view.advance(signed_head(head(12)), std::nullopt)),
              "consistency proof does not verify (log history diverged)");
    // Refused heads leave the held one unchanged.
    EXPECT_EQ(view.head(), head(9));
    EXPECT_TRUE(view.advance(signed_head(head(9)), std::nullopt).ok());
    ASSERT_TRUE(view.advance(signed_head(head(12)), consistency(9, 12)).ok());
    EXPECT_EQ(view.head(), head(12));

    // A held head of size 0 acts like no head: moving to size 4 needs witnesses but no proof.
    ClientLogView empty(TreeHead{0, ""}, policy);
    EXPECT_TRUE(empty.advance(signed_head(head(4)), std::nullopt).ok());
    EXPECT_EQ(empty.head(), head(4));
}

TEST_F(KtLogView, ChecksInclusionUnderTheHeldHead) {
    const InclusionBundle of3{3, test::rfc::b64(test::rfc::path(hashes, 3, 0, 12))};
    // Without a held head there is no root to check against, so even a good proof is refused.
    EXPECT_EQ(witness_err(ClientLogView(std::nullopt, policy).check_included(leaves[3], of3)),
              "inclusion proof does not verify");
    const ClientLogView view(head(12), policy);
    EXPECT_TRUE(view.check_included(leaves[3], of3).ok());
    EXPECT_EQ(witness_err(view.check_included(leaves[4], of3)), "inclusion proof does not verify");
    // With 12 leaves the last index is 11, and the range error comes before any complaint about
    // the proof.
    EXPECT_EQ(witness_err(view.check_included(leaves[3], {12, ""})), "index 12 out of range");
}

}  // namespace
}  // namespace wexa_kt
