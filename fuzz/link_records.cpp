// Arbitrary bytes as a pasted QR text, a bundle chunk, a link record and a state bundle: each reads or
// fails cleanly, and whatever reads writes text that reads back to the same record.
#include <cstdlib>

#include "fuzz/round_trip.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/devices/bundle.hpp"
#include "wexa-client/src/records/devices/link.hpp"

namespace json = wexa_base::json;
namespace wlink = wexa_client::link;

using wexa_fuzz::round_trip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    wexa_base::ByteView bytes(data, size);
    std::string_view text = wexa_base::as_text(bytes);
    if (auto qr = wlink::parse_qr(text)) {
        auto again = wlink::parse_qr(wlink::qr_text(qr->link_id, qr->device, qr->public_b64));
        if (!again || !(*again == *qr)) std::abort();
    }
    if (size >= 2) {
        auto expected = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
        if (auto chunk = wlink::parse_chunk(bytes, expected)) {
            if (chunk->total == 0 || chunk->total > wlink::kMaxChunks || chunk->slice.size() + 4 != size)
                std::abort();
        }
    }
    round_trip<wlink::LinkState>(text);
    round_trip<wlink::Request>(text);
    round_trip<wlink::Bundle>(text);
    return 0;
}
