// Team data at size: a directory of 500 entries merged into a full one, the member search over 2 000
// members, the team list of 20 teams among 2 000 conversations, and a quiet round's team and people
// steps on a device signed in at the in-process home, with 20 teams of its own and 20 channels each
// (real groups), 500 directory entries per team and 2 000 conversations, at two sizes of history.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/home_bench.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/team/people_records.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/wire.hpp"

namespace {

using namespace wexa_client;

constexpr std::string_view kMe = "own@example.org/laptop";
constexpr std::uint64_t kT0 = 1'700'000'000'000ULL;
constexpr int kTeams = 20;
constexpr int kChannelsPerTeam = 20;
constexpr int kConversations = 2000;
constexpr int kDirEntries = 500;

team::DirEntry entry(int t, int e, std::uint64_t ts) {
    team::DirEntry d;
    d.id = fmt::format("{:016x}{:016x}", t + 1, e);
    d.name = fmt::format("Channel {}", e);
    d.topic = "what this channel is about";
    d.public_ = true;
    d.members = 12;
    d.ts = ts;
    return d;
}

// Direct conversations (records only) until there are `total` conversations.
void fill_conversations(Inner& in, int total) {
    for (int d = static_cast<int>(in.conversations.size()); d < total; ++d) {
        ConversationInfo c;
        c.id = fmt::format("{:032x}", 0xd0000000u + static_cast<unsigned>(d));
        c.active = true;
        c.members = {"own@example.org", "friend@example.org"};
        in.conversations.emplace(c.id, std::move(c));
    }
}

// A device with no server: 20 teams of `members` members with profiles, full directories and 20
// channel records each, among 2 000 conversations.
Client make_client(const std::filesystem::path& dir, int members) {
    Inner in{.device = wexa_core::Device::create(std::string(kMe)).value(),
             .api = net::Api("http://127.0.0.1:1", std::string(kMe), net::http(),
                             wexa_proto::DeviceKey::generate()),
             .endpoints = net::Endpoints::assemble("http://127.0.0.1:1", {}),
             .vault = vault::Vault(dir, wexa_crypto::random(32))};
    for (int t = 0; t < kTeams; ++t) {
        const std::string team = fmt::format("{:032x}", 0x1000 + t);
        ConversationInfo c;
        c.id = team;
        c.title = fmt::format("Workspace {}", kTeams - t);
        c.kind = workspace::ConvKind::team;
        c.active = true;
        for (int m = 0; m < members; ++m) {
            const std::string account = fmt::format("user{}@example.org", m);
            c.members.push_back(account);
            team_people::MemberProfile p;
            p.display_name = fmt::format("Person {}", m % 7 == 0 ? "Alice" : "Bob");
            p.title = "Engineer";
            in.teams.people.profiles[team][account] = {p, kT0};
        }
        for (int e = 0; e < kDirEntries; ++e) c.team_dir.emplace(entry(t, e, kT0).id, entry(t, e, kT0));
        for (int ch = 0; ch < kChannelsPerTeam; ++ch) {
            ConversationInfo channel;
            channel.id = fmt::format("{:08x}{:024x}", 0xc0000000u + static_cast<unsigned>(t), ch);
            channel.kind = workspace::ConvKind::channel;
            channel.active = true;
            channel.public_ = true;
            channel.team = team;
            channel.title = "a channel";
            in.conversations.emplace(channel.id, std::move(channel));
        }
        in.conversations.emplace(team, std::move(c));
    }
    fill_conversations(in, kConversations);
    return Client::assemble(std::move(in), "http://127.0.0.1:1").value();
}

template <class F>
void with_client(int members, F run) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wexa-bench-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(tmpl.data());
    {
        auto client = make_client(dir, members);
        run(client);
    }
    std::filesystem::remove_all(dir);
}

void BM_OnTeamDir(benchmark::State& state) {
    with_client(10, [&](Client& client) {
        const std::string team = fmt::format("{:032x}", 0x1000);
        std::vector<json::Value> channels;
        for (int e = 0; e < kDirEntries; ++e) channels.push_back(json::to_value(entry(0, e, kT0 + 1)));
        auto inner = client.lock();
        const auto full = inner->conversations.at(team).team_dir;
        for (auto _ : state) {
            state.PauseTiming();
            inner->conversations.at(team).team_dir = full;
            state.ResumeTiming();
            benchmark::DoNotOptimize(
                inner->on_team_dir(team, "user1@example.org/d", "user1@example.org", channels, {}, {}));
        }
    });
}
BENCHMARK(BM_OnTeamDir)->Unit(benchmark::kMillisecond);

void BM_TeamMembersQuery(benchmark::State& state) {
    with_client(2000, [&](Client& client) {
        const std::string team = fmt::format("{:032x}", 0x1000);
        for (auto _ : state)
            benchmark::DoNotOptimize(client.search_team_members(team, " Ali ", std::nullopt));
    });
}
BENCHMARK(BM_TeamMembersQuery)->Unit(benchmark::kMillisecond);

void BM_Teams(benchmark::State& state) {
    with_client(10, [&](Client& client) {
        for (auto _ : state) benchmark::DoNotOptimize(client.teams());
    });
}
BENCHMARK(BM_Teams)->Unit(benchmark::kMillisecond);

// A device of alice at the in-process home whose teams and channels were made by the team commands,
// with bob in every team, and a round run until it has sent what it had to.
struct Home {
    wexa_bench::BenchHome home{{"alice", "bob"}};
    std::filesystem::path root;
    std::optional<Client> alice, bob;

    Client device(const std::string& user) {
        return Client::sign_in(home.endpoints, root / user, std::string(wexa_bench::kHome), user,
                               std::string(wexa_bench::kPassword), "laptop", wexa_crypto::random(32))
            .value();
    }

    Home() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "wexa-bench-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        alice = device("alice");
        bob = device("bob");
        const std::string other = "bob@" + std::string(wexa_bench::kHome);
        for (int t = 0; t < kTeams; ++t) {
            (void)bob->lock()->top_up_key_packages();
            const auto info = alice->create_team(fmt::format("Team {}", t), "", {other}).value();
            // The team's general channel is one of its 20.
            for (int ch = 1; ch < kChannelsPerTeam; ++ch)
                (void)alice->channel_in(info.id, fmt::format("channel {}", ch), "", {}, true, false).value();
        }
        auto inner = alice->lock();
        int n = 0;
        for (auto& [id, conv] : inner->conversations.edit()) {
            if (conv.kind != workspace::ConvKind::team) continue;
            for (int e = static_cast<int>(conv.team_dir.size()); e < kDirEntries; ++e)
                conv.team_dir.emplace(entry(n, e, kT0).id, entry(n, e, kT0));
            ++n;
        }
        fill_conversations(*inner, kConversations);
        // Settle what the round has to say once: directories and profiles.
        for (int r = 0; r < 3; ++r) {
            (void)inner->team_step();
            inner->people_step();
        }
    }
    ~Home() {
        alice.reset();
        bob.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    std::size_t sends() const {
        std::size_t n = 0;
        for (const auto& r : home.server->requests()) n += r.route.find("/send") != std::string::npos;
        return n;
    }
    // The newest write among alice's files.
    std::filesystem::file_time_type written() const {
        std::filesystem::file_time_type t{};
        // A compaction in the background may make and rename a file while this looks.
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(root / "alice", ec), end; !ec && it != end;
             it.increment(ec)) {
            std::error_code fe;
            if (!it->is_regular_file(fe)) continue;
            auto w = it->last_write_time(fe);
            if (!fe) t = std::max(t, w);
        }
        return t;
    }
};

Home& home() {
    static Home h;
    return h;
}

// The round's team and people steps with nothing changed: nothing sent, nothing saved, whatever the
// history held in the channels (0 or 200 messages in each of the 400).
void BM_QuietTeamAndPeopleSteps(benchmark::State& state) {
    Home& h = home();
    auto inner = h.alice->lock();
    for (auto& [id, conv] : inner->conversations) {
        if (conv.kind != workspace::ConvKind::channel) continue;
        auto& list = inner->messages[id];
        list.clear();
        for (int i = 0; i < state.range(0); ++i)
            list.push_back(Message{.id = fmt::format("{:016x}", i),
                                   .from = "bob@bench.test/laptop",
                                   .body = "a line of text",
                                   .ts = kT0});
    }
    std::size_t groups = 0;
    for (const auto& id : inner->teams_in())
        if (auto gid = wexa_base::unhex(id); gid && inner->device.conversation(*gid)) ++groups;
    (void)inner->save();
    // A compaction that save started ends before the files are looked at.
    inner->saving.settle();
    h.home.server->clear_requests();
    const auto written = h.written();
    for (auto _ : state) {
        benchmark::DoNotOptimize(inner->team_step());
        inner->people_step();
    }
    if (groups != kTeams) state.SkipWithError("the teams have no groups");
    if (h.sends() != 0) state.SkipWithError("a quiet round sent something");
    if (h.written() != written) state.SkipWithError("a quiet round saved");
    state.counters["teams"] = static_cast<double>(groups);
}
BENCHMARK(BM_QuietTeamAndPeopleSteps)->Arg(0)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
