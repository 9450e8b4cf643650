// `search_messages` over 100 000 stored messages in 100 conversations: bodies of ordinary chat text, a
// fifth of them non-ASCII, one in ten with a file name. A query with few hits and one with 5 000 shows
// that the cost follows the messages scanned, not the hits; 10 000 against 100 000 that it is linear.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "wexa-client/src/later/views.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/team/people_records.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/wire.hpp"

namespace {

using namespace wexa_client;

constexpr std::size_t kConversations = 100;

Inner make_inner(std::size_t total) {
    Inner in{.device = wexa_core::Device::create("alice@x.test/laptop").value(),
             .api = net::Api("http://127.0.0.1:1", "alice@x.test/laptop", net::http(),
                             wexa_proto::DeviceKey::generate()),
             .endpoints = net::Endpoints::assemble("http://127.0.0.1:1", {}),
             .vault = vault::Vault("/nonexistent", wexa_crypto::random(32))};
    const std::size_t per = total / kConversations;
    for (std::size_t c = 0; c < kConversations; ++c) {
        const std::string id = fmt::format("{:032x}", c);
        ConversationInfo info;
        info.id = id;
        info.active = true;
        in.conversations[id] = info;
        auto& list = in.messages[id];
        list.reserve(per);
        for (std::size_t i = 0; i < per; ++i) {
            const std::size_t n = c * per + i;
            Message m;
            m.id = fmt::format("{:016x}", n);
            m.from = n % 2 ? "bob@x.test/phone" : "alice@x.test/laptop";
            m.mine = n % 2 == 0;
            m.ts = 1'700'000'000'000 + n * 1000;
            m.body = n % 5 == 0 ? fmt::format("Grüße aus Köln, Nachricht {} über das Wochenende", n)
                                : fmt::format("message number {} with a line of ordinary chat text in it", n);
            // Every twentieth holds the word most queries look for.
            if (n % 20 == 0) m.body += " Meeting";
            if (n % 10 == 0) {
                attachments::Attachment a;
                a.name = fmt::format("Report-{}.PDF", n);
                a.mime = "application/pdf";
                a.key = "secret";
                m.att = a;
            }
            list.push_back(std::move(m));
        }
    }
    return in;
}

// The command's limit of 100: every match is collected and sorted, only the kept ones are copied.
void search(benchmark::State& state, std::string_view query) {
    const auto total = static_cast<std::size_t>(state.range(0));
    Inner inner = make_inner(total);
    const auto words = findings::search_words(query);
    std::size_t hits = 0;
    for (auto _ : state) {
        auto found = findings::search_messages(inner, words, std::nullopt, 100);
        hits = found.size();
        benchmark::DoNotOptimize(found);
    }
    if (hits == 0) state.SkipWithError("nothing found");
    state.counters["hits"] = static_cast<double>(hits);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

// One file name: a single match.
void BM_SearchFewHits(benchmark::State& state) {
    search(state, "report-1230.pdf");
}
// One message in twenty: 5 000 matches of 100 000.
void BM_SearchManyHits(benchmark::State& state) {
    search(state, "MEETING");
}
// A capital sharp s lower-cases to the bodies' own; one message in five.
void BM_SearchNonAscii(benchmark::State& state) {
    search(state, "GRÜẞE köln");
}

BENCHMARK(BM_SearchFewHits)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchManyHits)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchNonAscii)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
