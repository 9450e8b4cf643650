/*
 * Appends made-up attestations to a log in this process and checks its answers as a client would.
 * The fixture's helpers ask for a head or proof, expect a 200 and parse the JSON body, and the
 * wexa_kt verifiers then judge the result. Heads kept from earlier sizes are what later
 * consistency proofs are checked against, so the order of appends and head requests matters. The
 * last test switches on faults in what the log serves and expects the checks to notice.
 */
#include "home/src/kt_log.hpp"

#include <gtest/gtest.h>

#include "wexa-base/src/json.hpp"
#include "wexa-kt/src/witness.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_home {
namespace {

using Query = std::map<std::string, std::string>;

// The caller names T, as the reply does not determine it. Refusals are tested on the log directly,
// because this expects success.
template <class T>
T read(const Answer<http::Reply>& a) {
    EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().message);
    EXPECT_EQ(a->status, 200);
    return wexa_proto::read_json<T>(a->body).value();
}

// The number sets both the device name and the signature filler: leaf(7) names d7 and carries 64
// bytes of value 7. Equal numbers give equal leaves, so a test can rebuild one for comparison; the
// signature is filler, not a real one.
wexa_proto::SignedAttestation leaf(int i) {
    return {R"({"v":1,"home":"wexa.test","device":"d)" + std::to_string(i) + "\"}", "k1",
            wexa_proto::b64(wexa_base::Bytes(64, static_cast<std::uint8_t>(i)))};
}

class KtLogTest : public ::testing::Test {
  protected:
    KtLogTest() : log({wexa_base::Bytes(32, 1), wexa_base::Bytes(32, 2)}) {}
    // Builds the client's policy from the witnesses the log announces, checking that each id
    // belongs to its key. Both of the fixture's witnesses must have signed for a head to pass.
    wexa_kt::WitnessPolicy policy() const {
        std::vector<wexa_crypto::ed25519::PublicKey> keys;
        for (const auto& [id, key] : log.witnesses()) {
            const auto raw = wexa_proto::unb64(key).value();
            wexa_crypto::ed25519::PublicKey pub;
            std::copy(raw.begin(), raw.end(), pub.begin());
            EXPECT_EQ(wexa_kt::key_id(pub), id);
            keys.push_back(pub);
        }
        return wexa_kt::WitnessPolicy(keys, 2);
    }
    // The time is a fixed argument, so the result does not depend on the system clock.
    wexa_kt::CosignedTreeHead head() const {
        return read<wexa_kt::CosignedTreeHead>(log.cosigned(1'700'000'000));
    }
    wexa_kt::InclusionBundle inclusion(std::uint64_t m) const {
        return read<wexa_kt::InclusionBundle>(log.inclusion({{"index", std::to_string(m)}}));
    }
    wexa_kt::ConsistencyBundle consistency(std::uint64_t m, std::uint64_t n) const {
        return read<wexa_kt::ConsistencyBundle>(
            log.consistency({{"old", std::to_string(m)}, {"new", std::to_string(n)}}));
    }
    KtLog log;
};

TEST_F(KtLogTest, EveryServedProofOfTwentyLeavesVerifies) {
    // Starts with the head of the empty log, so that heads[m] is the head of size m.
    std::vector<wexa_kt::TreeHead> heads{head().head};
    for (int i = 0; i < 20; ++i) {
        log.append(leaf(i));
        const auto cosigned = head();
        ASSERT_TRUE(policy().check(cosigned).ok());
        heads.push_back(cosigned.head);
        ASSERT_EQ(cosigned.head.size, static_cast<std::uint64_t>(i + 1));
        // Every leaf so far is proved again in the new tree, not just the latest: 210 inclusion
        // proofs over the 20 rounds.
        for (int m = 0; m <= i; ++m) {
            const auto r = wexa_kt::verify_inclusion(cosigned.head, wexa_kt::Leaf{leaf(m)}, inclusion(m));
            EXPECT_TRUE(r.ok()) << m << " in " << i + 1;
        }
        // The old sizes run from 0 up to the current size itself, so the empty tree and the
        // equal-size case are covered too.
        for (std::uint64_t m = 0; m < heads.size(); ++m) {
            const auto r = wexa_kt::verify_consistency(heads[m], cosigned.head, consistency(m, i + 1));
            EXPECT_TRUE(r.ok()) << m << " -> " << i + 1;
        }
    }
    const auto index = log.index({{"leaf", kt_lookup_key(leaf(7))}});
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(index->body, R"({"index":7})");
    // Five leaves are asked for from 18, but the log ends at 19, so the page is cut to two.
    const auto page = read<std::vector<KtLeafItem>>(log.leaves({{"from", "18"}, {"limit", "5"}}));
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[1].index, 19u);
    EXPECT_EQ(page[1].attestation, leaf(19));
}

TEST_F(KtLogTest, MalformedParametersAndUnknownLeaves) {
    for (int i = 0; i < 3; ++i) log.append(leaf(i));
    // The answers are computed while this table is built, with three leaves in the log. Index 3 is
    // therefore well formed but unknown, 404, while a new size of 4 is refused with 400. The long
    // number is 2^64, one more than 64 bits hold.
    const struct {
        Answer<http::Reply> answer;
        int status;
    } cases[] = {
        {log.inclusion({}), 400},
        {log.inclusion({{"index", "-1"}}), 400},
        {log.inclusion({{"index", "01"}}), 400},
        {log.inclusion({{"index", "1x"}}), 400},
        {log.inclusion({{"index", "18446744073709551616"}}), 400},
        {log.inclusion({{"index", "3"}}), 404},
        {log.consistency({{"old", "1"}}), 400},
        {log.consistency({{"old", "2"}, {"new", "1"}}), 400},
        {log.consistency({{"old", "1"}, {"new", "4"}}), 400},
        {log.index({{"leaf", "x"}}), 400},
        {log.index({{"leaf", kt_lookup_key(leaf(9))}}), 404},
        {log.leaves({{"from", "0"}}), 400},
        {log.leaves({{"from", "a"}, {"limit", "1"}}), 400},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.answer.ok());
        EXPECT_EQ(c.answer.error().status, c.status) << c.answer.error().message;
    }
    // A start past the end is no error: it gives 200 and an empty page.
    EXPECT_EQ(read<std::vector<KtLeafItem>>(log.leaves({{"from", "7"}, {"limit", "5"}})).size(), 0u);
}

TEST_F(KtLogTest, FaultsBreakWhatTheClientChecks) {
    for (int i = 0; i < 6; ++i) log.append(leaf(i));
    // The head of six leaves, taken before any fault, is the one a client would remember.
    const auto before = head().head;

    log.set_faults({.forked = true});
    log.append(leaf(6));
    EXPECT_FALSE(wexa_kt::verify_consistency(before, head().head, consistency(6, 7)).ok());

    log.set_faults({.stale = true});
    // The log now has eight leaves, but the stale head still shows seven.
    log.append(leaf(7));
    EXPECT_EQ(head().head.size, 7u);

    log.set_faults({.backwards = true});
    EXPECT_EQ(head().head.size, 7u);  // 8 leaves, one short

    log.set_faults({.bad_proof = true});
    const auto now = head().head;
    EXPECT_FALSE(wexa_kt::verify_inclusion(now, wexa_kt::Leaf{leaf(2)}, inclusion(2)).ok());
    EXPECT_FALSE(wexa_kt::verify_consistency(before, now, consistency(6, 8)).ok());

    // Each fault leaves no valid cosignature at all, so the policy reports 0 of 2 for all three.
    for (const auto w :
         {KtFaults::Witness::dropped, KtFaults::Witness::unknown_key, KtFaults::Witness::bad_signature}) {
        log.set_faults({.witness = w});
        EXPECT_EQ(policy().check(head()).error().to_string(),
                  "not enough valid witness cosignatures: 0 of 2 required");
    }

    // Leaf 1 is left out: the second entry carries index 2, which a client can see from the
    // numbering.
    log.set_faults({.gap = true});
    auto page = read<std::vector<KtLeafItem>>(log.leaves({{"from", "0"}, {"limit", "3"}}));
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[1].index, 2u);
    log.set_faults({.substituted = true});
    page = read<std::vector<KtLeafItem>>(log.leaves({{"from", "0"}, {"limit", "3"}}));
    EXPECT_NE(page[0].attestation, leaf(0));

    // With the faults cleared the proofs from 6 to 8 verify again, so the leaves appended under
    // the forked and stale faults were stored properly and only the answers had been altered.
    log.set_faults({});
    const auto honest = head().head;
    EXPECT_TRUE(wexa_kt::verify_consistency(before, honest, consistency(6, 8)).ok());
    EXPECT_TRUE(wexa_kt::verify_inclusion(honest, wexa_kt::Leaf{leaf(2)}, inclusion(2)).ok());
}

}  // namespace
}  // namespace wexa_home
