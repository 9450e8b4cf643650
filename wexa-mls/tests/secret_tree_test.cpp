/*
 * Tests the per-leaf key ratchets of SecretTree against vectors, then their behaviour under
 * reordering, limits and storage. key_for looks a key up without spending it, consume spends it,
 * and step followed by apply splits the spending into a computed change and its commit. Most
 * expectations come from running two trees from one root secret and comparing their keys or
 * encodings. The last test keeps a tree as a head plus separate entries and reopens it between
 * messages.
 */
#include <gtest/gtest.h>

#include <map>

#include "wexa-mls/src/secret_tree.hpp"
#include "wexa-mls/tests/vectors.hpp"

namespace wexa_mls {
namespace {

using test::bytes;
using test::hex;

TEST(SecretTree, Vectors) {
    int ran = 0;
    // Nothing is consumed in this test, so no skipped keys need keeping, while the generations in
    // the vectors may lie any distance ahead.
    const RatchetLimits unlimited{0, UINT32_MAX};
    for (const auto& c : test::load_vectors("secret-tree.json")) {
        if (!test::runs_suite(c)) continue;
        ++ran;
        auto suite = *CipherSuite::get(c.at("cipher_suite").get<std::uint16_t>());
        const auto& sd = c.at("sender_data");
        SenderDataKey k = sender_data_key(suite, hex(sd.at("sender_data_secret")), hex(sd.at("ciphertext")));
        EXPECT_EQ(bytes(k.key), hex(sd.at("key")));
        EXPECT_EQ(bytes(k.nonce), hex(sd.at("nonce")));

        const auto& leaves = c.at("leaves");
        // The leaf count fixes the shape of the tree and so the path of derivations from the
        // encryption secret down to each leaf.
        SecretTree tree(suite, hex(c.at("encryption_secret")), static_cast<std::uint32_t>(leaves.size()));
        for (std::uint32_t i = 0; i < leaves.size(); ++i) {
            SCOPED_TRACE(i);
            for (const auto& g : leaves[i]) {
                auto gen = g.at("generation").get<std::uint32_t>();
                auto hs = tree.key_for(suite, i, RatchetType::Handshake, gen, unlimited);
                auto app = tree.key_for(suite, i, RatchetType::Application, gen, unlimited);
                // Both results are dereferenced below, so a failure has to stop the test here.
                ASSERT_TRUE(hs.ok() && app.ok());
                EXPECT_EQ(bytes(hs->key), hex(g.at("handshake_key")));
                EXPECT_EQ(bytes(hs->nonce), hex(g.at("handshake_nonce")));
                EXPECT_EQ(bytes(app->key), hex(g.at("application_key")));
                EXPECT_EQ(bytes(app->nonce), hex(g.at("application_nonce")));
            }
        }
    }
    // Vectors of other suites are skipped, so without this check the test could pass having
    // compared nothing.
    EXPECT_GT(ran, 0);
}

class RatchetTest : public ::testing::Test {
  protected:
    CipherSuite suite = *CipherSuite::get(kSuiteXWing);
    Bytes root = Bytes(32, 0x42);
    // Five skipped keys are kept behind the newest one, and a receiver may jump at most 1000
    // generations ahead.
    RatchetLimits limits{5, 1000};
};

TEST_F(RatchetTest, SenderAndReceiverAgreeAndKeysAreSingleUse) {
    SecretTree sender(suite, root, 4), receiver(suite, root, 4);
    std::vector<KeyNonce> sent;
    // Eight calls yield generations 0 to 7 in order, so sent can be indexed by generation.
    for (int i = 0; i < 8; ++i) sent.push_back(*sender.next_for_sending(suite, 2, RatchetType::Application));
    // Received out of order: 7 first, then the five before it still work, older ones do not.
    struct Step {
        std::uint32_t generation;
        bool ok;
    };
    // Taking 7 first keeps 2 to 6, the five before it. Then 5, 2 and 6 are spent from that store,
    // 1 was never kept, 5 and 7 fail as repeats, and 3 is still waiting.
    const Step steps[] = {{7, true},  {5, true},  {2, true},  {6, true},
                          {1, false}, {5, false}, {7, false}, {3, true}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.generation);
        auto k = receiver.key_for(suite, 2, RatchetType::Application, s.generation, limits);
        ASSERT_EQ(k.ok(), s.ok);
        if (!s.ok) continue;
        EXPECT_EQ(bytes(k->key), bytes(sent[s.generation].key));
        EXPECT_EQ(bytes(k->nonce), bytes(sent[s.generation].nonce));
        // The lookup above leaves the key in place, so only this call makes the later repeats of 5
        // and 7 fail.
        ASSERT_TRUE(receiver.consume(suite, 2, RatchetType::Application, s.generation, limits).ok());
    }
    // The handshake ratchet of the same leaf is independent.
    auto hs = receiver.key_for(suite, 2, RatchetType::Handshake, 0, limits);
    ASSERT_TRUE(hs.ok());
    EXPECT_NE(bytes(hs->key), bytes(sent[0].key));
}

TEST_F(RatchetTest, ForwardDistanceIsBounded) {
    SecretTree tree(suite, root, 2);
    EXPECT_TRUE(tree.key_for(suite, 1, RatchetType::Application, 1000, limits).ok());
    // The lookup of 1000 did not move the ratchet. The distance is still counted from generation
    // 0, which puts 1001 one past the limit.
    auto far = tree.key_for(suite, 1, RatchetType::Application, 1001, limits);
    ASSERT_FALSE(far.ok());
    EXPECT_EQ(far.error().code, Errc::Limit);
    // Spending a key obeys the same bound as looking it up.
    EXPECT_FALSE(tree.consume(suite, 1, RatchetType::Application, 1001, limits).ok());
    // Two leaves have indices 0 and 1, so 2 is the first one outside the tree.
    EXPECT_FALSE(tree.key_for(suite, 2, RatchetType::Application, 0, limits).ok());
}

// A message's step is worked out before its checks and applied only after them: until then the tree
// is as it was, and once applied the key is spent and the rest of the tree still derives.
TEST_F(RatchetTest, StepChangesNothingUntilApplied) {
    SecretTree sender(suite, root, 8);
    std::vector<KeyNonce> sent;
    for (int i = 0; i < 10; ++i) sent.push_back(*sender.next_for_sending(suite, 6, RatchetType::Application));
    SecretTree tree(suite, root, 8);
    // Leaf 3 lies in the left half and leaf 6 in the right, so the tree is already partly derived
    // when the first step for leaf 6 is taken.
    ASSERT_TRUE(tree.consume(suite, 3, RatchetType::Application, 0, limits).ok());
    // A leaf not derived yet, then a skip ahead with kept keys, then one of the kept keys.
    for (std::uint32_t g : {0u, 9u, 7u}) {
        SCOPED_TRACE(g);
        // The encoding serves as a snapshot of the whole state, so any change made by step would
        // show up in the comparison below.
        const Bytes before = encode(tree);
        auto step = tree.step(suite, 6, RatchetType::Application, g, limits);
        ASSERT_TRUE(step.ok());
        EXPECT_EQ(bytes(step->key.key), bytes(sent[g].key));
        EXPECT_EQ(bytes(step->key.nonce), bytes(sent[g].nonce));
        EXPECT_EQ(encode(tree), before);
        // The step is moved in, so its key must be compared before this line.
        tree.apply(std::move(step).value());
        // Generation 0 leaves the ratchet at 1. Jumping to 9 then skips 1 to 8 and keeps the last
        // five, 4 to 8, which is why 7 can follow and 8 remains at the end.
        EXPECT_FALSE(tree.key_for(suite, 6, RatchetType::Application, g, limits).ok());
    }
    // The sibling leaf derives from what the first step left, and the kept key 8 is still there.
    SecretTree fresh(suite, root, 8);
    auto sibling = tree.key_for(suite, 7, RatchetType::Application, 0, limits);
    ASSERT_TRUE(sibling.ok());
    EXPECT_EQ(bytes(sibling->key), bytes(fresh.key_for(suite, 7, RatchetType::Application, 0, limits)->key));
    EXPECT_TRUE(tree.key_for(suite, 6, RatchetType::Application, 8, limits).ok());
}

TEST_F(RatchetTest, StateSurvivesEncoding) {
    SecretTree tree(suite, root, 8);
    // Spending generation 3 leaves 0, 1 and 2 as kept keys and the ratchet at 4, so the loop below
    // covers both kinds of state.
    ASSERT_TRUE(tree.consume(suite, 5, RatchetType::Application, 3, limits).ok());
    auto copy = decode<SecretTree>(encode(tree));
    ASSERT_TRUE(copy.ok());
    for (std::uint32_t g : {0u, 1u, 2u, 4u}) {
        auto a = tree.key_for(suite, 5, RatchetType::Application, g, limits);
        auto b = copy->key_for(suite, 5, RatchetType::Application, g, limits);
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_EQ(bytes(a->key), bytes(b->key));
    }
    // The lookups above must have left both trees unchanged for the encodings to match.
    EXPECT_EQ(encode(*copy), encode(tree));
}

// A tree kept one entry a record gives the same keys as the tree in memory, writes only what a
// message changed, and refuses an entry that does not read.
TEST_F(RatchetTest, StoredEntriesAreReadWhenNeeded) {
    SecretTree memory(suite, root, 8);
    std::map<std::pair<SecretKind, std::uint32_t>, Bytes> records;
    Bytes head;
    // Carries out the pending writes as a store would: an entry without a value means its record
    // is deleted. The returned count covers entries only, not the head.
    auto write = [&](SecretTree& t) {
        SecretTreeWrites w = t.take_writes();
        if (w.head) head = *w.head;
        for (auto& e : w.entries) {
            if (e.value)
                records[{e.kind, e.index}] = *e.value;
            else
                records.erase({e.kind, e.index});
        }
        return w.entries.size();
    };
    // Builds a tree from the head alone and attaches two readers, one fetching a single entry and
    // one visiting them all. Both refer to the live records map, so later changes to it are
    // visible to the tree.
    auto reopen = [&] {
        SecretTree t = *decode<SecretTree>(head);
        t.attach({[&](SecretKind k, std::uint32_t i) -> std::optional<Bytes> {
                      auto it = records.find({k, i});
                      if (it == records.end()) return std::nullopt;
                      return it->second;
                  },
                  [&](const auto& f) {
                      for (const auto& [k, v] : records) f(k.first, k.second, v);
                  }});
        return t;
    };
    SecretTree stored(suite, root, 8);
    // The new tree has to be written before the first reopen, which decodes head.
    write(stored);
    for (std::uint32_t leaf : {5u, 2u, 7u}) {
        SCOPED_TRACE(leaf);
        // Reopening for each leaf drops whatever the last tree held in memory, so only what was
        // written can carry over.
        SecretTree t = reopen();
        auto a = memory.key_for(suite, leaf, RatchetType::Application, 1, limits);
        auto b = t.key_for(suite, leaf, RatchetType::Application, 1, limits);
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_EQ(bytes(a->key), bytes(b->key));
        ASSERT_TRUE(memory.consume(suite, leaf, RatchetType::Application, 1, limits).ok());
        ASSERT_TRUE(t.consume(suite, leaf, RatchetType::Application, 1, limits).ok());
        write(t);
    }
    // A materialised sender's next message rewrites its ratchets alone.
    SecretTree t = reopen();
    ASSERT_TRUE(t.consume(suite, 2, RatchetType::Application, 2, limits).ok());
    ASSERT_TRUE(memory.consume(suite, 2, RatchetType::Application, 2, limits).ok());
    // Leaf 2 was derived in the loop above, so no node on its path changes again and a single
    // entry is written.
    EXPECT_EQ(write(t), 1u);
    EXPECT_EQ(encode(reopen()), encode(memory));
    EXPECT_EQ(encode(reopen().whole()), encode(memory));

    // Three bytes that do not form a leaf entry. The tree is reopened afterwards so that this
    // record is what it reads.
    records[{SecretKind::Leaf, 7}] = Bytes{1, 2, 3};
    auto bad = reopen().key_for(suite, 7, RatchetType::Application, 3, limits);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code, Errc::Storage);
}

}  // namespace
}  // namespace wexa_mls
