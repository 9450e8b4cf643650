// Arbitrary bytes as the file that keeps a link job's sealed chunks: each reads or fails cleanly,
// and whatever reads writes back to the same bytes.
#include <cstdlib>

#include "wexa-client/src/devices/link_job.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    wexa_base::ByteView bytes(data, size);
    auto chunks = wexa_client::link::decode_kept(bytes);
    if (chunks) {
        auto again = wexa_client::link::encode_kept(*chunks);
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    }
    return 0;
}
