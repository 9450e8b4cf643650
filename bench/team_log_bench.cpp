// A team log of 5,000 records of typical size (an attestation and a small operation): the full
// rebuild, one record extending the head at 1,000 and 5,000 records, signed by one device or by
// 1,000 accounts taking turns (goals: flat in the length and in the signers, within 1.25x), records
// arriving at once at 1,000, 2,000 and 5,000 (goal: 5,000 within 1 s), a chain forked at every
// position by one admin rebuilt whole and after one more fork at 1,000, 2,000 and 5,000 (goals at
// 5,000: within 1 s and 5 ms), the states of 400 refused
// records, the audit list with 2,000 stored rows, and policing one text in a channel whose state
// holds 200 groups of 2,000 accounts and a 64 KiB icon.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/goals.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/net/net.hpp"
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

const std::string kTeam = "0123456789abcdef0123456789abcdef";
const wexa_base::Bytes kSeed(32, 3);

// The attestation of `user`'s device "laptop", whose signing seed is `seed`.
wexa_proto::SignedAttestation attestation(const std::string& user = "own",
                                          const wexa_base::Bytes& seed = kSeed) {
    wexa_proto::Attestation a;
    a.v = 1;
    a.user = user;
    a.home = "example.org";
    a.device = "laptop";
    a.auth_key = wexa_proto::b64(wexa_crypto::ed25519::from_seed(seed)->pub);
    a.mls_key = wexa_proto::b64(wexa_base::Bytes(32, 7));
    a.issued = 1;
    a.expires = 4'000'000'000;
    return {wexa_base::json::write(a), "k1", wexa_proto::b64(wexa_base::Bytes(64, 1))};
}

struct Made {
    std::string id;
    tl::SignedRecord rec;
};

// A device that signs records: its account's device id, seed and attestation.
struct Signer {
    std::string by;
    wexa_base::Bytes seed;
    wexa_proto::SignedAttestation att;
};

const Signer& owner() {
    static const Signer s{"own@example.org/laptop", kSeed, attestation()};
    return s;
}

Made record(const std::string& prev, tl::Op op, std::uint64_t ts, const Signer& by = owner()) {
    tl::Body b;
    b.team = kTeam;
    b.prev = prev;
    b.by = by.by;
    b.att = by.att;
    b.ts = ts;
    b.op = std::move(op);
    auto rec = *tl::sign_record(tl::write_body(b), by.seed);
    return {tl::rec_hash(rec.body), std::move(rec)};
}

Made record(const std::string& prev, tl::Op op, std::uint64_t ts, const std::string& by) {
    return record(prev, std::move(op), ts, Signer{by, kSeed, attestation()});
}

// A chain of n records: the genesis, then roles, bans and renames. With several signers the owner
// first makes signers - 1 accounts admins, and then the owner and the admins sign in turn.
std::vector<Made> chain_of(std::size_t n, std::size_t signers = 1) {
    std::vector<Signer> by{owner()};
    for (std::size_t k = 1; k < signers; ++k) {
        wexa_base::Bytes seed(32, 0);
        for (std::size_t b = 0; b < 4; ++b) seed[b] = static_cast<std::uint8_t>(k >> (8 * b));
        seed[31] = 1;
        const std::string user = "a" + std::to_string(k);
        by.push_back({user + "@example.org/laptop", seed, attestation(user, seed)});
    }
    std::vector<Made> out{record("", tl::Op{tl::Op::Genesis{"n", "Crew", ""}}, 1)};
    for (std::size_t k = 1; k < signers && out.size() < n; ++k)
        out.push_back(
            record(out.back().id,
                   tl::Op{tl::Op::Role{"a" + std::to_string(k) + "@example.org", tl::TeamRole::admin}},
                   out.size() + 1));
    for (std::size_t i = out.size(); i < n; ++i) {
        const std::string who = "u" + std::to_string(i % 300) + "@example.org";
        tl::Op op;
        switch (i % 3) {
            case 0:
                op = tl::Op{tl::Op::Role{who, i % 2 ? tl::TeamRole::guest : tl::TeamRole::member}};
                break;
            case 1:
                op = tl::Op{tl::Op::Ban{who, i % 2 == 0}};
                break;
            default:
                op = tl::Op{tl::Op::Set{.name = "Crew " + std::to_string(i)}};
                break;
        }
        out.push_back(record(out.back().id, std::move(op), i + 1, by[i % by.size()]));
    }
    return out;
}

tl::TeamLog log_of(const std::vector<Made>& recs, std::size_t n) {
    tl::TeamLog log;
    for (std::size_t i = 0; i < n; ++i) log.recs.emplace(recs[i].id, recs[i].rec);
    log.rebuild();
    return log;
}

void BM_RebuildFull(benchmark::State& st) {
    const auto recs = chain_of(5000);
    tl::TeamLog log = log_of(recs, recs.size());
    for (auto _ : st) {
        tl::TeamLog fresh;
        fresh.recs = log.recs;
        fresh.rebuild();
        benchmark::DoNotOptimize(fresh.chain.size());
    }
}
BENCHMARK(BM_RebuildFull)->Unit(benchmark::kMillisecond);

// Records arriving at once, as a whole log from another member does: stored, then one rebuild, on a
// log holding only the genesis (goal: 5,000 within 1 s).
void BM_ArriveAtOnce(benchmark::State& st) {
    const auto n = static_cast<std::size_t>(st.range(0));
    const auto recs = chain_of(n);
    const tl::TeamLog start = log_of(recs, 1);
    for (auto _ : st) {
        tl::TeamLog log = start;
        for (std::size_t i = 1; i < n; ++i) log.insert(recs[i].id, recs[i].rec);
        log.rebuild();
        benchmark::DoNotOptimize(log.chain.size());
    }
}
BENCHMARK(BM_ArriveAtOnce)
    ->ArgName("records")
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond);

// A chain of n records (the owner's renames after making one admin) beside records outside it that
// the admin signed, each a sibling of a chained record at a position of its own: every position
// forks, and each fork is weighed once whatever lies below it.
struct Forked {
    std::vector<Made> chain, beside, more;
};

Forked forked(std::size_t n) {
    const wexa_base::Bytes seed(32, 9);
    const Signer adm{"adm@example.org/laptop", seed, attestation("adm", seed)};
    Forked f;
    f.chain.push_back(record("", tl::Op{tl::Op::Genesis{"n", "Crew", ""}}, 1));
    f.chain.push_back(
        record(f.chain.back().id, tl::Op{tl::Op::Role{"adm@example.org", tl::TeamRole::admin}}, 2));
    while (f.chain.size() < n)
        f.chain.push_back(record(f.chain.back().id,
                                 tl::Op{tl::Op::Set{.name = "Crew " + std::to_string(f.chain.size())}},
                                 f.chain.size() + 1));
    for (std::size_t k = 2; k < n; ++k)
        f.beside.push_back(record(f.chain[k - 1].id, tl::Op{tl::Op::Set{.topic = "a"}}, k + 1, adm));
    for (std::size_t i = 0; i < 400; ++i) {
        const std::size_t k = 2 + (i * 37) % (n - 2);
        f.more.push_back(
            record(f.chain[k - 1].id, tl::Op{tl::Op::Set{.topic = "b" + std::to_string(i)}}, k + 1, adm));
    }
    return f;
}

tl::TeamLog forked_log(const Forked& f) {
    tl::TeamLog log;
    for (const auto& r : f.chain) log.recs.emplace(r.id, r.rec);
    for (const auto& r : f.beside) log.recs.emplace(r.id, r.rec);
    log.rebuild();
    return log;
}

// The full rebuild of n chained and n - 2 such records (goal at 5,000: within 1 s).
void BM_RebuildForked(benchmark::State& st) {
    const Forked f = forked(static_cast<std::size_t>(st.range(0)));
    const tl::TeamLog log = forked_log(f);
    if (log.chain.size() != f.chain.size()) st.SkipWithError("the owner's chain did not hold");
    for (auto _ : st) {
        tl::TeamLog fresh;
        fresh.recs = log.recs;
        fresh.rebuild();
        benchmark::DoNotOptimize(fresh.chain.size());
    }
}
BENCHMARK(BM_RebuildForked)
    ->ArgName("records")
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond);

// One more such record arriving, low in the chain (goal at 5,000: within 5 ms).
void BM_ArriveForked(benchmark::State& st) {
    const Forked f = forked(static_cast<std::size_t>(st.range(0)));
    tl::TeamLog log = forked_log(f);
    std::size_t next = 0;
    for (auto _ : st) {
        const Made& r = f.more[next++ % f.more.size()];
        log.insert(r.id, r.rec);
        log.rebuild();
        benchmark::DoNotOptimize(log.chain.size());
    }
    if (log.chain.size() != f.chain.size()) st.SkipWithError("the owner's chain did not hold");
}
BENCHMARK(BM_ArriveForked)
    ->ArgName("records")
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Iterations(400)
    ->Unit(benchmark::kMillisecond);

// Extending the head by one record: the same cost at 1,000 and at 5,000 records, and with one signer
// or 1,000. Each iteration adds the next record of a longer chain to the same log.
void BM_ExtendHead(benchmark::State& st) {
    const auto n = static_cast<std::size_t>(st.range(0));
    const auto recs = chain_of(n + 1000, static_cast<std::size_t>(st.range(1)));
    tl::TeamLog log = log_of(recs, n);
    if (log.chain.size() != n) st.SkipWithError("the chain does not hold every record");
    std::size_t next = n;
    for (auto _ : st) {
        log.insert(recs[next].id, recs[next].rec);
        log.rebuild();
        ++next;
        benchmark::DoNotOptimize(log.chain.size());
    }
    if (log.chain.size() != next) st.SkipWithError("a record did not extend the chain");
}
BENCHMARK(BM_ExtendHead)
    ->ArgNames({"records", "signers"})
    ->ArgsProduct({{1000, 5000}, {1, 1000}})
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);

// Why 400 refused records (by a member, spread over the chain) were refused: the state at each prev.
void BM_StateAtRefused(benchmark::State& st) {
    const auto recs = chain_of(5000);
    tl::TeamLog log = log_of(recs, recs.size());
    std::vector<Made> refused;
    for (std::size_t i = 0; i < 400; ++i)
        refused.push_back(record(recs[(i * 12 + 5) % recs.size()].id, tl::Op{tl::Op::Set{.name = "no"}}, 9,
                                 "mem@example.org/pc"));
    for (const auto& r : refused) log.insert(r.id, r.rec);
    log.rebuild();
    for (auto _ : st) {
        std::size_t found = 0;
        for (const auto& r : refused) {
            auto body = tl::body_of(r.rec);
            auto s = log.state_at(body->prev);
            found += s && tl::authorize(*s, "mem@example.org", body->op).has_value();
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_StateAtRefused)->Unit(benchmark::kMillisecond);

struct Client {
    std::filesystem::path dir;
    std::unique_ptr<Inner> inner;
    Client() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "wexa-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        net::Api api("https://api.example.org", "own@example.org/laptop", net::http(),
                     wexa_proto::DeviceKey::generate());
        inner = std::make_unique<Inner>(Inner{wexa_core::Device::create("own@example.org/laptop").value(),
                                              std::move(api),
                                              net::Endpoints::assemble("https://api.example.org", {}),
                                              vault::Vault(dir, wexa_base::Bytes(32, 9))});
    }
    ~Client() { std::filesystem::remove_all(dir); }
};

void BM_AuditOf(benchmark::State& st) {
    Client c;
    const auto recs = chain_of(5000);
    c.inner->teams.log.logs[kTeam] = log_of(recs, recs.size());
    auto& rows = c.inner->teams.log.audit[kTeam];
    for (std::size_t i = 0; i < 2000; ++i)
        rows.push_back({i * 3, "u@example.org", "member_added", "added x@example.org", kTeam});
    for (auto _ : st) benchmark::DoNotOptimize(c.inner->audit_of(kTeam).size());
}
BENCHMARK(BM_AuditOf)->Unit(benchmark::kMillisecond);

void BM_PolicePost(benchmark::State& st) {
    Client c;
    const std::string channel = "11111111111111111111111111111111";
    ConversationInfo conv;
    conv.id = channel;
    conv.kind = workspace::ConvKind::channel;
    conv.team = kTeam;
    conv.active = true;
    c.inner->conversations[channel] = conv;
    auto recs = chain_of(1);
    tl::TeamLog log = log_of(recs, 1);
    log.state.channels[channel] = tl::ChannelRules{.creator = "own@example.org"};
    for (int g = 0; g < 200; ++g) {
        auto& members = log.state.groups["g" + std::to_string(g)];
        for (int m = 0; m < 2000; ++m) members.push_back("member" + std::to_string(m) + "@example.org");
    }
    log.state.settings.icon = std::string(65536, 'A');
    c.inner->teams.log.logs[kTeam] = std::move(log);
    for (auto _ : st)
        benchmark::DoNotOptimize(c.inner->police_post(channel, "member7@example.org").has_value());
}
BENCHMARK(BM_PolicePost)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    const std::string at = "BM_ExtendHead/records:";
    const std::string each = "/iterations:1000";
    return wexa_bench::run_with_goals(
        argc, argv,
        {{"BM_ArriveAtOnce/records:5000", 1000.0},
         {"BM_RebuildForked/records:5000", 1000.0},
         {"BM_ArriveForked/records:5000/iterations:400", 5.0},
         {at + "5000/signers:1000" + each, 1.25, at + "5000/signers:1" + each, false},
         {at + "5000/signers:1000" + each, 1.25, at + "1000/signers:1000" + each, false}});
}
