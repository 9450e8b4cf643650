// Arbitrary bytes as a stored device snapshot ("WEXAMLS1"), with the group states and keys it holds:
// restoring must fail cleanly or give a device that writes back the same entries and can read and
// send in its group.
#include "fuzz/mls_fixture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto& f = wexa_fuzz::fixture(wexa_fuzz::kMember);
    (void)wexa_fuzz::restore(f, wexa_base::ByteView(data, size));
    return 0;
}
