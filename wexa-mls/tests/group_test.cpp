/*
 * Drives whole groups through creating, committing, joining, messaging and restoring, with each
 * device's state held in one map. A committer gets back a commit message, a Welcome if it added
 * anyone, and a successor group; receivers take their own successor from the commit, and newcomers
 * build a group from the Welcome. Order matters: a device stays in its old epoch until the
 * successor is stored back in the map, and a message must be opened with the state of the epoch it
 * was sent in. The refusal tests compare encoded state before and after to show that nothing
 * moved.
 */
#include <gtest/gtest.h>

#include <map>

#include "wexa-mls/src/group.hpp"
#include "wexa-mls/tests/vectors.hpp"

namespace wexa_mls {
namespace {

// A fixed time in seconds, passed to commits and receives so that the results do not depend on the
// wall clock.
constexpr std::uint64_t kNow = 1'800'000'000;

Bytes wire(const MlsMessage& m) {
    return encode(m);
}
// The bytes must hold a private message: std::get throws std::bad_variant_access for another body,
// such as a Welcome.
PrivateMessage private_of(const Bytes& b) {
    return std::get<PrivateMessage>(decode<MlsMessage>(b)->body);
}
std::string identity(const LeafNode& l) {
    return wexa_base::to_string(l.credential.identity);
}

// A few devices of one group, speaking X-Wing, exchanging messages as bytes.
class GroupScenario : public ::testing::Test {
  protected:
    CipherSuite suite = *CipherSuite::get(kSuiteXWing);
    GroupConfig config;

    // The signer sits beside the group because commits, proposals and application messages take it
    // as an argument. The group stays default-constructed until create() or a join assigns it.
    struct Device {
        std::string name;
        SignatureKeyPair signer;
        Group group;
    };
    // Looking up an unknown name with operator[] inserts an empty device, so a misspelt name shows
    // up as a failing group call. References into a std::map survive later insertions, so a test
    // may hold one device while adding others.
    std::map<std::string, Device> d;

    LeafNode leaf_template(const std::string& name) {
        LeafNode l;
        l.credential = Credential::basic(wexa_base::to_bytes(name));
        l.capabilities = default_capabilities({kSuiteXWing});
        // Valid from one hour before kNow until 84 days after it (84 * 86400 = 7257600 seconds).
        l.lifetime = {kNow - 3600, kNow + 7'257'600};
        return l;
    }

    KeyPackageBundle key_package(const std::string& name) {
        // A device that already exists keeps its signer and its group; a new one is registered
        // with an empty group, which the caller fills by joining. The private keys are in the
        // returned bundle alone, so the caller has to keep it until the join.
        if (!d.count(name)) d[name] = Device{name, suite.generate_signature_key(), {}};
        return *build_key_package(
            suite, Credential::basic(wexa_base::to_bytes(name)), d[name].signer,
            {default_capabilities({kSuiteXWing}), {kNow - 3600, kNow + 7'257'600}, {}, {}});
    }

    void create(const std::string& name) {
        // Replaces an earlier device of the same name, including its signer.
        d[name] = Device{name, suite.generate_signature_key(), {}};
        auto g = Group::create(suite, wexa_base::to_bytes("group-1"), leaf_template(name), d[name].signer);
        ASSERT_TRUE(g.ok()) << g.error().text;
        d[name].group = std::move(g).value();
    }

    // `by` commits; everyone in `others` processes it; new devices join from the Welcome.
    void commit(const std::string& by, const std::vector<std::string>& add,
                const std::vector<std::string>& remove, const std::vector<std::string>& others) {
        // Filled in the order of `add`, because the join loop at the end pairs bundles[i] with
        // add[i].
        std::vector<KeyPackageBundle> bundles;
        std::vector<KeyPackage> kps;
        for (const auto& n : add) {
            bundles.push_back(key_package(n));
            kps.push_back(bundles.back().key_package);
        }
        std::vector<LeafIndex> leaves;
        // Leaves are looked up in the committer's tree before the commit, while the members to be
        // removed still occupy them.
        for (const auto& n : remove) leaves.push_back(leaf_of(by, n));
        // The result holds the successor apart from the committer's current group, which stays in
        // the old epoch until the assignment below. A failing ASSERT leaves just this helper: the
        // calling test runs on with whichever devices have already moved.
        auto out = d[by].group.commit(d[by].signer, kps, leaves, kNow);
        ASSERT_TRUE(out.ok()) << out.error().text;
        Bytes msg = wire(out->commit);
        for (const auto& o : others) {
            SCOPED_TRACE(o);
            auto r = d[o].group.receive(private_of(msg), config, kNow);
            ASSERT_TRUE(r.ok()) << r.error().text;
            // A reference into `r`, so the successor must be moved out before this pass of the
            // loop ends.
            auto& merged = std::get<CommitMerged>(*r);
            EXPECT_EQ(identity(merged.sender), by);
            d[o].group = std::move(merged.successor);
        }
        d[by].group = std::move(out->successor);
        // A Welcome is expected exactly when someone was added; a pure update or removal must not
        // produce one.
        ASSERT_EQ(out->welcome.has_value(), !add.empty());
        for (std::size_t i = 0; i < add.size(); ++i) {
            // One Welcome serves the joiners together: each decodes it afresh and finds its own
            // part with its own bundle.
            auto w = decode<MlsMessage>(wire(*out->welcome));
            auto g = Group::join(std::get<Welcome>(w->body), bundles[i]);
            ASSERT_TRUE(g.ok()) << g.error().text;
            d[add[i]].group = std::move(g).value();
        }
    }

    // Returns the first occupied leaf whose credential carries the name, as the viewer's tree
    // shows it. A missing name is recorded as a failure and yields 0, which is also a real leaf
    // index, so what follows such a failure means little.
    LeafIndex leaf_of(const std::string& viewer, const std::string& name) {
        const RatchetTree& t = d[viewer].group.tree();
        // leaf_count() covers blank leaves too, so each slot is tested before it is read.
        for (LeafIndex i = 0; i < t.leaf_count(); ++i)
            if (t.leaf(i) && identity(*t.leaf(i)) == name) return i;
        ADD_FAILURE() << name << " not in " << viewer << "'s tree";
        return 0;
    }

    // Names come in leaf order, not in order of joining, so a member who fills a freed slot
    // appears in the middle.
    std::vector<std::string> members(const std::string& viewer) {
        std::vector<std::string> out;
        const RatchetTree& t = d[viewer].group.tree();
        for (LeafIndex i = 0; i < t.leaf_count(); ++i)
            if (t.leaf(i)) out.push_back(identity(*t.leaf(i)));
        return out;
    }

    // Everyone agrees on the epoch, the tree and the exported secret.
    void expect_in_sync(const std::vector<std::string>& names) {
        // The first name serves as the reference, so the list must not be empty.
        auto ref = d[names[0]].group.exporter(wexa_base::as_bytes("test"), {}, 32);
        ASSERT_TRUE(ref.ok());
        for (const auto& n : names) {
            SCOPED_TRACE(n);
            EXPECT_EQ(d[n].group.epoch(), d[names[0]].group.epoch());
            // The context carries the tree hash and the transcript hash, so equal contexts mean
            // equal trees and history; the exported secret then shows that the key schedules agree
            // too.
            EXPECT_EQ(d[n].group.context(), d[names[0]].group.context());
            EXPECT_EQ(test::bytes(*d[n].group.exporter(wexa_base::as_bytes("test"), {}, 32)),
                      test::bytes(*ref));
        }
    }

    Bytes send(const std::string& from, std::string_view text) {
        // Encrypting moves the sender's ratchet on, so the order of the calls decides each
        // message's generation.
        auto m = d[from].group.encrypt_application(d[from].signer, wexa_base::as_bytes(text), config);
        EXPECT_TRUE(m.ok());
        return wire(*m);
    }

    void expect_reads(const std::string& to, const Bytes& msg, const std::string& from,
                      std::string_view text) {
        // A successful read spends the message's key in the receiver's group, so the same bytes
        // cannot be checked twice for one device.
        auto r = d[to].group.receive(private_of(msg), config, kNow);
        ASSERT_TRUE(r.ok()) << r.error().text;
        const auto& app = std::get<Application>(*r);
        EXPECT_EQ(identity(app.sender), from);
        EXPECT_EQ(wexa_base::to_string(app.data), text);
    }
};

TEST_F(GroupScenario, CreateAddMessageUpdateRemoveAndReAdd) {
    create("alice");
    EXPECT_EQ(d["alice"].group.epoch(), 0u);
    // Alice moves from epoch 0 to 1 by this commit, and the joiners start straight in epoch 1 at
    // leaves 1 and 2.
    commit("alice", {"bob", "carol"}, {}, {});
    expect_in_sync({"alice", "bob", "carol"});
    EXPECT_EQ(d["bob"].group.epoch(), 1u);

    Bytes hello = send("alice", "hello");
    expect_reads("bob", hello, "alice", "hello");
    expect_reads("carol", hello, "alice", "hello");
    // A message is read once only, and never by its own sender.
    EXPECT_FALSE(d["bob"].group.receive(private_of(hello), config, kNow).ok());
    EXPECT_FALSE(d["alice"].group.receive(private_of(hello), config, kNow).ok());

    commit("bob", {}, {}, {"alice", "carol"});  // self-update
    expect_in_sync({"alice", "bob", "carol"});

    // Adds and removes in one commit: bob's leaf 1 is freed first and then given to dave, so the
    // tree does not grow.
    commit("carol", {"dave"}, {"bob"}, {"alice"});
    expect_in_sync({"alice", "carol", "dave"});
    EXPECT_EQ(members("alice"),
              (std::vector<std::string>{"alice", "dave", "carol"}));  // dave took bob's leaf

    // Removing the creator blanks leaf 0, which sets up the next commit: erin must land there
    // rather than at a new leaf on the right.
    commit("dave", {}, {"alice"}, {"carol"});
    commit("carol", {"erin"}, {}, {"dave"});
    expect_in_sync({"carol", "dave", "erin"});
    EXPECT_EQ(leaf_of("carol", "erin"), 0u);  // the leftmost blank leaf
    Bytes late_ok = send("erin", "hi all");
    expect_reads("carol", late_ok, "erin", "hi all");
    expect_reads("dave", late_ok, "erin", "hi all");
}

TEST_F(GroupScenario, RemovedMemberLearnsItAndStopsWorking) {
    create("alice");
    commit("alice", {"bob", "carol"}, {}, {});
    // Written out instead of using commit(), because that helper does not look at the `removed`
    // flag.
    auto out = d["alice"].group.commit(d["alice"].signer, {}, {leaf_of("alice", "bob")}, kNow);
    ASSERT_TRUE(out.ok());
    auto r = d["bob"].group.receive(private_of(wire(out->commit)), config, kNow);
    ASSERT_TRUE(r.ok()) << r.error().text;
    auto& merged = std::get<CommitMerged>(*r);
    // Being removed is a successful result, not an error: bob gets a successor that is marked
    // inactive and gives out no secrets.
    EXPECT_TRUE(merged.removed);
    EXPECT_FALSE(merged.successor.active());
    EXPECT_FALSE(merged.successor.exporter(wexa_base::as_bytes("x"), {}, 16).ok());
}

TEST_F(GroupScenario, OutOfOrderAndLateMessages) {
    create("alice");
    commit("alice", {"bob"}, {}, {});
    std::vector<Bytes> msgs;
    for (int i = 0; i < 7; ++i) msgs.push_back(send("alice", "m" + std::to_string(i)));
    // Reading m6 first makes the ratchet skip six generations and keep their keys. m2 is then 6 -
    // 2 = 4 behind and still readable, while m0 is 6 - 0 = 6 behind.
    expect_reads("bob", msgs[6], "alice", "m6");
    expect_reads("bob", msgs[2], "alice", "m2");
    // m0 is more than five generations behind the newest one read.
    EXPECT_FALSE(d["bob"].group.receive(private_of(msgs[0]), config, kNow).ok());

    // A message of epoch 1 that arrives after bob moved to epoch 2 reads from the kept epoch.
    PastEpoch past = d["bob"].group.as_past_epoch();
    commit("alice", {}, {}, {"bob"});
    // Bob's group is now in epoch 2 and refuses epoch 1 messages, even though m5 was still unread.
    EXPECT_FALSE(d["bob"].group.receive(private_of(msgs[5]), config, kNow).ok());
    // m5 is one generation behind m6, so its key was still kept when the snapshot was taken,
    // before the commit replaced bob's group. Reading spends the key inside `past`, which is why
    // the repeat below fails.
    auto late = Group::receive_late(past, suite, private_of(msgs[5]), config);
    ASSERT_TRUE(late.ok()) << late.error().text;
    EXPECT_EQ(wexa_base::to_string(late->data), "m5");
    EXPECT_EQ(identity(late->sender), "alice");
    EXPECT_FALSE(Group::receive_late(past, suite, private_of(msgs[5]), config).ok());
}

TEST_F(GroupScenario, TamperedWelcomeAndCommitAreRefusedWithoutChange) {
    create("alice");
    auto bundle = key_package("bob");
    auto out = d["alice"].group.commit(d["alice"].signer, {bundle.key_package}, {}, kNow);
    ASSERT_TRUE(out.ok());
    Welcome w = std::get<Welcome>(out->welcome->body);
    Welcome bad = w;
    bad.encrypted_group_info[10] ^= 1;
    EXPECT_FALSE(Group::join(bad, bundle).ok());
    // Start again from the intact Welcome, so that each attempt has a single fault.
    bad = w;
    bad.secrets[0].encrypted_group_secrets.ciphertext[0] ^= 1;
    EXPECT_FALSE(Group::join(bad, bundle).ok());
    // The Welcome was made for bob's key package, so a valid bundle of somebody else cannot open
    // it.
    EXPECT_FALSE(Group::join(w, key_package("mallory")).ok());
    // Joining does not use up the bundle: the same Welcome and bundle are joined again below to
    // fill bob's device.
    ASSERT_TRUE(Group::join(w, bundle).ok());

    d["alice"].group = std::move(out->successor);
    d["bob"].group = *Group::join(w, bundle);
    auto c = d["alice"].group.commit(d["alice"].signer, {}, {}, kNow);
    ASSERT_TRUE(c.ok());
    PrivateMessage pm = std::get<PrivateMessage>(c->commit.body);
    // State and secret tree are encoded separately, so both have to be compared to show that
    // nothing changed.
    Bytes before = d["bob"].group.encode_state();
    Bytes tree_before = d["bob"].group.encode_secret_tree();
    PrivateMessage tampered = pm;
    tampered.ciphertext[20] ^= 1;
    EXPECT_FALSE(d["bob"].group.receive(tampered, config, kNow).ok());
    EXPECT_EQ(d["bob"].group.encode_state(), before);
    EXPECT_EQ(d["bob"].group.encode_secret_tree(), tree_before);
    // The intact commit must still open after the tampered one, so the failed attempt cannot have
    // spent its key.
    ASSERT_TRUE(d["bob"].group.receive(pm, config, kNow).ok());
}

// An insider can encrypt a commit under the committer's key; refusing it for its tag must not spend
// that key, or the genuine commit would then be refused.
TEST_F(GroupScenario, ForgedConfirmationTagLeavesTheKeyForTheGenuineCommit) {
    create("alice");
    commit("alice", {"bob"}, {}, {});
    // Copied before the commit, so its secret tree still stands where the genuine commit was
    // encrypted. Encrypting from it again uses the same key generation.
    const Group alice_before = d["alice"].group;
    auto c = d["alice"].group.commit(d["alice"].signer, {}, {}, kNow);
    ASSERT_TRUE(c.ok()) << c.error().text;
    const PrivateMessage genuine = std::get<PrivateMessage>(c->commit.body);

    Group& bob = d["bob"].group;
    // Decryption spends a key in the tree it is given, so it works on a decoded copy and bob's own
    // tree stays untouched.
    auto bob_tree = decode<SecretTree>(bob.encode_secret_tree());
    ASSERT_TRUE(bob_tree.ok());
    auto opened = decrypt_private(suite, genuine, *bob_tree, bob.secrets().sender_data_secret, config.limits);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    AuthenticatedContent forged = opened->content;
    // The signature does not cover the confirmation tag, so the forged commit still carries a
    // valid signature and gets as far as the tag check.
    forged.auth.confirmation_tag[0] ^= 1;
    auto alice_tree = decode<SecretTree>(alice_before.encode_secret_tree());
    ASSERT_TRUE(alice_tree.ok());
    auto reencrypted = encrypt_private(suite, forged, *alice_tree, alice_before.secrets().sender_data_secret,
                                       config.padding);
    ASSERT_TRUE(reencrypted.ok()) << reencrypted.error().text;

    const Bytes state = bob.encode_state(), tree = bob.encode_secret_tree();
    auto refused = bob.receive(*reencrypted, config, kNow);
    ASSERT_FALSE(refused.ok());
    // The exact text matters: a refusal at an earlier step would also leave the state alone but
    // would not exercise this case.
    EXPECT_EQ(refused.error().text, "commit: confirmation tag");
    EXPECT_EQ(bob.encode_state(), state);
    EXPECT_EQ(bob.encode_secret_tree(), tree);

    auto merged = bob.receive(genuine, config, kNow);
    ASSERT_TRUE(merged.ok()) << merged.error().text;
    // `bob` is a reference into the map, so this assignment replaces the device's group itself.
    bob = std::move(std::get<CommitMerged>(*merged).successor);
    d["alice"].group = std::move(c->successor);
    expect_in_sync({"alice", "bob"});
}

TEST_F(GroupScenario, StoredStateRoundTripsAndKeepsWorking) {
    create("alice");
    commit("alice", {"bob"}, {}, {});
    // Encrypted before the save and read after the restore, so the unread ratchet keys must
    // survive storage.
    Bytes m = send("alice", "before save");
    auto restored = Group::decode_state(d["bob"].group.encode_state(), d["bob"].group.encode_secret_tree());
    ASSERT_TRUE(restored.ok()) << restored.error().text;
    d["bob"].group = std::move(restored).value();
    expect_reads("bob", m, "alice", "before save");
    // Committing from the restored group shows that it can still sign and send in step with alice,
    // not just read.
    commit("bob", {}, {}, {"alice"});
    expect_in_sync({"alice", "bob"});
    EXPECT_FALSE(Group::decode_state(Bytes{1, 2, 3}, {}).ok());
}

TEST_F(GroupScenario, StateStoredWithoutTreeReadsNodesOnlyWhenNeeded) {
    create("alice");
    commit("alice", {"bob", "carol"}, {}, {});
    Bytes m = send("alice", "one leaf");
    auto stored = d["bob"].group;
    int reads = 0;
    // Captures `stored` and `reads` by reference, while the restored group keeps the reader for
    // later use. The group may therefore call it only while this test body runs, although the map
    // outlives it.
    NodeReader read = [&](NodeIndex x) -> std::optional<Bytes> {
        ++reads;
        if (x >= stored.tree().node_count()) return std::nullopt;
        return encode(stored.tree().nodes()[x]);
    };
    const Bytes state = stored.encode_state_without_tree();
    auto restored = Group::decode_state_without_tree(state, stored.encode_secret_tree(), read);
    ASSERT_TRUE(restored.ok()) << restored.error().text;
    d["bob"].group = std::move(restored).value();
    expect_reads("bob", m, "alice", "one leaf");
    // One read covers both the restore and the message: a single node record is enough to check
    // the sender, so the tree remains undecoded.
    EXPECT_EQ(reads, 1);
    EXPECT_FALSE(d["bob"].group.tree_decoded());
    // A message leaves the state as it was: it writes back byte for byte, its keys and proposals
    // still in stored form.
    EXPECT_EQ(d["bob"].group.encode_state_without_tree(), state);
    // A second restored group is used for the full encoding, which needs the nodes; bob's own
    // group is not made to load its tree by this check.
    EXPECT_EQ(Group::decode_state_without_tree(state, stored.encode_secret_tree(), read)->encode_state(),
              stored.encode_state());
    // A commit needs the whole tree; it reads it from the records and stays in step.
    commit("bob", {}, {"carol"}, {"alice"});
    expect_in_sync({"alice", "bob"});
    EXPECT_FALSE(Group::decode_state_without_tree(Bytes{1, 2, 3}, {}, read).ok());
    // The node count follows the context; one that is no tree's width is refused before it sizes anything.
    Bytes odd = state;
    // Flips the lowest bit of the count's fourth byte. A tree of n leaves has 2n - 1 nodes, which
    // is odd, so the changed count is even: 7 nodes for four leaves would become 6.
    odd[encode(stored.context()).size() + 3] ^= 1;
    auto refused = Group::decode_state_without_tree(odd, stored.encode_secret_tree(), read);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "group state: inconsistent");
}

// Past epochs keep of each leaf only what a late message's sender check and name need.
TEST_F(GroupScenario, PastEpochKeepsSignatureKeysAndCredentialsOnly) {
    create("alice");
    commit("alice", {"bob"}, {}, {});
    // The kept leaves have the same indexes as in the tree, so a late message's sender index finds
    // its entry directly.
    PastEpoch past = d["bob"].group.as_past_epoch();
    ASSERT_EQ(past.leaves.size(), 2u);
    for (LeafIndex i = 0; i < 2; ++i) {
        ASSERT_TRUE(past.leaves[i]);
        EXPECT_EQ(past.leaves[i]->signature_key, d["bob"].group.tree().leaf(i)->signature_key);
        EXPECT_EQ(past.leaves[i]->credential, d["bob"].group.tree().leaf(i)->credential);
        EXPECT_TRUE(past.leaves[i]->encryption_key.empty());
    }
}

TEST_F(GroupScenario, OwnCommitEchoedBackIsRefusedWithoutChange) {
    create("alice");
    commit("alice", {"bob"}, {}, {});
    auto out = d["alice"].group.commit(d["alice"].signer, {}, {}, kNow);
    ASSERT_TRUE(out.ok());
    // Handshake messages are padded like application messages (ciphertext = padded content + tag).
    EXPECT_EQ((std::get<PrivateMessage>(out->commit.body).ciphertext.size() - 16) % 256, 0u);
    Bytes state = d["alice"].group.encode_state(), tree = d["alice"].group.encode_secret_tree();
    // Alice has not stored the successor, so she is still in the commit's epoch and the refusal is
    // about the sender, not about a stale epoch.
    auto echo = d["alice"].group.receive(std::get<PrivateMessage>(out->commit.body), config, kNow);
    ASSERT_FALSE(echo.ok());
    EXPECT_EQ(echo.error().text, "own message echoed back");
    EXPECT_EQ(d["alice"].group.encode_state(), state);
    EXPECT_EQ(d["alice"].group.encode_secret_tree(), tree);
}

TEST_F(GroupScenario, MembersAddProposalIsNotCommittedButTheirUpdateIs) {
    create("alice");
    commit("alice", {"bob", "carol"}, {}, {});

    // Bob proposes adding dave; everyone stores it, but alice's next commit leaves it out.
    auto dave = key_package("dave");
    Bytes add = wire(*d["bob"].group.propose(d["bob"].signer, Proposal{Add{dave.key_package}}));
    for (const char* n : {"alice", "carol"}) {
        auto r = d[n].group.receive(private_of(add), config, kNow);
        ASSERT_TRUE(r.ok()) << r.error().text;
        // A proposal changes the receiver's group in place; there is no successor to store, unlike
        // with a commit.
        EXPECT_TRUE(std::holds_alternative<ProposalStored>(*r));
    }
    // With an empty add list the helper also requires that no Welcome is made, a second sign that
    // dave was left out.
    commit("alice", {}, {}, {"bob", "carol"});
    EXPECT_EQ(members("alice"), (std::vector<std::string>{"alice", "bob", "carol"}));
    expect_in_sync({"alice", "bob", "carol"});

    // Carol proposes fresh keys for her own leaf; alice commits it by reference.
    LeafIndex carol = d["carol"].group.own_leaf();
    // A copy, because the trees are replaced before the comparison below.
    Bytes old_key = d["carol"].group.tree().leaf(carol)->encryption_key;
    Bytes upd = wire(*d["carol"].group.propose_update(d["carol"].signer));
    for (const char* n : {"alice", "bob"})
        ASSERT_TRUE(d[n].group.receive(private_of(upd), config, kNow).ok());
    auto out = d["alice"].group.commit(d["alice"].signer, {}, {}, kNow);
    ASSERT_TRUE(out.ok());
    for (const char* n : {"bob", "carol"}) {
        auto r = d[n].group.receive(std::get<PrivateMessage>(out->commit.body), config, kNow);
        ASSERT_TRUE(r.ok()) << n << ": " << r.error().text;
        d[n].group = std::move(std::get<CommitMerged>(*r).successor);
    }
    d["alice"].group = std::move(out->successor);
    // Alice's commit renews her own leaf, not carol's, so a changed key here can only come from
    // carol's proposal.
    EXPECT_NE(d["alice"].group.tree().leaf(carol)->encryption_key, old_key);
    expect_in_sync({"alice", "bob", "carol"});
    // Carol can still read and send: her new leaf key came with the update.
    Bytes m = send("carol", "after update");
    expect_reads("alice", m, "carol", "after update");
}

TEST_F(GroupScenario, WelcomeWithoutTreeIsRefused) {
    create("alice");
    auto bundle = key_package("bob");
    auto out = d["alice"].group.commit(d["alice"].signer, {bundle.key_package}, {}, kNow);
    ASSERT_TRUE(out.ok());
    const Welcome& w = std::get<Welcome>(out->welcome->body);
    // Re-encrypt the same GroupInfo without its ratchet-tree extension.
    auto opened = open_welcome(w, bundle.key_package, bundle.init_private_key);
    ASSERT_TRUE(opened.ok());
    GroupInfo gi = opened->group_info;
    // The GroupInfo is not signed again, so the expected error also shows that the missing tree is
    // reported before a bad signature would be.
    gi.extensions.clear();
    WelcomeKey wk = welcome_key(suite, welcome_secret(suite, opened->secrets.joiner_secret, {}));
    Welcome bare = w;
    // Sealed with the key and nonce derived from the original joiner secret, so bob can still open
    // it and reach the tree check.
    bare.encrypted_group_info = *suite.seal(wk.key, wk.nonce, {}, encode(gi));
    // The encrypted GroupInfo is the context of this encryption. Replacing it makes the old group
    // secrets impossible to open, so they are encrypted again, after the new GroupInfo is sealed.
    auto gs = suite.encrypt_with_label(bundle.key_package.init_key, "Welcome", bare.encrypted_group_info,
                                       encode(opened->secrets));
    bare.secrets[0].encrypted_group_secrets = *gs;
    auto r = Group::join(bare, bundle);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "welcome: no ratchet tree");
}

TEST_F(GroupScenario, CreationChecksTheGroupId) {
    d["x"] = Device{"x", suite.generate_signature_key(), {}};
    // The same device and leaf are used each time, so the length alone decides: 0 and 256 bytes
    // are refused, 255 is accepted.
    EXPECT_FALSE(Group::create(suite, {}, leaf_template("x"), d["x"].signer).ok());
    EXPECT_FALSE(Group::create(suite, Bytes(256, 1), leaf_template("x"), d["x"].signer).ok());
    EXPECT_TRUE(Group::create(suite, Bytes(255, 1), leaf_template("x"), d["x"].signer).ok());
}

}  // namespace
}  // namespace wexa_mls
