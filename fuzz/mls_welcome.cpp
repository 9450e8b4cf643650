// Arbitrary bytes as a Welcome for a device holding key packages: joining must fail cleanly or give a
// group the device can use.
#include "fuzz/mls_fixture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto& f = wexa_fuzz::fixture(wexa_fuzz::kJoiner);
    (void)wexa_fuzz::join(f, wexa_base::ByteView(data, size));
    return 0;
}
