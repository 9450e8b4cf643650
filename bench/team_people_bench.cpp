// Team data at size: a directory of 500 entries merged into a full one, the member search over 2 000
// members, and a quiet round's team and people steps over 20 teams among 2 000 conversations.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-crypto/src/random.hpp"

namespace {

using namespace wexa_client;

constexpr std::string_view kMe = "own@example.org/laptop";
constexpr std::uint64_t kT0 = 1'700'000'000'000ULL;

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

Client make_client(const std::filesystem::path& dir, int members) {
    Inner in{.device = wexa_core::Device::create(std::string(kMe)).value(),
             .api = net::Api("http://127.0.0.1:1", std::string(kMe), net::http(),
                             wexa_proto::DeviceKey::generate()),
             .endpoints = net::Endpoints::assemble("http://127.0.0.1:1", {}),
             .vault = vault::Vault(dir, wexa_crypto::random(32))};
    for (int t = 0; t < 20; ++t) {
        const std::string team = fmt::format("{:032x}", 0x1000 + t);
        ConversationInfo c;
        c.id = team;
        c.title = "Workspace";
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
        for (int e = 0; e < 500; ++e) c.team_dir.emplace(entry(t, e, kT0).id, entry(t, e, kT0));
        for (int ch = 0; ch < 20; ++ch) {
            ConversationInfo channel;
            channel.id = fmt::format("{:08x}{:024x}", 0xc0000000u + static_cast<unsigned>(t), ch);
            channel.kind = workspace::ConvKind::channel;
            channel.active = true;
            channel.team = team;
            channel.title = "a channel";
            in.conversations.emplace(channel.id, std::move(channel));
        }
        in.conversations.emplace(team, std::move(c));
    }
    for (int d = static_cast<int>(in.conversations.size()); d < 2000; ++d) {
        ConversationInfo c;
        c.id = fmt::format("{:032x}", 0xd0000000u + static_cast<unsigned>(d));
        c.active = true;
        c.members = {"own@example.org", "friend@example.org"};
        in.conversations.emplace(c.id, std::move(c));
    }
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
        for (int e = 0; e < 500; ++e) channels.push_back(json::to_value(entry(0, e, kT0 + 1)));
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

// No MLS groups here: each team is passed over where its group would be opened.
void BM_QuietTeamAndPeopleSteps(benchmark::State& state) {
    with_client(10, [&](Client& client) {
        auto inner = client.lock();
        for (auto _ : state) {
            benchmark::DoNotOptimize(inner->team_step());
            inner->people_step();
        }
    });
}
BENCHMARK(BM_QuietTeamAndPeopleSteps)->Unit(benchmark::kMillisecond);

}  // namespace
