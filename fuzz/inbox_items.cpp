// Arbitrary bytes as one inbox item, handed on as the sync round hands them: a Welcome, a message of
// the member's group (whose plaintext then reaches the payload handlers), a re-sync ask or a sealed
// message. Nothing may crash or hang, and the group stays usable.
#include "fuzz/client_world.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& w = wexa_fuzz::client_world();
    w.reset();
    std::vector<wexa_client::UiEvent> events;
    (void)w.in->on_inbox_item(wexa_base::ByteView(data, size), events);
    return 0;
}
