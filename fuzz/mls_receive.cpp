// Arbitrary bytes as a group message (application, proposal, commit, late) for a member of a group:
// receiving must fail cleanly or leave a stored group the device can still use.
#include "fuzz/mls_fixture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto& f = wexa_fuzz::fixture(wexa_fuzz::kMember);
    (void)wexa_fuzz::receive(f, wexa_base::ByteView(data, size));
    return 0;
}
