// The fixed device states and seed inputs of the MLS processing fuzz targets, made by real devices.
// With WEXA_WRITE_FUZZ_SEEDS=1 the generation writes them into fuzz/fixtures and fuzz/corpus; every
// run checks that the committed seeds still pass their target's step, so the fuzzers start deep.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "fuzz/mls_fixture.hpp"
#include "wexa-core/src/group_store.hpp"

namespace wexa_core {
namespace {

using wexa_base::Bytes;
namespace fs = std::filesystem;

constexpr std::uint64_t kNowMs = 1'800'000'000'000ULL;

std::string seed_id_of(std::string_view name) {
    return std::string(name) + "@example.org/phone";
}

template <class T>
T must(Result<T> r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    if (!r.ok()) throw std::runtime_error("step failed");
    return std::move(r).value();
}
void must(Status s) {
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().to_string());
    if (!s.ok()) throw std::runtime_error("step failed");
}

Bytes be64(std::uint64_t v) {
    Bytes out;
    wexa_base::put_u64be(out, v);
    return out;
}

struct Made {
    std::map<std::string, Bytes> fixtures;                      // by fixture name
    std::map<std::string, std::map<std::string, Bytes>> seeds;  // by target, then by seed name
};

class FuzzSeeds : public ::testing::Test {
  protected:
    void SetUp() override {
        clock_.set_ms(kNowMs);
        wexa_base::rt::set_clock(&clock_);
    }
    void TearDown() override { wexa_base::rt::set_clock(nullptr); }

    Device& dev(std::string_view name) {
        auto it = devices_.find(std::string(name));
        if (it == devices_.end())
            it = devices_.emplace(std::string(name), must(Device::create(seed_id_of(name)))).first;
        return it->second;
    }

    Bytes fixture_of(Device& d, const Bytes& snapshot, std::map<std::string_view, Bytes> more = {}) {
        StorageMap m;
        m[wexa_base::to_bytes(wexa_fuzz::kIdentity)] = wexa_base::to_bytes(d.identity());
        m[wexa_base::to_bytes(wexa_fuzz::kSignatureKey)] = d.signature_key();
        m[wexa_base::to_bytes(wexa_fuzz::kSnapshot)] = snapshot;
        m[wexa_base::to_bytes(wexa_fuzz::kNowMs)] = be64(kNowMs);
        for (auto& [k, v] : more) m[wexa_base::to_bytes(k)] = std::move(v);
        return must(encode_state(m));
    }

    // Stages a commit in `by`'s group, keeps its bytes and discards it.
    Bytes staged(std::string_view by, const Bytes& gid, auto&& stage) {
        auto c = must(dev(by).conversation(gid));
        Commit commit = must(stage(c, dev(by)));
        must(must(dev(by).conversation(gid)).discard(dev(by)));
        return commit.commit;
    }

    Made make() {
        Made out;
        // Bob's device with two key packages, waiting for Welcomes.
        const Bytes kp_group = must(dev("bob").key_package());
        const Bytes kp_alone = must(dev("bob").key_package());
        const Bytes joiner = must(dev("bob").export_state());
        out.fixtures[std::string(wexa_fuzz::kJoiner)] = fixture_of(dev("bob"), joiner);
        out.seeds["fuzz_mls_snapshot"]["joiner"] = joiner;

        // Alice's group with bob and carol, from one Welcome for both.
        const Bytes gid = must(dev("alice").create_conversation()).id();
        const Bytes kp_carol = must(dev("carol").key_package());
        Commit first = must(must(dev("alice").conversation(gid)).add(dev("alice"), {kp_group, kp_carol}));
        must(must(dev("alice").conversation(gid)).confirm(dev("alice")));
        out.seeds["fuzz_mls_welcome"]["welcome_two_members"] = *first.welcome;
        // A group of bob and alice alone, and a Welcome addressed to someone else.
        const Bytes other = must(dev("alice").create_conversation()).id();
        Commit pair = must(must(dev("alice").conversation(other)).add(dev("alice"), {kp_alone}));
        out.seeds["fuzz_mls_welcome"]["welcome"] = *pair.welcome;
        must(must(dev("alice").conversation(other)).discard(dev("alice")));
        Commit foreign =
            must(must(dev("alice").conversation(other)).add(dev("alice"), {must(dev("dave").key_package())}));
        out.seeds["fuzz_mls_welcome"]["welcome_for_another"] = *foreign.welcome;

        (void)must(dev("bob").join(*first.welcome));
        (void)must(dev("carol").join(*first.welcome));
        // A message of epoch 1 that bob reads only after the next commit, as a late one.
        const Bytes late =
            must(must(dev("alice").conversation(gid)).encrypt(dev("alice"), wexa_base::as_bytes("late")));
        Commit update = must(must(dev("alice").conversation(gid)).refresh(dev("alice")));
        must(must(dev("alice").conversation(gid)).confirm(dev("alice")));
        for (auto name : {"bob", "carol"})
            (void)must(must(dev(name).conversation(gid)).receive_with_sender(dev(name), update.commit));

        // Everything below is of epoch 2, for bob as he is now.
        const Bytes member = must(dev("bob").export_state());
        auto& receive = out.seeds["fuzz_mls_receive"];
        receive["late_application"] = late;
        receive["application"] = must(
            must(dev("alice").conversation(gid)).encrypt(dev("alice"), wexa_base::as_bytes("hello bob")));
        receive["application_carol"] =
            must(must(dev("carol").conversation(gid)).encrypt(dev("carol"), wexa_base::as_bytes("hi")));
        receive["commit_update"] =
            staged("alice", gid, [](Conversation& c, Device& d) { return c.refresh(d); });
        const Bytes kp_dave = must(dev("dave").key_package());
        receive["commit_add"] =
            staged("alice", gid, [&](Conversation& c, Device& d) { return c.add(d, {kp_dave}); });
        receive["commit_remove"] = staged(
            "alice", gid, [](Conversation& c, Device& d) { return c.remove(d, {seed_id_of("carol")}); });
        receive["commit_remove_bob"] =
            staged("alice", gid, [](Conversation& c, Device& d) { return c.remove(d, {seed_id_of("bob")}); });
        receive["commit_by_carol"] =
            staged("carol", gid, [](Conversation& c, Device& d) { return c.refresh(d); });
        // An Update proposal, which the conversation layer never sends but must read.
        auto carol_group = must(group_store::load(dev("carol").provider().storage(), gid));
        auto proposal = carol_group->propose_update(dev("carol").signer());
        EXPECT_TRUE(proposal.ok());
        receive["proposal_update"] = wexa_mls::encode(*proposal);

        out.fixtures[std::string(wexa_fuzz::kMember)] =
            fixture_of(dev("bob"), member,
                       {{wexa_fuzz::kGroupId, gid},
                        {wexa_fuzz::kApplication, receive["application"]},
                        {wexa_fuzz::kCommit, receive["commit_update"]}});
        auto& snapshots = out.seeds["fuzz_mls_snapshot"];
        snapshots["member"] = member;
        // Bob's own commit staged and stored beside the current state.
        Device pending = must(Device::restore(seed_id_of("bob"), dev("bob").signature_key(), member));
        (void)must(must(pending.conversation(gid)).refresh(pending));
        snapshots["member_pending"] = must(pending.export_state());
        return out;
    }

    wexa_base::rt::ManualClock clock_;
    std::map<std::string, Device> devices_;
};

Status step(const std::string& target, const wexa_fuzz::Fixture& f, const Bytes& input) {
    if (target == "fuzz_mls_welcome") return wexa_fuzz::join(f, input);
    if (target == "fuzz_mls_receive") return wexa_fuzz::receive(f, input);
    return wexa_fuzz::restore(f, input);
}

std::string_view fixture_for(const std::string& target) {
    return target == "fuzz_mls_welcome" ? wexa_fuzz::kJoiner : wexa_fuzz::kMember;
}

void write(const std::string& path, const Bytes& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

Bytes read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each seed passes its step on a fresh copy of the fixture it was made for; written only on request.
TEST_F(FuzzSeeds, GeneratedSeedsPassTheirSteps) {
    const Made made = make();
    std::map<std::string, wexa_fuzz::Fixture> fixtures;
    for (const auto& [name, bytes] : made.fixtures) fixtures.emplace(name, must(decode_state(bytes)));
    for (const auto& [target, seeds] : made.seeds)
        for (const auto& [name, bytes] : seeds) {
            SCOPED_TRACE(target + "/" + name);
            auto r = step(target, fixtures.at(std::string(fixture_for(target))), bytes);
            // A Welcome for another device is refused at once; the fuzzer mutates it towards bob's.
            if (name == "welcome_for_another") {
                EXPECT_FALSE(r.ok());
                continue;
            }
            EXPECT_TRUE(r.ok()) << r.error().to_string();
        }
    if (std::getenv("WEXA_WRITE_FUZZ_SEEDS") == nullptr) return;
    for (const auto& [name, bytes] : made.fixtures) write(wexa_fuzz::path_of("fixtures", name), bytes);
    for (const auto& [target, seeds] : made.seeds)
        for (const auto& [name, bytes] : seeds) write(wexa_fuzz::path_of("corpus/" + target, name), bytes);
}

TEST_F(FuzzSeeds, CommittedSeedsPassTheirSteps) {
    int checked = 0;
    for (std::string target : {"fuzz_mls_welcome", "fuzz_mls_receive", "fuzz_mls_snapshot"}) {
        auto f = wexa_fuzz::read_fixture(fixture_for(target));
        ASSERT_TRUE(f.ok()) << target;
        clock_.set_ms(f->now_ms());
        for (const auto& entry : fs::directory_iterator(wexa_fuzz::path_of("corpus", target))) {
            SCOPED_TRACE(entry.path().string());
            auto r = step(target, *f, read(entry.path()));
            EXPECT_EQ(r.ok(), entry.path().filename() != "welcome_for_another")
                << (r.ok() ? "" : r.error().to_string());
            ++checked;
        }
    }
    EXPECT_GE(checked, 14);
}

}  // namespace
}  // namespace wexa_core
