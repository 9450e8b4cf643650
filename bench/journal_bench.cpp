// A save after one message in a busy workspace: 100 000 messages in 2 000 conversations with as many
// contacts, 20 teams whose logs hold 2 000 records each, and a tenth and a hundredth of that. A save
// writes one journal record (sealed, appended, synced) of what changed: the message and its
// conversation's time. BM_Fsync8KiB appends and syncs 8 KiB beside it, the disk's own floor.
//
// Each save also carries one MLS entry of 320 bytes, as a text's step of its group's secret tree
// rewrites one, and compaction is on as in the client: due compactions run in the background beside the
// timed saves, and one the background could not finish runs on the save's path, inside the time.
// Goals: a record under 8 KiB, and a save under 5 ms or within 1 ms of the bare sync where the disk's
// sync costs more; the record is no bigger than one holding the message and the entry alone (so
// compaction, due when the journal passes a quarter of the state file, comes no sooner). A save that
// compacted is left out of the record size; "saves_to_compaction" says how many saves of this size one
// takes.
//
// BM_RealText is what a real text writes: device A sends it through the in-process home, device B's
// round receives it, with 0, 10 000 and 100 000 messages of history on both sides and compaction as it
// comes due; send_record_B and receive_record_B are the journal bytes each side appended for one text
// (the MLS entries included), a text that met a compaction left out. Goals: each under 8 KiB, and the
// receiver's independent of the history (within 256 bytes of that at 0).
//
// BM_UpdateSaved is an MLS self-update at 2, 128 and 1 024 members with the client's journal as its
// storage, the record and its sync included.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_dir.hpp"
#include "bench/goals.hpp"
#include "bench/home_bench.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/team/people_records.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/state/saved.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-core/src/provider.hpp"
#include "wexa-proto/src/identity.hpp"
#include "wexa-proto/src/wire.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wexa_client;

const wexa_base::Bytes kKey(32, 7);

// A directory of its own for each size, as each device has its own.
fs::path bench_dir(std::int64_t scale) {
    fs::path own = wexa_bench::bench_dir("wexa-journal-bench") / std::to_string(scale);
    fs::create_directories(own);
    return own;
}

// Scale 1 is the whole workspace, 10 a tenth of it, 100 a hundredth.
Inner make_state(std::int64_t scale) {
    const auto n = static_cast<std::size_t>(scale);
    const std::string me = "me@bench.example/laptop";
    net::Api api("https://api.bench.example", me, net::http(), wexa_proto::DeviceKey::generate());
    Inner in{std::move(wexa_core::Device::create(me)).value(), std::move(api),
             net::Endpoints::assemble("https://api.bench.example", {}), vault::Vault(bench_dir(scale), kKey)};
    const std::size_t conversations = 2000 / n, messages = 100'000 / n, records = 2000 / n;
    // The big maps are taken whole, as a state read from disk holds them.
    std::map<std::string, Contact> contacts;
    Conversations convs;
    for (std::size_t c = 0; c < conversations; ++c) {
        const std::string peer = fmt::format("u{:05}@bench.example", c);
        contacts[peer] = {
            peer, {{peer + "/d", {"bWxzLWtleS1vZi10aGUtZGV2aWNl", 1, "YXR0ZXN0YXRpb24="}}}, c % 3 == 0};
        ConversationInfo info;
        info.id = fmt::format("{:032x}", c);
        info.title = "conversation " + std::to_string(c);
        info.members = {"me@bench.example", peer};
        info.last_ts = 1'790'000'000'000;
        convs[info.id] = info;
    }
    in.contacts = std::move(contacts);
    in.conversations = std::move(convs);
    auto it = in.conversations.begin();
    for (std::size_t i = 0; i < messages; ++i, ++it) {
        if (it == in.conversations.end()) it = in.conversations.begin();
        Message m;
        m.id = fmt::format("{:016x}", i);
        m.from = it->second.members[1];
        m.ts = 1'790'000'000'000 + i;
        m.body.assign(200, 'x');
        m.read = true;
        in.messages[it->first].push_back(std::move(m));
    }
    std::map<std::string, team_log::TeamLog> logs;
    std::map<std::string, std::vector<team_log::AuditEntry>> audit;
    for (std::size_t t = 0; t < 20; ++t) {
        auto& log = logs[fmt::format("{:032x}", 1'000'000 + t)];
        for (std::size_t r = 0; r < records; ++r) {
            const std::string id = fmt::format("{:064x}", t * 100'000 + r);
            log.recs[id] = {std::string(400, 'b'), std::string(88, 's')};
            log.chain.push_back(id);
        }
        log.state.name = "team " + std::to_string(t);
        audit[fmt::format("{:032x}", 1'000'000 + t)].resize(records / 4, {1, "a", "role", "b", "c"});
    }
    in.teams.log.logs = std::move(logs);
    in.teams.log.audit = std::move(audit);
    if (!in.compact()) std::abort();
    return in;
}

Inner& state(std::int64_t scale) {
    static std::map<std::int64_t, std::unique_ptr<Inner>> states;
    auto& s = states[scale];
    if (!s) s = std::make_unique<Inner>(make_state(scale));
    return *s;
}

std::uint64_t journal_size(const Inner& in) {
    return fs::file_size(in.vault.path().parent_path() / vault::kJournalName);
}

// The MLS entry a text rewrites: its group's secret-tree position, changed with every message.
void step_mls(Inner& in, std::uint64_t i) {
    const std::string_view key = "bench/group/secret-tree";
    wexa_base::Bytes value(320, static_cast<std::uint8_t>(i));
    in.device.provider().storage().put(wexa_base::Bytes(key.begin(), key.end()), std::move(value));
}

Message new_message(std::uint64_t i) {
    Message m;
    m.id = fmt::format("n{:015x}", i);
    m.from = "me@bench.example";
    m.mine = true;
    m.ts = 1'800'000'000'000 + i;
    m.body.assign(200, 'y');
    return m;
}

std::map<std::string, double> g_bytes;

// One message into a conversation, its time moved, then the save.
void BM_SaveAfterMessage(benchmark::State& st) {
    Inner& in = state(st.range(0));
    const std::string conversation = std::next(in.conversations.begin(), 3)->first;
    // The same message alone, its conversation untouched, for comparison.
    std::uint64_t i = 0;
    const auto before_alone = journal_size(in);
    step_mls(in, i);
    in.add_message(conversation, new_message(i++));
    if (!in.save()) st.SkipWithError("save failed");
    const auto alone = journal_size(in) - before_alone;
    // A fast disk reaches a compaction within the run: that save shrinks the journal and is left out
    // of the record size.
    std::uint64_t grown = 0, appends = 0, compacted = 0, size = journal_size(in);
    for (auto _ : st) {
        step_mls(in, i);
        in.add_message(conversation, new_message(i++));
        in.conversations[conversation].last_ts = 1'800'000'000'000 + i;
        if (!in.save()) st.SkipWithError("save failed");
        const std::uint64_t now = journal_size(in);
        if (now > size)
            grown += now - size, ++appends;
        else
            ++compacted;
        size = now;
    }
    const double per_save = appends ? static_cast<double>(grown) / static_cast<double>(appends) : 0;
    st.counters["record_bytes"] = per_save;
    st.counters["alone_bytes"] = static_cast<double>(alone);
    st.counters["compactions"] = static_cast<double>(compacted);
    st.counters["state_bytes"] = static_cast<double>(fs::file_size(in.vault.path()));
    // Compaction is due past a quarter of the state file or journal::kMaxBytes.
    const double room = std::min(static_cast<double>(fs::file_size(in.vault.path())) / 4,
                                 static_cast<double>(journal::kMaxBytes));
    st.counters["saves_to_compaction"] = room / per_save;
    g_bytes[fmt::format("BM_SaveAfterMessage/{}", st.range(0))] = per_save;
    g_bytes[fmt::format("alone/{}", st.range(0))] = static_cast<double>(alone);
}
BENCHMARK(BM_SaveAfterMessage)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// A device of the client's, its MLS storage saved by the journal, alone with `members - 1` others in
// one group made by a bulk add, the first update (every path secret encrypted) already merged.
struct Grouped {
    Inner in;
    wexa_base::Bytes group;
    explicit Grouped(std::size_t members) : in(make_inner(members)) {
        auto g = wexa_bench::must(in.device.create_conversation(), "group");
        std::vector<wexa_base::Bytes> kps;
        for (std::size_t i = 1; i < members; ++i) {
            auto other = wexa_bench::must(wexa_core::Device::create(fmt::format("u{:05}@bench.example/d", i)),
                                          "device");
            kps.push_back(wexa_bench::must(other.key_package(), "key package"));
        }
        if (!kps.empty()) wexa_bench::must(g.add(in.device, kps), "add");
        if (!g.confirm(in.device)) wexa_bench::die("confirm");
        group = g.id();
        if (!in.compact()) wexa_bench::die("save");
    }
    static Inner make_inner(std::size_t members) {
        const std::string me = "me@bench.example/laptop";
        net::Api api("https://api.bench.example", me, net::http(), wexa_proto::DeviceKey::generate());
        return Inner{std::move(wexa_core::Device::create(me)).value(), std::move(api),
                     net::Endpoints::assemble("https://api.bench.example", {}),
                     vault::Vault(bench_dir(3000 + static_cast<std::int64_t>(members)), kKey)};
    }
};

// An MLS self-update as the client makes one: the group opened from storage, the commit created and
// merged, then the journal record of what that changed in the MLS storage, sealed, appended and synced
// (compaction on). The MLS benches time the same operation over in-memory storage; save_ms is the
// record's part here, record_bytes its size.
void BM_UpdateSaved(benchmark::State& st) {
    static std::map<std::int64_t, std::unique_ptr<Grouped>> groups;
    auto& g = groups[st.range(0)];
    if (!g) g = std::make_unique<Grouped>(static_cast<std::size_t>(st.range(0)));
    Inner& in = g->in;
    double save_s = 0, bytes = 0;
    std::size_t appends = 0;
    for (auto _ : st) {
        auto group = wexa_bench::must(in.device.conversation(g->group), "open");
        wexa_bench::must(group.refresh(in.device), "update");
        if (!group.confirm(in.device)) return st.SkipWithError("merge failed");
        const auto before = journal_size(in);
        const auto start = std::chrono::steady_clock::now();
        if (!in.save()) return st.SkipWithError("save failed");
        save_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto after = journal_size(in);
        if (after > before) bytes += static_cast<double>(after - before), ++appends;
    }
    const auto n = static_cast<double>(st.iterations());
    st.counters["save_ms"] = n > 0 ? 1e3 * save_s / n : 0;
    st.counters["record_bytes"] = appends ? bytes / static_cast<double>(appends) : 0;
}
BENCHMARK(BM_UpdateSaved)->Arg(2)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond);

// Two signed-in devices of two users with a conversation between them and `history` messages in it on
// both sides, written whole.
struct Texts {
    wexa_bench::BenchHome home{{"alice", "bob"}};
    std::optional<Client> a, b;
    std::string conversation;
    explicit Texts(std::size_t history) {
        const fs::path root = bench_dir(1000 + static_cast<std::int64_t>(history));
        auto sign_in = [&](const char* user) {
            return wexa_bench::must(Client::sign_in(home.endpoints, root / user, wexa_bench::kHome, user,
                                                    wexa_bench::kPassword, "laptop", kKey),
                                    "sign-in");
        };
        a.emplace(sign_in("alice"));
        b.emplace(sign_in("bob"));
        conversation = wexa_bench::must(a->start_conversation({"bob@" + std::string(wexa_bench::kHome)}, ""),
                                        "conversation");
        while (!b->lock()->conversations.contains(conversation)) (void)b->sync(0);
        (void)a->sync(0);
        for (Client* c : {&*a, &*b}) {
            auto inner = c->lock();
            auto& list = inner->messages[conversation];
            for (std::size_t i = 0; i < history; ++i) {
                Message m;
                m.id = fmt::format("h{:015x}", i);
                m.from = "alice@" + std::string(wexa_bench::kHome) + "/laptop";
                m.body = "an earlier message of ordinary length, number " + std::to_string(i);
                m.ts = 1'700'000'000'000 + i;
                m.read = true;
                list.push_back(std::move(m));
            }
            if (!inner->compact()) std::abort();
        }
    }
};

// The journal's end and generation of a client, to see what a step appended.
struct Mark {
    std::uint64_t size;
    wexa_base::Bytes generation;
};
Mark mark(const Client& c) {
    auto in = c.lock();
    auto held = in->saving.hold();
    return {in->saving.size, in->saving.generation};
}

void BM_RealText(benchmark::State& st) {
    static std::map<std::int64_t, std::unique_ptr<Texts>> pairs;
    auto& p = pairs[st.range(0)];
    if (!p) p = std::make_unique<Texts>(static_cast<std::size_t>(st.range(0)));
    double sent = 0, received = 0;
    std::size_t sends = 0, receives = 0, compactions = 0;
    for (auto _ : st) {
        const Mark a0 = mark(*p->a);
        if (!p->a->send_message(p->conversation, "ping", std::nullopt))
            return st.SkipWithError("send failed");
        const Mark a1 = mark(*p->a);
        const Mark b0 = mark(*p->b);
        bool arrived = false;
        for (int tries = 0; !arrived && tries < 100; ++tries) {
            auto r = p->b->sync(0);
            if (!r) return st.SkipWithError("sync failed");
            for (const auto& e : *r) arrived |= std::holds_alternative<UiEvent::Message>(e.value);
        }
        if (!arrived) return st.SkipWithError("the text did not arrive");
        const Mark b1 = mark(*p->b);
        if (a1.generation == a0.generation) {
            sent += static_cast<double>(a1.size - a0.size);
            ++sends;
        } else {
            ++compactions;
        }
        if (b1.generation == b0.generation) {
            received += static_cast<double>(b1.size - b0.size);
            ++receives;
        } else {
            ++compactions;
        }
    }
    st.counters["send_record_B"] = sends ? sent / static_cast<double>(sends) : 0;
    st.counters["receive_record_B"] = receives ? received / static_cast<double>(receives) : 0;
    st.counters["compactions"] = static_cast<double>(compactions);
    g_bytes[fmt::format("send/{}", st.range(0))] = st.counters["send_record_B"];
    g_bytes[fmt::format("receive/{}", st.range(0))] = st.counters["receive_record_B"];
}
BENCHMARK(BM_RealText)
    ->ArgName("history")
    ->Arg(0)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);

// 8 KiB appended to a file beside the state and synced: what the disk's sync alone costs.
void BM_Fsync8KiB(benchmark::State& st) {
    const fs::path file = bench_dir(0) / "bare";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return st.SkipWithError("open failed");
    const std::string block(8192, 'z');
    for (auto _ : st)
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()) || ::fsync(fd) != 0)
            st.SkipWithError("write failed");
    ::close(fd);
}
BENCHMARK(BM_Fsync8KiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    wexa_bench::detail::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    int missed = 0;
    auto fsync = reporter.ms.find("BM_Fsync8KiB");
    for (const char* scale : {"1", "10", "100"}) {
        const std::string run = std::string("BM_SaveAfterMessage/") + scale;
        auto r = reporter.ms.find(run);
        if (r == reporter.ms.end()) {
            std::printf("goal %s: not run\n", run.c_str());
            continue;
        }
        const double bytes = g_bytes[run], alone = g_bytes[std::string("alone/") + scale];
        const double limit = fsync == reporter.ms.end() ? 5.0 : std::max(5.0, fsync->second.wall + 1.0);
        const bool small = bytes < 8192, alone_ok = bytes <= alone + 1024, fast = r->second.wall <= limit;
        missed += !small + !alone_ok + !fast;
        std::printf("goal %s record under 8192 bytes: %.0f bytes, %s\n", run.c_str(), bytes,
                    small ? "met" : "MISSED");
        std::printf("goal %s record within 1 KiB of the message alone (%.0f bytes): %s\n", run.c_str(), alone,
                    alone_ok ? "met" : "MISSED");
        std::printf("goal %s under %.3g ms (wall, 5 ms or the bare 8 KiB sync + 1 ms): %.3g ms, %s\n",
                    run.c_str(), limit, r->second.wall, fast ? "met" : "MISSED");
    }
    for (const char* history : {"0", "10000", "100000"}) {
        const std::string run = std::string("BM_RealText/history:") + history + "/iterations:300";
        if (!reporter.ms.contains(run)) {
            std::printf("goal %s: not run\n", run.c_str());
            continue;
        }
        for (const char* side : {"send", "receive"}) {
            const double bytes = g_bytes[std::string(side) + "/" + history];
            const bool small = bytes > 0 && bytes < 8192;
            missed += !small;
            std::printf("goal %s %s record under 8192 bytes: %.0f bytes, %s\n", run.c_str(), side, bytes,
                        small ? "met" : "MISSED");
        }
        if (std::string_view(history) == "0" || !g_bytes.contains("receive/0")) continue;
        const double at_zero = g_bytes["receive/0"], bytes = g_bytes[std::string("receive/") + history];
        const bool flat = bytes <= at_zero + 256;
        missed += !flat;
        std::printf(
            "goal %s receive record within 256 bytes of that at history 0 (%.0f bytes): %.0f bytes, %s\n",
            run.c_str(), at_zero, bytes, flat ? "met" : "MISSED");
    }
    return missed ? 1 : 0;
}
