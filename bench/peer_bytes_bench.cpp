// What the decoders of bytes from peers and the home cost on large input: the bytes that go in, and
// the time and the peak memory each decode adds (`peak_MiB`, the process's peak resident memory above
// its resident memory before the decode, the peak reset each iteration). Inputs as a hostile sender
// would shape them: a Welcome's ratchet tree of blanks at the member limit and one past it, an MLS
// message of 16 MiB, a text payload of 8 MiB, a receipt naming 200 000 messages, and an inbox answer of
// 50 000 items. Goals: a few times its input (`per_byte`) where the decoded form follows the bytes; a
// blank tree node costs a whole node (about 340 bytes) for its one byte, bounded by the member limit, and
// a list of short texts a string each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench/goals.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/messaging/sync.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-core/src/message.hpp"
#include "wexa-mls/src/codec.hpp"
#include "wexa-mls/src/ratchet_tree.hpp"

namespace {

long status_kib(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long kib = 0;
    const std::string pattern = std::string(field) + ": %ld kB";
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, pattern.c_str(), &kib) == 1) break;
    std::fclose(f);
    return kib;
}

// Runs `decode` on `bytes` as the benchmark's iterations and reports the input and the peak it added.
template <class F>
void measure(benchmark::State& st, std::size_t bytes, F&& decode) {
    double peak = 0;
    for (auto _ : st) {
        st.PauseTiming();
        // "5" resets the peak resident figure to the current one.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = status_kib("VmRSS");
        st.ResumeTiming();
        decode();
        st.PauseTiming();
        peak = std::max(peak, static_cast<double>(status_kib("VmHWM") - before) / 1024);
        st.ResumeTiming();
    }
    st.counters["bytes_in_MiB"] = static_cast<double>(bytes) / (1 << 20);
    st.counters["peak_MiB"] = peak;
    st.counters["per_byte"] = peak * (1 << 20) / static_cast<double>(bytes);
}

// A tree whose only members are its first leaf and one at node `last_leaf`, all blank between.
wexa_base::Bytes blank_tree(std::size_t last_leaf) {
    wexa_mls::LeafNode leaf;
    leaf.encryption_key.assign(1216, 1);
    leaf.signature_key.assign(32, 2);
    leaf.signature.assign(64, 3);
    const wexa_base::Bytes one = wexa_mls::encode(std::optional<wexa_mls::Node>(wexa_mls::Node{leaf}));
    wexa_mls::tls::Writer w;
    w.vec([&](wexa_mls::tls::Writer& inner) {
        inner.raw(one);
        for (std::size_t x = 1; x < last_leaf; ++x) inner.u8(0);
        inner.raw(one);
    });
    return w.take();
}

void BM_TreeAtTheMemberLimit(benchmark::State& st) {
    const auto bytes = blank_tree(wexa_mls::kMaxNodes - 1);
    measure(st, bytes.size(), [&] { benchmark::DoNotOptimize(wexa_mls::RatchetTree::decode(bytes)); });
}
BENCHMARK(BM_TreeAtTheMemberLimit)->Unit(benchmark::kMillisecond);

void BM_TreePastTheMemberLimit(benchmark::State& st) {
    const auto bytes = blank_tree(std::size_t{4} << 20);
    measure(st, bytes.size(), [&] {
        auto t = wexa_mls::RatchetTree::decode(bytes);
        if (t.ok()) st.SkipWithError("a tree past the limit was decoded");
    });
}
BENCHMARK(BM_TreePastTheMemberLimit)->Unit(benchmark::kMillisecond);

void BM_MlsMessage(benchmark::State& st) {
    // A private message whose ciphertext fills 16 MiB.
    wexa_mls::tls::Writer w;
    w.u16(1);
    w.u16(2);
    w.opaque(wexa_base::Bytes(16, 7));
    w.u64(1);
    w.u8(1);
    w.opaque({});
    w.opaque(wexa_base::Bytes(40, 8));
    w.opaque(wexa_base::Bytes(std::size_t{16} << 20, 9));
    const auto bytes = w.take();
    measure(st, bytes.size(), [&] { benchmark::DoNotOptimize(wexa_core::decode_message(bytes)); });
}
BENCHMARK(BM_MlsMessage)->Unit(benchmark::kMillisecond);

void BM_TextPayload(benchmark::State& st) {
    const std::string text =
        R"({"t":"text","v":1,"id":"m","ts":2,"body":")" + std::string(8U << 20, 'a') + R"("})";
    const auto bytes = wexa_base::as_bytes(text);
    measure(st, bytes.size(), [&] { benchmark::DoNotOptimize(wexa_client::read_payload(bytes)); });
}
BENCHMARK(BM_TextPayload)->Unit(benchmark::kMillisecond);

void BM_ReceiptPayload(benchmark::State& st) {
    std::string text = R"({"t":"receipt","v":1,"kind":"read","ts":2,"ids":[)";
    for (int i = 0; i < 200'000; ++i) text += (i ? ",\"" : "\"") + std::to_string(1'000'000 + i) + "\"";
    text += "]}";
    const auto bytes = wexa_base::as_bytes(text);
    measure(st, bytes.size(), [&] { benchmark::DoNotOptimize(wexa_client::read_payload(bytes)); });
}
BENCHMARK(BM_ReceiptPayload)->Unit(benchmark::kMillisecond);

void BM_InboxAnswer(benchmark::State& st) {
    std::string text = R"({"items":[)";
    for (int i = 0; i < 50'000; ++i)
        text += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"payload":")" +
                std::string(200, 'A') + "\"}";
    text += "]}";
    measure(st, text.size(),
            [&] { benchmark::DoNotOptimize(wexa_base::json::read<wexa_client::sync::Inbox>(text)); });
}
BENCHMARK(BM_InboxAnswer)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return wexa_bench::run_with_goals(argc, argv,
                                      {{"BM_TreeAtTheMemberLimit", 400, "", true, "per_byte"},
                                       {"BM_TreePastTheMemberLimit", 1, "", true, "per_byte"},
                                       {"BM_MlsMessage", 4, "", true, "per_byte"},
                                       {"BM_TextPayload", 6, "", true, "per_byte"},
                                       {"BM_ReceiptPayload", 40, "", true, "per_byte"},
                                       {"BM_InboxAnswer", 6, "", true, "per_byte"}});
}
