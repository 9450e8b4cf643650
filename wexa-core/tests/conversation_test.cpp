// Scenarios over several in-process devices. Every step reopens the group from the device's storage,
// as the client does.
#include "wexa-core/src/conversation.hpp"

#include <gtest/gtest.h>

#include <map>

#include "wexa-core/src/group_store.hpp"
#include "wexa-core/src/message.hpp"
#include "wexa-mls/src/protect.hpp"

namespace wexa_core {
namespace {

using wexa_base::Bytes;

std::string id_of(std::string_view name) {
    return std::string(name) + "@example.org/phone";
}
Bytes text(std::string_view s) {
    return wexa_base::to_bytes(s);
}

// Unwraps a result and records a test failure with the error's text if there is none. ASSERT
// cannot be used here, since it returns void from the enclosing function and this one returns a
// value.
template <class T>
T ok(Result<T> r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return std::move(r).value();
}
void ok(Status s) {
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().to_string());
}

// Several devices sharing one group. Tests call start() first, which sets gid_, and then act
// through open() and dev(); members_ is the list the helpers deliver to and compare against, so it
// must follow each membership change.
class Group : public ::testing::Test {
  protected:
    // Creates the device on first use and returns the same one afterwards, so its keys and storage
    // last for the whole test. References stay valid while more devices are added, because
    // std::map does not move its elements.
    Device& dev(std::string_view name) {
        auto it = devices_.find(std::string(name));
        if (it == devices_.end())
            it = devices_.emplace(std::string(name), ok(Device::create(id_of(name)))).first;
        return it->second;
    }
    // Loads the group anew at each call, so a change that was not written to storage is not seen
    // by the next step.
    Conversation open(std::string_view name) { return ok(dev(name).conversation(gid_)); }

    // `creator` makes the group with the others in it, each added by its own commit.
    void start(std::string_view creator, std::initializer_list<std::string_view> others) {
        // A fresh group holds its creator only; add() below appends the others one by one. With
        // two others the group therefore ends at epoch 2.
        gid_ = ok(dev(creator).create_conversation()).id();
        members_ = {std::string(creator)};
        for (auto name : others) add(creator, {name});
    }

    // Stages, confirms, delivers the commit to the other members and the Welcome to the new ones.
    Commit add(std::string_view by, std::initializer_list<std::string_view> names) {
        std::vector<Bytes> kps;
        for (auto n : names) kps.push_back(ok(dev(n).key_package()));
        // Staged on one Conversation and confirmed on another, so confirm has to work from the
        // pending commit in storage.
        auto c = open(by);
        Commit commit = ok(c.add(dev(by), kps));
        EXPECT_TRUE(commit.welcome.has_value());
        ok(open(by).confirm(dev(by)));
        // Delivered before the new names enter members_: newcomers cannot read the commit that
        // adds them, and get the state after it from the Welcome instead.
        deliver(by, commit.commit);
        for (auto n : names) {
            ok(dev(n).join(*commit.welcome));
            members_.push_back(std::string(n));
        }
        return commit;
    }

    // Every current member except `from` processes the message; returns their events.
    std::map<std::string, Event> deliver(std::string_view from, const Bytes& message) {
        std::map<std::string, Event> events;
        for (const auto& m : std::vector<std::string>(members_)) {
            if (m == from) continue;
            auto c = open(m);
            auto [event, sender] = ok(c.receive_with_sender(dev(m), message));
            EXPECT_EQ(sender, id_of(from));
            events.emplace(m, event);
        }
        // Removed devices leave members_ only after the whole round, so they still get the commit
        // and report their own Removed event, and later deliveries skip them.
        for (const auto& [m, e] : events)
            if (std::holds_alternative<Event::Removed>(e.value)) std::erase(members_, m);
        return events;
    }

    // Full ids in sorted order, the order in which Conversation::members() reports them.
    std::vector<std::string> ids(std::vector<std::string> names) {
        for (auto& n : names) n = id_of(n);
        std::sort(names.begin(), names.end());
        return names;
    }

    // Every member at the same epoch, with the same members and the same exporter output.
    void expect_agreement() {
        // The first member sets the values that the others are compared with. Equal exporter
        // output shows that the devices share the same epoch secrets, which equal epoch numbers
        // and member lists alone would not.
        std::optional<Bytes> secret;
        std::optional<std::uint64_t> epoch;
        for (const auto& m : members_) {
            auto c = open(m);
            EXPECT_EQ(c.members(), ids(members_)) << m;
            auto s = ok(c.export_secret(dev(m), "agree", {}, 32));
            // The comma joins both assignments into the one statement that the if controls.
            if (!secret) secret = s, epoch = c.epoch();
            EXPECT_EQ(s, *secret) << m;
            EXPECT_EQ(c.epoch(), *epoch) << m;
        }
    }

    // `from` sends a message that everyone else reads with the right sender.
    void expect_chat(std::string_view from) {
        // The body names its sender, so a message mixed up with that of another member would not
        // compare equal.
        const Bytes body = text(fmt::format("hello from {}", from));
        auto msg = ok(open(from).encrypt(dev(from), body));
        for (const auto& [m, e] : deliver(from, msg)) {
            EXPECT_EQ(e, (Event{Event::Application{id_of(from), body}})) << m;
        }
    }

    // A standalone proposal from `name`, which this system never sends itself.
    Bytes propose(std::string_view name, wexa_mls::Proposal proposal) {
        // Works on the wexa_mls group directly, below Conversation. The group is written back
        // after propose, so that the next open() starts from the state propose left behind.
        auto& d = dev(name);
        auto loaded = ok(group_store::load(d.provider().storage(), gid_));
        wexa_mls::Group& g = *loaded;
        auto msg = g.propose(d.signer(), std::move(proposal));
        EXPECT_TRUE(msg.ok());
        group_store::Writes w(gid_);
        w.current(g);
        w.apply(d.provider().storage());
        return wexa_mls::encode(std::move(msg).value());
    }

    // Keyed by the short name, not by the full id.
    std::map<std::string, Device> devices_;
    // Short names in the order of joining. Tests that call join() themselves instead of using
    // add() must append the name here, or the helpers leave that device out.
    std::vector<std::string> members_;
    Bytes gid_;
};

TEST_F(Group, CreateAloneAtEpochZero) {
    auto c = ok(dev("alice").create_conversation());
    EXPECT_EQ(c.epoch(), 0u);
    EXPECT_EQ(c.id().size(), 32u);
    EXPECT_EQ(c.members(), ids({"alice"}));
    EXPECT_EQ(c.member_keys(), (std::vector<MemberKey>{{id_of("alice"), dev("alice").signature_key()}}));

    struct Case {
        std::size_t length;
        bool ok;
    };
    // An id may have 1 to 255 bytes: both ends pass, and 0 and 256, one step outside, are refused.
    for (const auto& [length, good] : {Case{1, true}, Case{255, true}, Case{0, false}, Case{256, false}}) {
        auto r =
            dev("alice").create_conversation_with_id(Bytes(length, 0x42 ^ static_cast<std::uint8_t>(length)));
        ASSERT_EQ(r.ok(), good) << length;
        if (!good) {
            EXPECT_EQ(r.error().to_string(), "mls: group id length");
        }
    }
    // An existing group is never overwritten.
    auto again = dev("alice").create_conversation_with_id(c.id());
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().is<Error::Mls>());

    // An id of valid length that no group has; a deleted group below gives the same error.
    auto missing = dev("alice").conversation(text("nope"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), Error{Error::NoSuchConversation{}});
    ok(dev("alice").delete_conversation(c));
    EXPECT_EQ(dev("alice").conversation(c.id()).error(), Error{Error::NoSuchConversation{}});
}

TEST_F(Group, AddInOneCommitThenEveryoneTalks) {
    start("alice", {});
    auto commit = add("alice", {"bob", "carol"});
    // A commit carries the epoch it was made in, not the one it leads to. Both newcomers come with
    // one commit, so alice goes from 0 to 1 and not to 2.
    EXPECT_EQ(commit.epoch, 0u);
    EXPECT_EQ(open("alice").epoch(), 1u);
    expect_agreement();
    for (auto who : {"alice", "bob", "carol"}) expect_chat(who);
    // A member who joined by Welcome can add others too, not just the creator.
    add("bob", {"dave"});
    expect_agreement();
    expect_chat("dave");
}

TEST_F(Group, MembersAreSortedWhateverTheJoinOrder) {
    start("c", {"a", "b"});
    EXPECT_EQ(open("b").members(), (std::vector<std::string>{id_of("a"), id_of("b"), id_of("c")}));
    // Unlike members(), member_keys() follows the leaves of the tree: c made the group and has the
    // first leaf, then a, then b.
    auto keys = open("a").member_keys();
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0], (MemberKey{id_of("c"), dev("c").signature_key()}));
    EXPECT_EQ(keys[2].identity, id_of("b"));
}

TEST_F(Group, RemoveThenReAddIntoTheLeftmostBlankLeaf) {
    // Leaves in order: alice 0, bob 1, carol 2, dave 3. Removing bob blanks leaf 1 and leaves the
    // others where they are.
    start("alice", {"bob", "carol", "dave"});
    auto c = open("alice");
    auto commit = ok(c.remove(dev("alice"), {id_of("bob")}));
    EXPECT_FALSE(commit.welcome.has_value());
    ok(open("alice").confirm(dev("alice")));
    auto events = deliver("alice", commit.commit);
    // The removed device learns of its removal from the same commit that gives the rest their new
    // member list.
    EXPECT_EQ(events.at("bob"), Event{Event::Removed{}});
    EXPECT_EQ(events.at("carol"), (Event{Event::Members{ids({"alice", "carol", "dave"})}}));
    expect_agreement();

    // The removed device's group is inactive.
    auto gone = open("bob");
    // The state is still in bob's storage, so opening it works, but using it is refused.
    EXPECT_FALSE(gone.active());
    EXPECT_TRUE(gone.export_secret(dev("bob"), "x", {}, 16).error().is<Error::Mls>());
    EXPECT_TRUE(gone.confirm(dev("bob")).error().is<Error::Mls>());

    add("carol", {"erin"});
    auto keys = open("dave").member_keys();
    // Four again, not five: erin fills the gap and dave keeps his place.
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[1].identity, id_of("erin"));  // bob's old leaf
    expect_agreement();
    expect_chat("erin");

    // And bob can come back: his stale inactive state is replaced by the new one.
    add("erin", {"bob"});
    expect_agreement();
    expect_chat("bob");
}

// The tree lives one node a record: a commit that halves the tree leaves no records behind, a staged
// commit keeps only the nodes it changed (here the committer's leaf and the new root, not bob's leaf),
// and a confirmed commit leaves no staged nodes.
TEST_F(Group, TreeNodeRecordsFollowTheTree) {
    start("alice", {"bob", "carol"});
    // Counts the storage records of one kind. The kind follows the group prefix directly, so
    // "node/" does not also count "pending-node/" records.
    auto records = [&](std::string_view name, std::string_view kind) {
        Bytes prefix = wexa_mls::group_prefix(gid_);
        wexa_base::append(prefix, kind);
        return dev(name).provider().storage().keys_with_prefix(prefix).size();
    };
    // The size of the tree as loaded, to be compared with the number of records.
    auto nodes = [&](std::string_view name) {
        return ok(group_store::load(dev(name).provider().storage(), gid_))->tree().node_count();
    };
    // The leaf count is rounded up to a power of two: three members need 4 leaves, which makes 2 *
    // 4 - 1 = 7 nodes. Without carol 2 leaves are enough, which makes 3.
    EXPECT_EQ(nodes("alice"), 7u);
    auto commit = ok(open("alice").remove(dev("alice"), {id_of("carol")}));
    EXPECT_EQ(records("alice", "pending-node/"), 2u);
    ok(open("alice").confirm(dev("alice")));
    deliver("alice", commit.commit);
    // Alice got the smaller tree by confirming her own commit and bob by receiving it, so both
    // ways of storing a new epoch are checked.
    for (auto name : {"alice", "bob"}) {
        EXPECT_EQ(nodes(name), 3u) << name;
        EXPECT_EQ(records(name, "node/"), 3u) << name;
        EXPECT_EQ(records(name, "pending-node/"), 0u) << name;
    }
    expect_agreement();
    expect_chat("bob");
}

// The secret tree lives one entry a record under its epoch: reading a message rewrites only its
// sender's ratchets however many have talked, the epoch's entries go when it ends, and a tree stored
// whole (the earlier form) reads on and moves to the per-entry form.
TEST_F(Group, SecretTreeRecordsFollowTheSenders) {
    start("alice", {"bob", "carol", "dave", "erin"});
    auto& storage = dev("alice").provider().storage();
    // The tree's own record. "secret-tree" does not start with "secret/", so entries() below does
    // not count it.
    const Bytes tree_key = [&] {
        Bytes k = wexa_mls::group_prefix(gid_);
        wexa_base::append(k, "secret-tree");
        return k;
    }();
    auto entries = [&] {
        Bytes prefix = wexa_mls::group_prefix(gid_);
        wexa_base::append(prefix, "secret/");
        return storage.keys_with_prefix(prefix);
    };
    // Four senders talk first, so alice holds used ratchets of them all before the single read
    // that is measured next.
    for (auto who : {"bob", "carol", "dave", "erin"}) expect_chat(who);

    // Encrypting changes carol's storage only. Alice's list of changes is emptied next, so that it
    // then shows just what reading this message writes.
    auto msg = ok(open("carol").encrypt(dev("carol"), text("again")));
    (void)storage.take_changed();
    ok(open("alice").receive_with_sender(dev("alice"), msg));
    const auto changed = storage.take_changed();
    // One record for one message, though four members have talked; its small size shows that it is
    // not the whole tree.
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_LT(storage.get(changed[0])->size(), 200u);

    // The earlier form: every entry inline in the tree's own record.
    const std::size_t stored = entries().size();
    {
        // Builds the earlier form from the current state: the whole tree goes under tree_key, and
        // the separate entries are erased in the same batch, so they cannot be what the next load
        // reads.
        auto g = ok(group_store::load(storage, gid_));
        const Bytes whole = g->encode_secret_tree();
        wexa_mls::StorageBatch b;
        for (auto& k : entries()) b.erase(std::move(k));
        b.put(tree_key, whole);
        storage.apply(b);
    }
    EXPECT_TRUE(entries().empty());
    // Alice has to read this message from the inline tree, and storing the result splits the tree
    // up again.
    expect_chat("bob");
    // Bob has already talked in this epoch, so his new message adds no entry and the count must
    // match the one before.
    EXPECT_EQ(entries().size(), stored);
    // Too small to still hold the entries, so they were moved and not copied.
    EXPECT_LT(storage.get(tree_key)->size(), 16u);

    // A new epoch leaves no entry of the last one behind.
    const std::uint64_t epoch = open("alice").epoch();
    auto commit = ok(open("dave").refresh(dev("dave")));
    ok(open("dave").confirm(dev("dave")));
    deliver("dave", commit.commit);
    // Alice ends the epoch by receiving the commit, dave by confirming his own.
    for (auto name : {"alice", "dave"}) {
        Bytes old = wexa_mls::group_prefix(gid_);
        wexa_base::append(old, "secret/");
        // The epoch follows the prefix as a big-endian u64, so this prefix picks the entries of
        // the ended epoch alone.
        wexa_base::put_u64be(old, epoch);
        EXPECT_TRUE(dev(name).provider().storage().keys_with_prefix(old).empty()) << name;
    }
    expect_agreement();
    expect_chat("erin");
}

TEST_F(Group, SelfUpdateHasNoWelcomeAndMovesEveryone) {
    start("alice", {"bob", "carol"});
    // Epoch 2 here, one step for each of the two adds; the refresh takes the group to 3.
    const auto before = open("bob").epoch();
    auto commit = ok(open("bob").refresh(dev("bob")));
    EXPECT_FALSE(commit.welcome.has_value());
    EXPECT_EQ(commit.epoch, before);
    ok(open("bob").confirm(dev("bob")));
    auto events = deliver("bob", commit.commit);
    // A commit that changes keys only still reports the member list, which is the same as before.
    EXPECT_EQ(events.at("alice"), (Event{Event::Members{ids({"alice", "bob", "carol"})}}));
    EXPECT_EQ(open("carol").epoch(), before + 1);
    expect_agreement();
    expect_chat("carol");
}

TEST_F(Group, OutOfOrderAndLateMessages) {
    start("alice", {"bob", "carol"});
    // All four are encrypted in the same epoch, before anyone commits.
    std::vector<Bytes> sent;
    for (int i = 0; i < 4; ++i)
        sent.push_back(ok(open("bob").encrypt(dev("bob"), text(fmt::format("m{}", i)))));
    // Out of order within the epoch.
    for (int i : {3, 0, 2}) {
        // Reading m3 first makes alice step bob's ratchet past the earlier messages, so she must
        // keep their keys for m0 and m2 to be readable afterwards. m1 is left unread for the late
        // case below.
        auto [e, sender] =
            ok(open("alice").receive_with_sender(dev("alice"), sent[static_cast<std::size_t>(i)]));
        EXPECT_EQ(e, (Event{Event::Application{id_of("bob"), text(fmt::format("m{}", i))}}));
    }
    // A replay is refused.
    EXPECT_FALSE(open("alice").receive_with_sender(dev("alice"), sent[3]).ok());

    // m1 arrives after alice moved on by several epochs: still readable, as long as it is within five.
    for (int i = 0; i < 5; ++i) {
        // Five commits take the group from epoch 2 to 7, so m1 is then exactly five epochs old.
        auto commit = ok(open("carol").refresh(dev("carol")));
        ok(open("carol").confirm(dev("carol")));
        deliver("carol", commit.commit);
    }
    auto late = ok(open("alice").receive_with_sender(dev("alice"), sent[1]));
    EXPECT_EQ(late.first, (Event{Event::Application{id_of("bob"), text("m1")}}));
    EXPECT_EQ(late.second, id_of("bob"));
    // Reading a late message uses up its key too, and that is stored, so a second try fails.
    EXPECT_FALSE(open("alice").receive_with_sender(dev("alice"), sent[1]).ok());

    // The sixth commit makes epoch 2 one too old to be kept.
    auto commit = ok(open("carol").refresh(dev("carol")));
    ok(open("carol").confirm(dev("carol")));
    deliver("carol", commit.commit);
    // Carol is asked because she has not read m2. Alice has, so her refusal could also be that of
    // a replay.
    auto too_late = open("carol").receive_with_sender(dev("carol"), sent[2]);
    ASSERT_FALSE(too_late.ok());
    EXPECT_TRUE(too_late.error().is<Error::Mls>());
}

// Each past epoch is a record of its own, written once when the epoch ends and rewritten only when a
// late message of it is read; the landed form, all past epochs in one record, still reads and becomes
// one record an epoch with the next write.
TEST_F(Group, PastEpochsAreRecordsOfTheirOwn) {
    start("alice", {"bob", "carol"});
    auto& storage = dev("alice").provider().storage();
    // The key of the single record for all past epochs. It does not start with "past-epoch/", so
    // the counts under that prefix leave it out.
    const Bytes landed_key = [&] {
        Bytes k = wexa_mls::group_prefix(gid_);
        wexa_base::append(k, "past");
        return k;
    }();
    const Bytes prefix = [&] {
        Bytes k = wexa_mls::group_prefix(gid_);
        wexa_base::append(k, "past-epoch/");
        return k;
    }();
    // Carol commits, so alice ends each epoch as a receiver.
    auto advance = [&] {
        auto commit = ok(open("carol").refresh(dev("carol")));
        ok(open("carol").confirm(dev("carol")));
        deliver("carol", commit.commit);
    };
    // sent[i] is of the i-th epoch from here; alice reads none of them yet.
    const std::uint64_t first = open("alice").epoch();
    std::vector<Bytes> sent;
    for (int i = 0; i < 6; ++i) {
        sent.push_back(ok(open("bob").encrypt(dev("bob"), text(fmt::format("m{}", i)))));
        advance();
    }
    // Alice is now at first + 6 and keeps the five epochs before it, first + 1 to first + 5.
    // sent[0] is already out of reach.
    EXPECT_EQ(storage.keys_with_prefix(prefix).size(), kPastEpochs);
    EXPECT_FALSE(storage.get(landed_key).has_value());

    // A commit writes the epoch it ends and drops the oldest; the others are not touched.
    (void)storage.take_changed();
    advance();
    const auto changed = storage.take_changed();
    // The key of one epoch's record, with the number in big-endian form as in storage.
    auto record = [&](std::uint64_t epoch) {
        Bytes k = prefix;
        wexa_base::put_u64be(k, epoch);
        return k;
    };
    // Of the kept epochs, first + 2 to first + 5 must not be written again. first + 6 has just
    // ended and gets its record, and first + 1 drops out, so five remain.
    for (std::uint64_t e = first + 2; e <= first + 5; ++e)
        EXPECT_EQ(std::count(changed.begin(), changed.end(), record(e)), 0) << e;
    EXPECT_EQ(std::count(changed.begin(), changed.end(), record(first + 6)), 1);
    EXPECT_FALSE(storage.get(record(first + 1)).has_value());

    // The landed form: every kept epoch in one record.
    {
        std::vector<wexa_mls::PastEpoch> all;
        wexa_mls::StorageBatch b;
        for (auto& k : storage.keys_with_prefix(prefix)) {
            // Moves the separate records into one: each is decoded, added to the list and erased,
            // and the list is stored under the old key in the same batch.
            all.push_back(ok(lift(wexa_mls::decode<wexa_mls::PastEpoch>(*storage.get(k)))));
            b.erase(std::move(k));
        }
        b.put(landed_key, wexa_mls::encode(all));
        storage.apply(b);
    }
    // Alice is at first + 7, so this message is four epochs late and its keys can only come from
    // the combined record.
    auto late = ok(open("alice").receive_with_sender(dev("alice"), sent[3]));
    EXPECT_EQ(late.first, (Event{Event::Application{id_of("bob"), text("m3")}}));
    // The used key must stay used after the move to separate records.
    EXPECT_FALSE(open("alice").receive_with_sender(dev("alice"), sent[3]).ok());
    EXPECT_FALSE(storage.get(landed_key).has_value());
    EXPECT_EQ(storage.keys_with_prefix(prefix).size(), kPastEpochs);

    advance();
    EXPECT_EQ(storage.keys_with_prefix(prefix).size(), kPastEpochs);
    // After the last commit first + 3 is the oldest epoch kept, so the refusal comes from the used
    // key and not from a missing epoch.
    EXPECT_FALSE(open("alice").receive_with_sender(dev("alice"), sent[3]).ok());
    // The next epoch's message has not been read yet, which shows that its keys came through the
    // change of form intact.
    late = ok(open("alice").receive_with_sender(dev("alice"), sent[4]));
    EXPECT_EQ(late.first, (Event{Event::Application{id_of("bob"), text("m4")}}));
    // Their epochs, first to first + 2, have been dropped by now, so these messages fail although
    // alice never read them.
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{2}})
        EXPECT_FALSE(open("alice").receive_with_sender(dev("alice"), sent[i]).ok()) << i;
    expect_agreement();
}

TEST_F(Group, PendingCommitSurvivesSnapshotAndRestore) {
    start("alice", {"bob"});
    // The steps of add() are done by hand here, so that the restart falls between staging and
    // confirming.
    auto kp = ok(dev("carol").key_package());
    auto commit = ok(open("alice").add(dev("alice"), {kp}));

    auto& alice = dev("alice");
    // Rebuilds the device from its identity, its public signature key and the exported storage, as
    // after a restart.
    auto restored = ok(Device::restore(alice.identity(), alice.signature_key(), ok(alice.export_state())));
    // From here dev("alice") is the restored device, so whatever the first one held only in memory
    // is gone.
    devices_.insert_or_assign("alice", std::move(restored));
    auto c = open("alice");
    EXPECT_TRUE(c.pending());
    // Staging alone does not move the epoch; confirm does, two lines below.
    EXPECT_EQ(c.epoch(), commit.epoch);
    // The pending commit is what gets reported, even for an empty list of key packages.
    EXPECT_EQ(c.add(dev("alice"), {}).error(), Error{Error::CommitPending{}});
    ok(c.confirm(dev("alice")));
    EXPECT_EQ(open("alice").epoch(), commit.epoch + 1);
    EXPECT_FALSE(open("alice").pending());

    // Bob and carol get what was made before the restart, so agreement shows that the restored
    // alice confirmed that very commit.
    deliver("alice", commit.commit);
    ok(dev("carol").join(*commit.welcome));
    members_.push_back("carol");
    expect_agreement();
    expect_chat("carol");
}

TEST_F(Group, CompetingCommitWinsOverOwnPending) {
    start("alice", {"bob", "carol"});
    // Alice and bob both commit from epoch 2, and only one of the two can lead to epoch 3.
    auto mine = ok(open("alice").refresh(dev("alice")));
    EXPECT_TRUE(open("alice").pending());
    auto theirs = ok(open("bob").refresh(dev("bob")));
    ok(open("bob").confirm(dev("bob")));
    auto events = deliver("bob", theirs.commit);  // alice included
    EXPECT_EQ(events.at("alice"), (Event{Event::Members{ids({"alice", "bob", "carol"})}}));
    // Taking in bob's commit drops alice's own staged one, which was built on the epoch that just
    // ended.
    EXPECT_FALSE(open("alice").pending());
    // Nothing is pending any more, and discard must still succeed, since the refusal may reach the
    // client after bob's commit did.
    ok(open("alice").discard(dev("alice")));  // the server refused alice's commit
    // Alice's stale commit is of an old epoch and changes nothing for the others.
    EXPECT_FALSE(open("carol").receive_with_sender(dev("carol"), mine.commit).ok());
    expect_agreement();
    expect_chat("alice");
}

TEST_F(Group, StagingRules) {
    start("alice", {"bob"});
    auto& alice = dev("alice");
    // Nothing pending: confirm and discard change nothing.
    ok(open("alice").confirm(alice));
    ok(open("alice").discard(alice));
    EXPECT_EQ(open("alice").epoch(), 1u);

    // Discard returns to the state before staging; a new commit can then be staged.
    ok(open("alice").add(alice, {ok(dev("carol").key_package())}));
    // Until confirm, the group still stands at the epoch and member list from before the staging.
    EXPECT_EQ(open("alice").epoch(), 1u);
    ok(open("alice").discard(alice));
    EXPECT_FALSE(open("alice").pending());
    EXPECT_EQ(open("alice").members(), ids({"alice", "bob"}));

    // Left pending on purpose, so that the three ways of staging below all meet it.
    auto first = ok(open("alice").remove(alice, {id_of("bob")}));
    for (auto& r : {open("alice").add(alice, {}), open("alice").refresh(alice),
                    open("alice").remove(alice, {id_of("bob")})}) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), "a commit is already pending; confirm or discard it first");
    }
    // The refused calls must not have touched the first commit: it still applies, takes the group
    // to epoch 2 and leaves alice alone.
    ok(open("alice").confirm(alice));
    EXPECT_EQ(open("alice").epoch(), first.epoch + 1);
    EXPECT_EQ(open("alice").members(), ids({"alice"}));
}

TEST_F(Group, RefusedStagingStagesNothing) {
    start("alice", {"bob"});
    auto& alice = dev("alice");
    // Equal contents export to equal bytes, so comparing with this at the end shows that none of
    // the refused calls stored anything.
    const auto before = ok(alice.export_state());

    // Bob could be removed, but one unknown id refuses the whole call, and the error names that
    // id.
    auto not_member = open("alice").remove(alice, {id_of("bob"), id_of("zed")});
    ASSERT_FALSE(not_member.ok());
    EXPECT_EQ(not_member.error().to_string(), "zed@example.org/phone is not a member of this conversation");

    Bytes bad_kp = ok(dev("carol").key_package());
    // The last byte belongs to the signature at the end of the key package, so the bytes still
    // decode and the failure comes from validation: Mls, not Encoding.
    bad_kp[bad_kp.size() - 1] ^= 1;
    // The good key package comes first, so a call that staged entry by entry would leave a trace
    // here.
    auto bad = open("alice").add(alice, {ok(dev("dave").key_package()), bad_kp});
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().is<Error::Mls>());
    // Just the start of a message, version 1 and the Welcome wire format with no body, so this
    // fails as Encoding before any validation.
    auto welcome_as_kp = open("alice").add(alice, {ok(dev("dave").key_package()), Bytes{0, 1, 0, 3}});
    EXPECT_TRUE(welcome_as_kp.error().is<Error::Encoding>());

    EXPECT_FALSE(open("alice").pending());
    EXPECT_EQ(ok(alice.export_state()), before);
}

TEST_F(Group, TamperedWelcomeAndCommitAreRefusedWithNothingStored) {
    start("alice", {"bob"});
    // Alice confirms at once, but nothing is delivered yet: carol gets the damaged Welcomes first
    // and bob the damaged commits.
    auto commit = ok(open("alice").add(dev("alice"), {ok(dev("carol").key_package())}));
    ok(open("alice").confirm(dev("alice")));

    const auto carol_before = ok(dev("carol").export_state());
    // One flipped bit near the end, in the middle and near the front, so that different parts of
    // the Welcome are hit.
    for (std::size_t at : {commit.welcome->size() - 1, commit.welcome->size() / 2, std::size_t{40}}) {
        Bytes w = *commit.welcome;
        w[at] ^= 0x01;
        EXPECT_FALSE(dev("carol").join(w).ok()) << at;
        // A failed join must not use up the key package's private keys, or the genuine Welcome
        // below could not be opened.
        EXPECT_EQ(ok(dev("carol").export_state()), carol_before) << at;
    }

    const auto bob_before = ok(dev("bob").export_state());
    for (std::size_t at : {commit.commit.size() - 1, commit.commit.size() / 2}) {
        Bytes c = commit.commit;
        c[at] ^= 0x01;
        EXPECT_FALSE(open("bob").receive_with_sender(dev("bob"), c).ok()) << at;
        // The same holds for a commit: a refused one must not advance what bob has stored, since
        // he still needs it to read the real one.
        EXPECT_EQ(ok(dev("bob").export_state()), bob_before) << at;
    }
    // The undamaged bytes still work after all the refused tries.
    deliver("alice", commit.commit);
    ok(dev("carol").join(*commit.welcome));
    members_.push_back("carol");
    expect_agreement();
    // The key package's private keys are gone once used.
    EXPECT_FALSE(dev("carol").join(*commit.welcome).ok());
}

TEST_F(Group, OwnMessagesEchoedBackAreRefusedWithoutChange) {
    start("alice", {"bob"});
    auto commit = ok(open("alice").refresh(dev("alice")));
    // Encrypted while the commit is only staged, so it belongs to the old epoch. app2 comes after
    // confirm and belongs to the new one, so echoes from both a past and the current epoch are
    // covered.
    auto app = ok(open("alice").encrypt(dev("alice"), text("hi")));
    ok(open("alice").confirm(dev("alice")));
    auto app2 = ok(open("alice").encrypt(dev("alice"), text("hi again")));
    // Taken after the last encrypt, so any later difference comes from receiving.
    const auto before = ok(dev("alice").export_state());
    struct Case {
        Bytes message;
        const char* text;
    };
    const Case cases[] = {
        {commit.commit, "mls: unexpected own message echoed back: Commit"},
        {app, "mls: unexpected own message echoed back: ApplicationMessage"},
        {app2, "mls: unexpected own message echoed back: ApplicationMessage"},
    };
    for (const auto& c : cases) {
        auto r = open("alice").receive_with_sender(dev("alice"), c.message);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), c.text);
        EXPECT_EQ(ok(dev("alice").export_state()), before);
    }
}

TEST_F(Group, ExternalJoinsAndWrongKindsAreRefused) {
    start("alice", {"bob"});
    // Built by hand, with the real group id and the current epoch 1, so that neither is a reason
    // to refuse it. The signature and tag are filler of the usual lengths, 64 and 32 bytes.
    wexa_mls::PublicMessage pub;
    pub.content = {
        gid_, 1, wexa_mls::Sender{wexa_mls::SenderType::NewMemberCommit, 0}, {}, wexa_mls::Commit{}};
    pub.auth = {Bytes(64, 0), Bytes(32, 0)};
    Bytes external = wexa_mls::encode(wexa_mls::MlsMessage{wexa_mls::kMls10, pub});
    // The same message turned into a proposal. The tag is cleared because only commits carry one.
    pub.content.sender = {wexa_mls::SenderType::NewMemberProposal, 0};
    pub.content.body = wexa_mls::Proposal{wexa_mls::Remove{0}};
    pub.auth.confirmation_tag.clear();
    Bytes external_proposal = wexa_mls::encode(wexa_mls::MlsMessage{wexa_mls::kMls10, pub});
    for (const auto& m : {external, external_proposal}) {
        auto r = open("bob").receive_with_sender(dev("bob"), m);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), "mls: external joins are disabled");
    }
    auto kp = ok(dev("carol").key_package());
    // A key package decodes well but is no group message, so the error is Mls; a single byte does
    // not decode at all, so the next line gets Encoding.
    EXPECT_TRUE(open("bob").receive_with_sender(dev("bob"), kp).error().is<Error::Mls>());
    EXPECT_TRUE(open("bob").receive_with_sender(dev("bob"), Bytes{1}).error().is<Error::Encoding>());

    auto not_welcome = dev("carol").join(kp);
    EXPECT_EQ(not_welcome.error().to_string(), "encoding: expected a Welcome");
    // A well-formed but empty Welcome of another suite: the error must name the suite, not the
    // missing secrets.
    auto suite1 = dev("carol").join(
        wexa_mls::encode(wexa_mls::MlsMessage{wexa_mls::kMls10, wexa_mls::Welcome{0x0001, {}, {}}}));
    EXPECT_EQ(suite1.error().to_string(),
              "peer used ciphersuite MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519; WEXA only accepts X-Wing");
}

// Bob proposes adding dave. Alice's next self-update must not carry it: a member's Add would let
// one device bring in another whose attestation the committer never checked.
TEST_F(Group, StoredAddProposalOfAnotherMemberIsNeverCommitted) {
    start("alice", {"bob", "carol"});
    // An Add proposal holds the bare KeyPackage, so it is taken out of its MLSMessage first.
    auto kp = ok(parse_key_package(dev("dave").provider(), ok(dev("dave").key_package())));
    Bytes proposal = propose("bob", wexa_mls::Proposal{wexa_mls::Add{kp}});

    // Only alice gets the proposal, and carol never sees it. A commit that referred to it could
    // not be processed by carol below.
    auto [event, sender] = ok(open("alice").receive_with_sender(dev("alice"), proposal));
    EXPECT_EQ(event, (Event{Event::Members{ids({"alice", "bob", "carol"})}}));
    EXPECT_EQ(sender, id_of("bob"));

    auto commit = ok(open("alice").refresh(dev("alice")));
    // No Welcome means that the commit adds nobody.
    EXPECT_FALSE(commit.welcome.has_value());
    ok(open("alice").confirm(dev("alice")));
    EXPECT_EQ(open("alice").members(), ids({"alice", "bob", "carol"}));
    deliver("alice", commit.commit);
    expect_agreement();
}

TEST_F(Group, ExporterLimitsAndPadding) {
    start("alice", {"bob"});
    auto c = open("alice");
    // 65535 is the largest length that fits 16 bits; one more must be refused instead of being cut
    // short.
    EXPECT_EQ(ok(c.export_secret(dev("alice"), "call", text("ctx"), 65535)).size(), 65535u);
    EXPECT_TRUE(c.export_secret(dev("alice"), "call", text("ctx"), 65536).error().is<Error::Mls>());
    // Same label and length, so only the context can make the two secrets differ.
    EXPECT_NE(ok(c.export_secret(dev("alice"), "call", text("a"), 32)),
              ok(c.export_secret(dev("alice"), "call", text("b"), 32)));

    // The ciphertext size an outsider sees for a message of n bytes.
    auto size_of = [&](std::size_t n) {
        auto msg = ok(open("alice").encrypt(dev("alice"), Bytes(n, 'x')));
        auto decoded = ok(decode_message(msg));
        return std::get<wexa_mls::PrivateMessage>(decoded.body).ciphertext.size();
    };
    // The plaintext is padded to a multiple of 256. A 100-byte body with its 2-byte length and 66
    // bytes of signature makes 168, padded to 256 like an empty one; 300 bytes make 368, padded to
    // 512.
    const std::size_t small = size_of(0);
    EXPECT_EQ(size_of(1), small);
    EXPECT_EQ(size_of(100), small);
    EXPECT_EQ(size_of(300), small + 256);
    EXPECT_EQ((small - 16) % 256, 0u);  // ChaCha20-Poly1305 tag
}

}  // namespace
}  // namespace wexa_core
