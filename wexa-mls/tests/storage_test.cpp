/*
 * Exercises MemoryStorage as a key-value store and then the helpers that keep signature keys and
 * key packages in it. Batches are applied in order, and key packages are found again by a
 * reference computed from their contents.
 */
#include <gtest/gtest.h>

#include "wexa-mls/src/storage.hpp"

namespace wexa_mls {
namespace {

Bytes b(std::string_view s) {
    return wexa_base::to_bytes(s);
}

TEST(Storage, BatchesPrefixesAndWholeReplacement) {
    MemoryStorage s;
    StorageBatch batch;
    batch.put(b("a/1"), b("x"));
    batch.put(b("a/2"), b("y"));
    batch.put(b("b"), b("z"));
    batch.put(b("a/1"), b("x2"));  // later write wins
    batch.erase(b("b"));
    // Operations take effect in the order they were added: a/1 ends as x2, and b is gone because
    // its erase follows its put.
    s.apply(batch);
    EXPECT_EQ(*s.get(b("a/1")), b("x2"));
    EXPECT_FALSE(s.get(b("b")));
    Bytes seen;
    EXPECT_TRUE(s.view(b("a/1"), [&](ByteView v) { seen.assign(v.begin(), v.end()); }));
    EXPECT_EQ(seen, b("x2"));
    // A lookup needs the exact key, so a prefix shared by stored keys finds nothing and the
    // callback must not run.
    EXPECT_FALSE(s.view(b("a/"), [&](ByteView) { ADD_FAILURE() << "no value under a prefix"; }));
    EXPECT_EQ(s.keys_with_prefix(b("a/")), (std::vector<Bytes>{b("a/1"), b("a/2")}));
    EXPECT_TRUE(s.keys_with_prefix(b("c")).empty());

    auto all = s.entries();
    MemoryStorage other;
    other.put(b("old"), b("gone"));
    // Replacing drops what was there before instead of merging, so the old key must vanish.
    other.replace(all);
    EXPECT_EQ(other.entries(), all);
    EXPECT_FALSE(other.get(b("old")));
}

TEST(Storage, KeysAndKeyPackagesRoundTrip) {
    auto suite = *CipherSuite::get(kSuiteXWing);
    MemoryStorage s;
    auto signer = suite.generate_signature_key();
    store_signature_key(s, signer);
    auto back = load_signature_key(s, suite, signer.public_key);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->private_key, signer.private_key);
    // A public key that was never stored gives a storage error rather than an empty key pair.
    EXPECT_EQ(load_signature_key(s, suite, Bytes(32, 1)).error().code, Errc::Storage);

    auto bundle = *build_key_package(suite, Credential::basic(b("a@b.c/d")), signer,
                                     {default_capabilities({kSuiteXWing}), {0, 100}, {}, {}});
    store_key_package(s, suite, bundle);
    Bytes ref = key_package_ref(suite, bundle.key_package);
    auto kp = load_key_package(s, ref);
    ASSERT_TRUE(kp.ok());
    EXPECT_EQ(kp->key_package, bundle.key_package);
    EXPECT_EQ(kp->init_private_key, bundle.init_private_key);
    delete_key_package(s, ref);
    EXPECT_FALSE(load_key_package(s, ref).ok());
    // Group ids are length-prefixed in keys, so "ab" never shares a prefix with group "a".
    Bytes pa = group_prefix(b("a")), pab = group_prefix(b("ab"));
    // Only the first pa.size() bytes of pab are compared, so equality here would mean that
    // scanning group a also picks up the records of group ab.
    EXPECT_FALSE(std::equal(pa.begin(), pa.end(), pab.begin()));
}

}  // namespace
}  // namespace wexa_mls
