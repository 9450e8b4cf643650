// The `messages` command returns a conversation's whole stored list: the expiry sweep over every
// conversation, a copy of the list, the task-request decoration and the blanking of attachment keys.
// Lists of 10 000 and 100 000 messages of typical shape (one in ten with an attachment, one in
// twenty with a disappearing time far ahead), beside 20 small conversations.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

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

// Fills a client's state with generated messages in memory, then times reading the largest
// conversation, c0, through Client::messages. make_client builds an Inner, adds the lists and
// moves it into Client::assemble. It runs before the timed loop for each size, so the cost of
// building is left out.
Client make_client(std::size_t n) {
    Inner in{.device = wexa_core::Device::create("alice@x.test/laptop").value(),
             .api = net::Api("http://127.0.0.1:1", "alice@x.test/laptop", net::http(),
                             wexa_proto::DeviceKey::generate()),
             .endpoints = net::Endpoints::assemble("http://127.0.0.1:1", {}),
             .vault = vault::Vault("/nonexistent", wexa_crypto::random(32))};
    // Messages lie one second apart, so the last of c0 is 1 s old: for n = 10 000, base is 10 000
    // s back and the last is at base + 9 999 s.
    const std::uint64_t base = now_ms() - n * 1000;
    auto fill = [&](const std::string& id, std::size_t count) {
        auto& list = in.messages[id];
        list.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            Message m;
            // Ids are unique only within a list: message 10 ends in 0a in every conversation.
            m.id = fmt::format("{:016x}", i);
            m.from = i % 2 ? "bob@x.test/phone" : "alice@x.test/laptop";
            m.mine = i % 2 == 0;
            m.ts = base + i * 1000;
            m.read = true;
            m.body = fmt::format("message number {} with a line of ordinary chat text in it", i);
            // Multiples of 10 are even, so only own messages carry attachments.
            if (i % 10 == 0) {
                attachments::Attachment a;
                a.id = fmt::format("{:064x}", i);
                a.key = "c2VjcmV0IGtleSBvZiB0aGlydHktdHdvIGJ5dGVzIQ==";
                a.name = "photo.jpg";
                a.mime = "image/jpeg";
                a.size = 123456;
                m.att = a;
            }
            // Message 20 has both attachment and timer, message 10 just the attachment. One day
            // ahead keeps the timers from running out during the run.
            if (i % 20 == 0) m.expires_ms = now_ms() + 86'400'000;
            list.push_back(std::move(m));
        }
    };
    fill("c0", n);
    // Adds 4 000 messages outside c0, whatever n is.
    for (int k = 1; k <= 20; ++k) fill(fmt::format("c{}", k), 200);
    auto c = Client::assemble(std::move(in), "http://127.0.0.1:1");
    return std::move(c).value();
}

void BM_Messages(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    Client client = make_client(n);
    for (auto _ : state) {
        auto list = client.messages("c0");
        // No timer is due, so all n messages must come back.
        if (list.size() != n) state.SkipWithError("wrong size");
        benchmark::DoNotOptimize(list.data());
    }
    // Makes the reported rate messages per second, comparable between the two sizes.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Messages)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
