// Linking a device against the in-process home: the sealed bundle put by the existing device (first
// sealed, then on a retry only put again), the new device's fetch, open, join and import of it, and
// the job step that adds the new device to five conversations per round. BM_CodesMatchToLinked is the
// wait a user has: from "Codes match" on the existing device to "Linked" on the new one, with 20,
// 1 000 or 10 000 messages in ten conversations, the existing device running its sync rounds as the app
// does (polls of 50 s, 2 s while a link job runs). Its time is the link's: the new device asks for the
// bundle every 50 ms (goal: under 5 s at 1 000 messages). The page asks every 2 s from the moment the
// code is shown, so a user sees "Linked" at the first of those ticks after the link is done: page_ms.
// It reports the rounds the existing device ran and the bundle's chunks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/goals.hpp"
#include "bench/home_bench.hpp"
#include "wexa-client/src/devices/link_job.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/net/poll_wake.hpp"
#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/team/people_records.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-drop/src/drop.hpp"
#include "wexa-proto/src/wire.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wexa_client;
using wexa_bench::must;

constexpr std::size_t kChunk = 200'000;

struct Home : wexa_bench::BenchHome {
    fs::path dir;

    Home() : BenchHome({"alice"}, options()) {
        std::string tmpl = (fs::temp_directory_path() / "wexa-link-bench-XXXXXX").string();
        dir = fs::path(::mkdtemp(tmpl.data()));
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    static wexa_home::Options options() {
        wexa_home::Options o;
        o.max_drops_bytes = std::size_t{1} << 31;  // every iteration stores a whole bundle
        return o;
    }

    // A client state of an enrolled device of alice, saving into its own directory.
    std::unique_ptr<Inner> device(const std::string& name) {
        auto [api, mls, att] = BenchHome::device("alice", name);
        fs::create_directories(dir / name);
        auto in = std::make_unique<Inner>(Inner{std::move(mls), std::move(api), endpoints,
                                                vault::Vault(dir / name, wexa_crypto::random(32))});
        in->attestation = att;
        return in;
    }
};

// Messages in ten conversations whose JSON comes to about `bytes`.
void fill(Inner& in, std::size_t bytes) {
    const std::size_t per = bytes / 10 / 50;
    for (int c = 0; c < 10; ++c) {
        auto& list = in.messages["0" + std::to_string(c)];
        for (int i = 0; i < 50; ++i) {
            Message m;
            m.id = rand_hex(8);
            m.from = in.api.device_id();
            m.body = std::string(per > 200 ? per - 200 : 1, 'm');
            m.ts = 1'700'000'000'000ULL + static_cast<std::uint64_t>(i);
            list.push_back(std::move(m));
        }
    }
}

link::Job job_for(const wexa_drop::DropKey& key) {
    return link::Job{"alice@bench.test/new",
                     wexa_proto::b64(key.public_key()),
                     wexa_base::hex(wexa_drop::drop_id()),
                     {},
                     0,
                     false};
}

// Building, sealing and putting the bundle; with `kept`, putting again the bytes an earlier attempt
// sealed (under a new link id, so that the home stores them rather than answering 409).
void send_bundle(benchmark::State& state, bool kept) {
    Home home;
    auto a = home.device("laptop");
    fill(*a, static_cast<std::size_t>(state.range(0)) * kChunk - 150'000);
    auto key = must(wexa_drop::DropKey::generate(), "key");
    auto first = job_for(key);
    must(a->send_bundle(first), "first bundle");
    const auto sealed = a->link_chunks.at(first.link_id);
    for (auto _ : state) {
        auto job = job_for(key);
        if (kept) a->link_chunks[job.link_id] = sealed;
        if (!a->send_bundle(job)) state.SkipWithError("send_bundle failed");
        state.PauseTiming();
        a->link_chunks.clear();
        home.server->clear_requests();
        state.ResumeTiming();
    }
    state.counters["chunks"] = static_cast<double>(sealed.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) *
                            static_cast<std::int64_t>(kChunk));
}

void BM_SendBundle(benchmark::State& state) {
    send_bundle(state, false);
}
void BM_SendBundleKept(benchmark::State& state) {
    send_bundle(state, true);
}
BENCHMARK(BM_SendBundle)->ArgName("chunks")->Arg(16)->Arg(64)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendBundleKept)
    ->ArgName("chunks")
    ->Arg(16)
    ->Arg(64)
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

// Sealing alone: the part of a first send that a retry saves.
void BM_SealChunks(benchmark::State& state) {
    auto key = must(wexa_drop::DropKey::generate(), "key");
    const std::string text(static_cast<std::size_t>(state.range(0)) * kChunk, 'm');
    for (auto _ : state) {
        auto chunks = link::seal_chunks(text, key.public_key(), wexa_proto::now() + 86'400);
        if (!chunks) state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(chunks);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SealChunks)->ArgName("chunks")->Arg(16)->Arg(64)->Iterations(4)->Unit(benchmark::kMillisecond);

// The new device's whole link_finish with every chunk present: fetch, open, join, import, save.
void BM_LinkFinish(benchmark::State& state) {
    Home home;
    auto a = home.device("laptop");
    auto b = home.device("new");
    fill(*a, static_cast<std::size_t>(state.range(0)) * kChunk - 150'000);
    auto key = must(wexa_drop::DropKey::generate(), "key");
    auto job = job_for(key);
    must(a->send_bundle(job), "bundle");
    const link::Incoming incoming{job.link_id, wexa_proto::b64(key.secret_view()), job.b_public,
                                  a->api.device_id(), wexa_proto::now() + 86'400};
    for (auto _ : state) {
        state.PauseTiming();
        b->link.incoming = incoming;
        b->conversations.clear();
        b->messages.clear();
        state.ResumeTiming();
        auto done = b->link_finish();
        if (!done || done->state != link::LinkStatus::State::Done) state.SkipWithError("link_finish failed");
    }
    state.counters["chunks"] = static_cast<double>(a->link_chunks.at(job.link_id).size());
}
BENCHMARK(BM_LinkFinish)->ArgName("chunks")->Arg(16)->Arg(64)->Iterations(4)->Unit(benchmark::kMillisecond);

// One job step over five conversations of this device alone: claim, commit, Welcome and save each.
void BM_LinkStep(benchmark::State& state) {
    Home home;
    auto a = home.device("laptop");
    auto b = home.device("new");
    const auto iterations = static_cast<std::size_t>(state.max_iterations);
    for (std::size_t left = 5 * iterations; left > 0;) {
        wexa_proto::UploadKeys up;
        for (std::size_t i = 0; i < 50 && left > 0; ++i, --left)
            up.key_packages.push_back(must(b->device.key_package(), "key package"));
        must(b->api.upload_keys(up), "upload");
    }
    auto key = must(wexa_drop::DropKey::generate(), "key");
    for (auto _ : state) {
        state.PauseTiming();
        auto job = job_for(key);
        job.device = b->api.device_id();
        job.bundle_sent = true;  // the adding alone
        for (int i = 0; i < 5; ++i) {
            auto g = must(a->device.create_conversation(), "group");
            const std::string id = wexa_base::hex(g.id());
            ConversationInfo info;
            info.id = id;
            info.active = true;
            a->conversations[id] = info;
            job.todo.push_back(id);
        }
        std::sort(job.todo.begin(), job.todo.end());
        job.total = job.todo.size();
        a->link.jobs = {job};
        home.server->clear_requests();
        state.ResumeTiming();
        a->link_step();
        if (!a->link.jobs.empty()) state.SkipWithError("job not done");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 5);
}
BENCHMARK(BM_LinkStep)->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_CodesMatchToLinked(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto messages = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        wexa_bench::BenchHome home({"alice", "bob"}, Home::options());
        std::string tmpl = (fs::temp_directory_path() / "wexa-link-bench-XXXXXX").string();
        const fs::path dir(::mkdtemp(tmpl.data()));
        auto sign_in = [&](const char* user, const char* label) {
            return must(Client::sign_in(home.endpoints, dir / label, wexa_bench::kHome, user,
                                        wexa_bench::kPassword, label, wexa_crypto::random(32)),
                        "sign-in");
        };
        Client a = sign_in("alice", "laptop");
        Client bob = sign_in("bob", "phone");
        for (int c = 0; c < 10; ++c)
            must(a.start_conversation({"bob@" + std::string(wexa_bench::kHome)}, "c" + std::to_string(c)),
                 "conversation");
        {
            auto in = a.lock();
            std::size_t i = 0;
            for (auto& [id, list] : in->messages)
                for (std::size_t k = 0; k < messages / in->messages.size(); ++k, ++i) {
                    Message m;
                    m.id = rand_hex(8);
                    m.from = in->api.device_id();
                    m.mine = true;
                    m.body = "an earlier message of ordinary length, number " + std::to_string(i);
                    m.ts = 1'700'000'000'000ULL + i;
                    list.push_back(std::move(m));
                }
            if (!in->compact()) wexa_bench::die("save");
        }
        Client b = sign_in("alice", "new");
        // The existing device's rounds, as the app's loop runs them.
        std::atomic<bool> stop{false}, fast{false};
        std::atomic<int> rounds{0};
        std::thread loop([&] {
            while (!stop) {
                auto r = a.sync(fast ? 2 : 50);
                ++rounds;
                if (!r) continue;
                for (const auto& e : *r)
                    if (std::holds_alternative<UiEvent::LinkDone>(e.value)) fast = false;
            }
        });
        const auto offer = must(a.lock()->link_offer(), "offer");
        const std::string code = must(b.lock()->link_accept(offer.qr), "accept");
        // The page's timer on the new device starts with the code shown.
        const auto shown = Clock::now();
        std::optional<link::LinkRequest> request;
        for (int tries = 0; !request && tries < 300; ++tries) {
            request = must(a.lock()->link_poll(), "link poll");
            if (!request) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!request) {
            state.SkipWithError("the request never came");
            stop = true;
            net::PollWake::ring(a.device_id(), now_ms());
            loop.join();
            break;
        }
        rounds = 0;
        home.server->clear_requests();
        const auto start = Clock::now();
        if (!a.lock()->link_confirm(request->device, code)) wexa_bench::die("confirm");
        fast = true;
        const auto step = std::chrono::milliseconds(50);
        auto next = start + step;
        bool linked = false;
        while (!linked && Clock::now() - start < std::chrono::seconds(120)) {
            std::this_thread::sleep_until(next);
            next += step;
            auto r = b.lock()->link_finish();
            linked = r && r->state == link::LinkStatus::State::Done;
        }
        const auto done = Clock::now();
        const double seconds = std::chrono::duration<double>(done - start).count();
        const auto page = std::chrono::seconds(2);
        const auto seen = shown + page * ((done - shown + page - std::chrono::nanoseconds(1)) / page);
        state.counters["page_ms"] = std::chrono::duration<double, std::milli>(seen - start).count();
        state.counters["rounds"] = rounds.load();
        std::size_t chunks = 0;
        for (const auto& r : home.server->requests())
            if (r.route == "PUT /v1/drops/{id}" && r.status / 100 == 2) ++chunks;
        state.counters["chunks"] = static_cast<double>(chunks);
        stop = true;
        net::PollWake::ring(a.device_id(), now_ms());
        loop.join();
        if (!linked) {
            state.SkipWithError("not linked within 120 s");
            break;
        }
        state.SetIterationTime(seconds);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
}
BENCHMARK(BM_CodesMatchToLinked)
    ->ArgName("messages")
    ->Arg(20)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return wexa_bench::run_with_goals(
        argc, argv, {{"BM_CodesMatchToLinked/messages:1000/iterations:1/manual_time", 5000}});
}
