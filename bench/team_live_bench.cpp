// The team log live on a device with no server: a payload of 400 new records onto a 4,600-record
// chain with the home's keys cached (each record verified, stored and chained, one line each), one
// policed commit against a small and a large team state, and the team-log step over 10 and 50 teams
// whose rosters did not change.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/records/team/people_records.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/wire.hpp"

namespace {

using namespace wexa_client;
namespace tl = wexa_client::team_log;

// This id is the device's own, the signer of each record in `chain_of` and the sender passed to
// `on_team_log`; its account and device parts match the `user`, `home` and `device` that
// `attestation()` sets, so change them together.
const std::string kMe = "own@example.org/laptop";
// Signs the team records; its public half is the `auth_key` of the attestation that each record
// carries, so a record can be checked against it.
const wexa_base::Bytes kSeed(32, 3);
// Stands for the home's signing key: it signs the attestation, and its public half goes into
// `home_keys` under the same key id, "k1".
const wexa_base::Bytes kHomeSeed(32, 5);

// The device's attestation as its home signed it.
wexa_proto::SignedAttestation attestation() {
    wexa_proto::Attestation a;
    a.v = 1;
    a.user = "own";
    a.home = "example.org";
    a.device = "laptop";
    a.auth_key = wexa_proto::b64(wexa_crypto::ed25519::from_seed(kSeed)->pub);
    a.mls_key = wexa_proto::b64(wexa_base::Bytes(32, 7));
    a.issued = 1;
    a.expires = 4'000'000'000;
    // Serialized once: the signature covers this very string and the string is returned beside it,
    // since writing it again could yield other bytes.
    const std::string body = wexa_base::json::write(a);
    auto sig = wexa_crypto::ed25519::sign(kHomeSeed, wexa_proto::attestation_signed_bytes(body));
    return {body, "k1", wexa_proto::b64(*sig)};
}

// A client state on a temporary directory of its own, removed with it. Its home's key is cached up
// front, so attestations can be verified without asking a server.
struct Device {
    std::filesystem::path dir;
    std::unique_ptr<Inner> inner;
    Device() {
        // `mkdtemp` replaces the six X in place, hence a mutable string and not a literal.
        std::string tmpl = (std::filesystem::temp_directory_path() / "wexa-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        net::Api api("https://api.example.org", kMe, net::http(), wexa_proto::DeviceKey::generate());
        inner = std::make_unique<Inner>(
            Inner{.device = wexa_core::Device::create(kMe).value(),
                  .api = std::move(api),
                  .endpoints = net::Endpoints::assemble("https://api.example.org", {}),
                  .vault = vault::Vault(dir, wexa_base::Bytes(32, 9)),
                  .attestation = attestation()});
        wexa_proto::HomeKeys keys{"example.org",
                                  {{"k1", wexa_proto::b64(wexa_crypto::ed25519::from_seed(kHomeSeed)->pub)}}};
        inner->home_keys["example.org"] = keys;
    }
    ~Device() { std::filesystem::remove_all(dir); }

    // A group of this device and the others, with its conversation record; its id.
    std::string group(const std::vector<std::string>& others, workspace::ConvKind kind) {
        // The others' key packages go into one `add`, followed by `confirm` on the same device.
        // With no others the group keeps this device alone.
        auto g = inner->device.create_conversation().value();
        if (!others.empty()) {
            std::vector<wexa_base::Bytes> kps;
            for (const auto& d : others)
                kps.push_back(wexa_core::Device::create(d).value().key_package().value());
            (void)g.add(inner->device, kps);
            (void)g.confirm(inner->device);
        }
        // The hex form serves as the key of `conversations` and as the `team` in the records; the
        // benches turn it back with `unhex` to reach the group.
        const std::string id = wexa_base::hex(g.id());
        ConversationInfo c;
        c.id = id;
        c.kind = kind;
        c.active = true;
        c.members = {"own@example.org"};
        inner->conversations[id] = c;
        return id;
    }
};

// A chain of n records by this device: the genesis, then bans and roles.
std::vector<tl::SignedRecord> chain_of(const std::string& team, std::size_t n, std::uint64_t ts = 1) {
    // Signed once and shared by all chains, as its inputs are constants.
    static const auto att = attestation();
    std::vector<tl::SignedRecord> out;
    std::string prev;
    for (std::size_t i = 0; i < n; ++i) {
        tl::Body b;
        b.team = team;
        b.prev = prev;
        b.by = kMe;
        b.att = att;
        b.ts = ts + i;
        // Accounts repeat every 300 records, and 300 is a multiple of 4, so an account meets the
        // same operation each time: u1 (i = 1, 301) a ban with true, u3 one with false, u2 the
        // guest role.
        const std::string who = "u" + std::to_string(i % 300) + "@example.org";
        b.op = i == 0 ? tl::Op{tl::Op::Genesis{"n", "Crew", ""}}
                      : (i % 2 ? tl::Op{tl::Op::Ban{who, i % 4 == 1}}
                               : tl::Op{tl::Op::Role{who, tl::TeamRole::guest}});
        out.push_back(*tl::sign_record(tl::write_body(b), kSeed));
        // Each record names the hash of the one before, so they can only be made in order; the
        // genesis has an empty `prev`.
        prev = tl::rec_hash(out.back().body);
    }
    return out;
}

void BM_OnTeamLog400(benchmark::State& st) {
    Device d;
    const std::string team = d.group({}, workspace::ConvKind::team);
    const auto recs = chain_of(team, 5000);
    std::vector<json::Value> payload;
    // The last 400 of the 5,000, in chain order; the loop stores the first 4,600 itself.
    for (std::size_t i = 4600; i < 5000; ++i) payload.push_back(json::to_value(recs[i]));
    for (auto _ : st) {
        // `on_team_log` changes the stored log and adds message lines, so each iteration puts back
        // the 4,600-record log and clears the messages, off the clock. Otherwise a second run
        // would meet records it already holds.
        st.PauseTiming();
        tl::TeamLog log;
        for (std::size_t i = 0; i < 4600; ++i) log.insert(tl::rec_hash(recs[i].body), recs[i]);
        log.rebuild();
        d.inner->teams.log.logs[team] = std::move(log);
        d.inner->messages.clear();
        st.ResumeTiming();
        auto events = d.inner->on_team_log(team, kMe, payload, false);
        benchmark::DoNotOptimize(events);
        // 4,600 + 400: a shorter chain means records were refused, and the time would not be that
        // of chaining them.
        if (d.inner->teams.log.logs[team].chain.size() != 5000) st.SkipWithError("not chained");
    }
}
// The fixed count also bounds the untimed work, a rebuild of 4,600 records per iteration.
BENCHMARK(BM_OnTeamLog400)->Unit(benchmark::kMillisecond)->Iterations(5);

// One commit that adds a device of a new account to the team group; the state is small or holds
// 200 groups of 2,000 accounts and a 64 KiB icon.
void BM_PoliceCommit(benchmark::State& st) {
    Device d;
    const std::string team = d.group({"a@example.org/o", "x@example.org/b"}, workspace::ConvKind::team);
    tl::TeamLog log;
    const auto recs = chain_of(team, 1);
    log.insert(tl::rec_hash(recs[0].body), recs[0]);
    log.rebuild();
    // No record carries these groups or the icon; they are written straight into the state, and so
    // after `rebuild()`. That makes 400,000 member strings.
    if (st.range(0)) {
        for (int g = 0; g < 200; ++g) {
            auto& members = log.state.groups["g" + std::to_string(g)];
            for (int m = 0; m < 2000; ++m) members.push_back("member" + std::to_string(m) + "@example.org");
        }
        log.state.settings.icon = std::string(65536, 'A');
    }
    d.inner->teams.log.logs[team] = std::move(log);
    auto group = d.inner->device.conversation(wexa_base::unhex(team).value()).value();
    const auto gov = *d.inner->governing(team);
    const std::vector<std::string> before{"a@example.org/o", kMe};
    for (auto _ : st) {
        benchmark::DoNotOptimize(d.inner->police_commit(team, group, gov, "a@example.org/o", before));
    }
}
BENCHMARK(BM_PoliceCommit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The step over teams whose whole log was sent at this roster: nothing goes out.
void BM_LogStepUnchanged(benchmark::State& st) {
    Device d;
    const auto teams = static_cast<std::size_t>(st.range(0));
    for (std::size_t i = 0; i < teams; ++i) {
        const std::string team = d.group({"b@example.org/p"}, workspace::ConvKind::team);
        tl::TeamLog log;
        // One chain per team, because the team id is part of the signed body.
        const auto recs = chain_of(team, 1);
        log.insert(tl::rec_hash(recs[0].body), recs[0]);
        log.rebuild();
        d.inner->teams.log.logs[team] = std::move(log);
        auto group = d.inner->device.conversation(wexa_base::unhex(team).value()).value();
        // Taken after the other device joined, so it equals the digest of the current roster and
        // the step sees no change.
        d.inner->teams.log.log_sent_roster[team] = workspace::devices_digest(group);
    }
    for (auto _ : st) benchmark::DoNotOptimize(d.inner->log_step());
    // Iterations times teams per second, inverted: seconds per team in one step. A 2 ms step over
    // 10 teams gives 0.0002.
    st.counters["per_team"] =
        benchmark::Counter(static_cast<double>(teams),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LogStepUnchanged)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
