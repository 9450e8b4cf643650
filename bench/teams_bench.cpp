// The team list of 50 workspaces, each with 200 directory entries and a log state of 200 user groups
// and 200 registered channels: the lock is held while the summaries are built, the sort runs after.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/team/log.hpp"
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

Client make_client(const std::filesystem::path& dir) {
    Inner in{.device = wexa_core::Device::create(std::string(kMe)).value(),
             .api = net::Api("http://127.0.0.1:1", std::string(kMe), net::http(),
                             wexa_proto::DeviceKey::generate()),
             .endpoints = net::Endpoints::assemble("http://127.0.0.1:1", {}),
             .vault = vault::Vault(dir, wexa_crypto::random(32))};
    for (int t = 0; t < 50; ++t) {
        const std::string team = fmt::format("{:032x}", 0x1000 + t);
        ConversationInfo c;
        c.id = team;
        c.title = fmt::format("Workspace {}", 49 - t);
        c.kind = workspace::ConvKind::team;
        c.active = true;
        for (int m = 0; m < 30; ++m) c.members.push_back(fmt::format("user{}@example.org", m));
        team_log::TeamLog log;
        log.chain = {"genesis"};
        for (int e = 0; e < 200; ++e) {
            team::DirEntry d;
            d.id = fmt::format("{:016x}{:016x}", t, e);
            d.name = fmt::format("Channel {}", 199 - e);
            d.topic = "what this channel is about";
            d.public_ = true;
            d.default_ = e < 3;
            d.members = 12;
            d.ts = 1'700'000'000'000ULL + static_cast<std::uint64_t>(e);
            team_log::ChannelRules rules;
            rules.creator = "user1@example.org";
            rules.admins = {"user1@example.org"};
            log.state.channels[d.id] = rules;
            c.team_dir.emplace(d.id, std::move(d));
        }
        for (int g = 0; g < 200; ++g)
            log.state.groups[fmt::format("group-{}", g)] = {"user1@example.org", "user2@example.org",
                                                            "user3@example.org"};
        log.state.roles["user1@example.org"] = team_log::TeamRole::owner;
        in.teams.log.logs.emplace(team, std::move(log));
        in.conversations.emplace(team, std::move(c));
    }
    return Client::assemble(std::move(in), "http://127.0.0.1:1").value();
}

void BM_Teams(benchmark::State& state) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wexa-bench-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(tmpl.data());
    {
        auto client = make_client(dir);
        for (auto _ : state) benchmark::DoNotOptimize(client.teams());
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Teams)->Unit(benchmark::kMillisecond);

}  // namespace
